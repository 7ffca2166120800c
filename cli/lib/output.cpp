// The command line's output: the buffered result writer, diagnostic lines, usage errors
// and the quoting of offending values.
#include "cli/output.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"
#include "core/support/visible_text.hpp"

namespace rz::cli {

namespace {

// Buffers standard output, writes diagnostic lines to standard error, and builds the quoted and
// escaped text they need. Result text passes from write_output_line into CommandOutput, which
// keeps its first write error and refuses later work; finish_command_output turns that error into
// an exit status. A reader that closed the pipe, as in `list | head`, counts as success, other
// errors as failure. The error printers build on one another and end in write_stderr_line, which
// keeps no state and bypasses the buffer.
std::int32_t stop_status(int error) { return error == EPIPE ? kExitOk : kExitFailure; }

}  // namespace

CommandOutput::CommandOutput(int fd, OutputForm form, std::size_t buffer_bytes)
    : fd_(fd), form_(form), buffer_bytes_(buffer_bytes) {}

// A last resort for buffered bytes: the result is dropped here, so a caller that needs the exit
// status calls finish_command_output first, after which this has nothing left to write.
CommandOutput::~CommandOutput() { flush(); }

bool CommandOutput::write_through(std::string_view bytes) {
    if (error_ != 0) return false;
    error_ = core::support::write_full(fd_, bytes);
    return error_ == 0;
}

bool CommandOutput::flush() {
    if (error_ != 0) return false;
    if (buffer_.empty()) return true;
    bool ok = write_through(buffer_);
    // Cleared on failure too: the stored error blocks later writes, so these bytes could not be
    // sent again.
    buffer_.clear();
    return ok;
}

bool CommandOutput::write(std::string_view bytes) {
    if (error_ != 0) return false;
    // The subtraction cannot wrap, because the buffer never holds more than buffer_bytes_. With a
    // limit of 100 and 90 bytes held, 10 more fit and 11 force a flush; a piece above 100 then
    // goes straight to the descriptor, after the older bytes, so order is kept.
    if (bytes.size() > buffer_bytes_ - buffer_.size()) {
        if (!flush()) return false;
        if (bytes.size() > buffer_bytes_) return write_through(bytes);
    }
    // Reserved at the first write: a writer made and never written to holds nothing.
    if (buffer_.capacity() < buffer_bytes_) buffer_.reserve(buffer_bytes_);
    buffer_.append(bytes);
    return true;
}

CommandOutput open_command_output(OutputForm form) { return CommandOutput(1, form); }

std::optional<std::int32_t> write_output_line(CommandOutput& output, std::string_view text,
                                              core::support::ControlForm text_form) {
    // Declared outside the branch because `text` may view it until the write below.
    std::string shown;
    if (output.form() == OutputForm::text && text_form == core::support::ControlForm::raw &&
        !core::support::is_visible_text(text)) {
        shown = terminal_text(text);
        text = shown;
    }
    if (!output.write(text) || !output.write("\n")) return stop_status(output.error());
    return std::nullopt;
}

RunStatus finish_command_output(CommandOutput& output) {
    if (!output.flush()) return RunStatus::failure(stop_status(output.error()));
    return RunStatus::success();
}

void write_stderr_line(std::string_view message) {
    std::string shown;
    if (!core::support::is_visible_text(message)) shown = terminal_text(message);
    const std::string_view text = shown.empty() ? message : std::string_view(shown);
    // One write for the whole line where it fits, so that lines of concurrent writers
    // do not interleave; a failure is ignored, reporting never fails a command.
    if (text.size() < 8192) {
        // The strict bound leaves room for the line feed: 8191 bytes of text fill the array
        // exactly.
        char buf[8192];
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\n';
        core::support::write_full(2, std::string_view(buf, text.size() + 1));
        return;
    }
    core::support::write_full(2, text);
    core::support::write_full(2, "\n");
}

std::int32_t print_error(std::string_view message) {
    std::string line = "Error: ";
    line.append(message);
    write_stderr_line(line);
    return kExitFailure;
}

std::int32_t print_error_text(std::string_view message) { return print_error(message); }

std::int32_t print_context_error(std::string_view context, std::error_code error) {
    std::string line(context);
    line.append(": ");
    line.append(error.message());
    line.append(" (os error ");
    line.append(std::to_string(error.value()));
    line.append(")");
    return print_error(line);
}

void print_error_line(std::string_view path, int errno_value) {
    // For ENOENT the line reads like `Error: notes.txt: No such file or directory (os error 2)`.
    print_context_error(path_text(path), std::error_code(errno_value, std::generic_category()));
}

std::int32_t print_usage_error(std::string_view usage, std::string_view command, std::string_view message) {
    std::string text = "Usage: ";
    text.append(usage);
    text.append("\nTry '");
    text.append(command);
    text.append(" --help' for help.\n\nError: ");
    text.append(message);
    write_stderr_line(text);
    return kExitUsage;
}

std::int32_t print_path_usage_error(std::string_view usage, std::string_view command, std::string_view path,
                                    std::string_view problem) {
    std::string message = "Invalid value for 'PATH': File ";
    message.append(quote_cli_value(path_text(path)));
    message.push_back(' ');
    message.append(problem);
    message.push_back('.');
    return print_usage_error(usage, command, message);
}

std::string quote_cli_value(std::string_view value) {
    bool has_apostrophe = value.find('\'') != std::string_view::npos;
    bool has_double = value.find('"') != std::string_view::npos;
    // Double quotes are chosen only where they spare an escape: `it's` goes inside double quotes,
    // while a value with both kinds goes inside single quotes with its apostrophes escaped.
    char quote = has_apostrophe && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back(quote);
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\t': out.append("\\t"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\\': out.append("\\\\"); continue;
        default: break;
        }
        if (c == quote) {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u == 0x7f) {
            // Byte 0x01 becomes `\x01`. Bytes from 0x80 up take the last branch unchanged, so
            // UTF-8 sequences stay whole.
            out.append("\\x");
            core::support::append_hex(out, u, 2);
        } else {
            out.push_back(c);
        }
    }
    out.push_back(quote);
    return out;
}

std::string path_text(std::string_view path) { return core::support::utf8_lossy(path); }

std::string terminal_text(std::string_view text) { return core::support::visible_text(text); }

std::string terminal_name(std::string_view name) {
    // Line feeds are escaped here, unlike in terminal_text, so that a name cannot spread over
    // several lines.
    return core::support::visible_text(path_text(name), core::support::LineFeeds::escaped);
}

}  // namespace rz::cli
