// How the command line speaks: results through one buffered standard-output writer,
// diagnostics one whole line at a time on standard error, usage errors in the shape of
// the argument parser's own, and the exit status every runner hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/support/result.hpp"
#include "core/support/visible_text.hpp"

namespace rz::cli {

// Exit statuses of the command line.
inline constexpr std::int32_t kExitOk = 0;
inline constexpr std::int32_t kExitFailure = 1;
inline constexpr std::int32_t kExitUsage = 2;
inline constexpr std::int32_t kExitInterrupted = 130;

// What a runner returns: success, or failure carrying an exit status (which may be 0, as
// for a reader that closed the pipe early).
struct RunStatus {
    bool succeeded = true;
    std::int32_t status = 0;

    static RunStatus success() { return {}; }
    static RunStatus failure(std::int32_t status) { return {false, status}; }
    std::int32_t exit_status() const { return succeeded ? kExitOk : status; }
    bool operator==(const RunStatus&) const = default;
};

// An exit status standing in for a value that could not be produced (the message has
// already been written).
struct ExitStatus {
    std::int32_t status = kExitFailure;
    bool operator==(const ExitStatus&) const = default;
};
template <class T>
using CliResult = core::support::Result<T, ExitStatus>;

// Who reads a command's results: a program (JSON and other records, written byte for byte)
// or a person at a terminal (text lines, whose control characters are shown escaped so that
// a transcript cannot drive the terminal).
enum class OutputForm : std::uint8_t { records, text };

// The buffered writer in front of standard output (8 KiB). A text longer than the free
// room flushes first; one longer than the whole buffer goes straight through. Discarded
// without `finish_command_output`, it flushes what it holds and ignores the outcome.
class CommandOutput {
public:
    static constexpr std::size_t kBufferBytes = 8192;

    // `buffer_bytes`: what is gathered before a write; a command printing megabytes at
    // once takes a larger buffer, for fewer writes.
    explicit CommandOutput(int fd = 1, OutputForm form = OutputForm::records, std::size_t buffer_bytes = kBufferBytes);
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;
    ~CommandOutput();

    // Appends bytes; the first failure sticks and later writes do nothing.
    bool write(std::string_view bytes);
    bool flush();
    // The errno of the first failure, 0 while none.
    int error() const { return error_; }
    OutputForm form() const { return form_; }

private:
    bool write_through(std::string_view bytes);
    int fd_;
    OutputForm form_;
    std::size_t buffer_bytes_;
    std::string buffer_;
    int error_ = 0;
};

CommandOutput open_command_output(OutputForm form = OutputForm::records);

// Writes `text` and a line feed; a text writer shows a raw text as `terminal_text` does and
// writes a text already in its visible form (rendered so, to cut it to a width) as it is.
// Nothing to continue; else the status to stop with: 0 when the reader closed the pipe, 1
// for any other failure.
[[nodiscard]] std::optional<std::int32_t> write_output_line(
    CommandOutput& output, std::string_view text, core::support::ControlForm text_form = core::support::ControlForm::raw);

// Flushes the writer; success, or failure with 0 (closed pipe) or 1.
RunStatus finish_command_output(CommandOutput& output);

// One diagnostic line (the text, shown as `terminal_text` does, and a line feed) on
// standard error; failures ignored.
void write_stderr_line(std::string_view text);

// "Error: {}"; returns 1.
std::int32_t print_error(std::string_view message);
std::int32_t print_error_text(std::string_view message);
// "Error: {}: {}" with the context and the operating system's text of the error; returns 1.
std::int32_t print_context_error(std::string_view context, std::error_code error);
// "Error: {}: {}" with a path (shown as text) and the operating system's text of `errno_value`.
void print_error_line(std::string_view path, int errno_value);

// "Usage: {}\nTry '{} --help' for help.\n\nError: {}"; returns 2.
std::int32_t print_usage_error(std::string_view usage, std::string_view command, std::string_view message);
// The usage error "Invalid value for 'PATH': File {} {}." with the quoted path and the
// problem ("does not exist" or "is a directory"); returns 2.
std::int32_t print_path_usage_error(std::string_view usage, std::string_view command, std::string_view path,
                                    std::string_view problem);

// A value quoted for a usage error: apostrophes unless the value holds one and no double
// quote; escapes for tab, line feed, carriage return, backslash, the quote and controls.
std::string quote_cli_value(std::string_view value);

// Path bytes as text: every invalid UTF-8 sequence becomes U+FFFD.
std::string path_text(std::string_view path);

// Text for a terminal: the visible form of core/support/visible_text (C0 controls other
// than tab and line feed, DEL and lone bytes 0x80-0x9f as "\x1b", "\x7f", "\x9b"; C1
// control characters as "\u009b"; everything else, other invalid UTF-8 included, as it is).
std::string terminal_text(std::string_view text);
// A file name or other name inside a text line: `path_text`, then `terminal_text` with line
// feeds escaped too ("\x0a"), so that a name never breaks its line.
std::string terminal_name(std::string_view name);

}  // namespace rz::cli
