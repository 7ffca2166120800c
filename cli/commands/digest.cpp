// The digest subcommand: generates the tool-digest fixture corpus (the calls read from
// standard input, each with the digest this system computes) or, with --check, verifies a
// stored corpus row by row and reports every digest that no longer matches.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/commands/runners.hpp"
#include "cli/lib/ctrlc.hpp"
#include "cli/target/target.hpp"
#include "core/canonical_json/canonical_json.hpp"
#include "core/parse/parallel.hpp"
#include "core/render/json_tree.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"

namespace rz::cli {

namespace {

namespace render = core::render;
namespace value = core::value;
using J = render::JsonTree;

constexpr std::string_view kDigestUsage = "tc-transcript digest [OPTIONS]";
constexpr std::string_view kDigestCommand = "tc-transcript digest";
// Shared by both modes, each of which puts its own source in front: "stdin: " when generating, the
// file path when checking.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// A row owns nothing: the tool name is a view and the input a pointer into the parsed document.
// Both callers keep that document in a local variable that outlives their loop, and a row must not
// be kept beyond it.
struct DigestFixtureRow {
    std::string_view tool;
    const value::Value* input = nullptr;
};

// Checks the shape in a fixed order (object, tool, input) and prints the first problem itself. The
// returned error therefore carries only the exit status, and callers pass it on without printing
// again.
CliResult<DigestFixtureRow> read_digest_row(const value::Value& element) {
    if (!element.is_object()) return ExitStatus{print_error("digest rows must be JSON objects")};
    const value::Value* tool = element.find("tool");
    // A missing tool and one that is not a string give the same message, the quoted key alone.
    if (tool == nullptr || !tool->is_string()) return ExitStatus{print_error("'tool'")};
    const value::Value* input = element.find("input");
    // Only the presence of the input is tested. Its JSON type is left open, since the digest is
    // taken over whatever value stands there.
    if (input == nullptr) return ExitStatus{print_error("'input'")};
    return DigestFixtureRow{tool->as_string(), input};
}

// Follows the same convention as read_digest_row: the message is printed here and the caller
// receives just the status.
CliResult<std::string> digest_of(const DigestFixtureRow& row) {
    core::support::Result<std::string> digest = core::canonical_json::tool_digest(row.tool, *row.input);
    if (!digest) return ExitStatus{print_error(digest.error().message)};
    return std::move(*digest);
}

// All of standard input, or the errno of the failed read.
std::optional<std::string> read_stdin(int& error) {
    std::string text;
    char buf[65536];
    // One read may return less than the buffer holds, as pipes often do, so a short read does not
    // end the loop. Only a count of zero (end of input) or a negative one (failure) does.
    for (;;) {
        const ssize_t n = core::support::read_some(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) {
            // Input that ended with the Ctrl-C that closed it (a writer in the same process
            // group) is not a whole input: that Ctrl-C ends the process first.
            settle_ctrlc();
            return text;
        }
        // errno is copied out at once, because later library calls may overwrite it before the
        // caller builds its message.
        if (n < 0) {
            error = errno;
            return std::nullopt;
        }
        // n is positive here, so the cast cannot wrap. The explicit length matters because the
        // buffer has no terminator and the input may hold zero bytes.
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Takes the whole input through UTF-8 validation, parsing and the array check before the first row
// is looked at. Each row is then digested and collected, and the first bad row ends the command.
RunStatus generate_corpus() {
    int error = 0;
    const std::optional<std::string> text = read_stdin(error);
    if (!text)
        return RunStatus::failure(print_error("stdin: " + std::error_code(error, std::generic_category()).message()));
    // Tested before parsing, so that bad bytes are reported as an encoding problem and not as
    // invalid JSON.
    if (!core::support::is_valid_utf8(*text)) return RunStatus::failure(print_error("stdin: " + std::string(kNotUtf8)));
    core::support::Result<value::Value, std::string> document = value::parse_json_text_or_reason(*text);
    // Unparsable input counts as a usage error here, while check_corpus reports a bad file as a
    // plain error.
    if (!document)
        return RunStatus::failure(print_usage_error(kDigestUsage, kDigestCommand, "invalid JSON on stdin: " + document.error()));
    if (!document->is_array()) return RunStatus::failure(print_error("digest input must be a JSON array"));
    J::Array rows;
    for (const value::Value& element : document->as_array()) {
        CliResult<DigestFixtureRow> row = read_digest_row(element);
        if (!row) return RunStatus::failure(row.error().status);
        CliResult<std::string> digest = digest_of(*row);
        if (!digest) return RunStatus::failure(digest.error().status);
        // The members written are the ones check_corpus reads back (tool, input, digest), so a
        // generated corpus can be stored and checked later. Renaming a key here means changing the
        // reader too.
        rows.push_back(render::object_from_pairs(
            {{"tool", J::string(row->tool)}, {"input", J::parsed(*row->input)}, {"digest", J::string(*digest)}}));
    }
    // Printed only once every row is digested: a failing row leaves standard output empty.
    CommandOutput output = open_command_output();
    // A value in stop is the exit status of the failed write, and an empty one means the line was
    // accepted.
    if (auto stop = write_output_line(output, render::pretty_json_string(J::array(std::move(rows)))))
        return RunStatus::failure(*stop);
    return finish_command_output(output);
}

// Treats two kinds of trouble differently: an unreadable file or malformed row ends the check at
// once, while a digest that differs is noted and the loop goes on.
RunStatus check_corpus(const std::string& path) {
    if (auto valid = validate_file_arg({path}, "'--check'", kDigestUsage, kDigestCommand); !valid)
        return RunStatus::failure(valid.error().status);
    int error = 0;
    std::optional<core::parse::FileBytes> bytes = core::parse::read_whole_file(path, &error);
    if (!bytes) {
        const std::error_code why(error, std::generic_category());
        return RunStatus::failure(print_context_error(path_text(path), why));
    }
    // A view into bytes, which must stay alive until parsing is done.
    const std::string_view text = bytes->view();
    if (!core::support::is_valid_utf8(text))
        return RunStatus::failure(print_error(path_text(path) + ": " + std::string(kNotUtf8)));
    core::support::Result<value::Value, std::string> document = value::parse_json_text_or_reason(text);
    if (!document) return RunStatus::failure(print_error("invalid JSON: " + document.error()));
    if (!document->is_array()) return RunStatus::failure(print_error("digest fixture must be a JSON array"));
    bool mismatch = false;
    for (const value::Value& element : document->as_array()) {
        CliResult<DigestFixtureRow> row = read_digest_row(element);
        if (!row) return RunStatus::failure(row.error().status);
        const value::Value* stored = element.find("digest");
        // The stored digest must be present as a string before anything is computed. A bad row
        // ends the check even when earlier mismatches have already been printed.
        if (stored == nullptr || !stored->is_string()) return RunStatus::failure(print_error_text("'digest'"));
        CliResult<std::string> computed = digest_of(*row);
        if (!computed) return RunStatus::failure(computed.error().status);
        // The two digests are compared as exact text, so a difference in letter case alone would
        // count as a mismatch.
        if (*computed == stored->as_string()) continue;
        write_stderr_line("mismatch: " + std::string(row->tool) + " expected " + std::string(stored->as_string()) +
                          ", computed " + *computed);
        // Remembered instead of returned, so later rows are still checked. With three rows of
        // which the first and third differ, two lines are printed and the command fails once at
        // the end.
        mismatch = true;
    }
    // An empty array reaches this point without a mismatch and succeeds.
    return mismatch ? RunStatus::failure(kExitFailure) : RunStatus::success();
}

}  // namespace

// The presence of the check path picks the mode. When it is given, standard input is not read.
RunStatus run_digest(const Digest& args) {
    if (args.check) return check_corpus(*args.check);
    return generate_corpus();
}

}  // namespace rz::cli
