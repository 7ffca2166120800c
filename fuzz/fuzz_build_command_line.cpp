// Fuzzes the shell command parser and everything built on its output: analysis, quoting
// and splicing. Any input must parse without crashing, leaking or hanging, and the
// model's own promises (spans inside the line, quoted words reading back) must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/shell/shell.hpp"

using namespace rz::core::shell;

namespace {

void require(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CommandLine line = build_command_line(text);
    require(line.raw == text);

    std::map<std::int64_t, std::string> replacements;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < line.parts.size(); ++i) {
        const Command& c = line.parts[i].command;
        if (c.span) require(c.span->start <= c.span->end && c.span->end <= text.size());
        for (const Word& w : c.words) {
            if (w.span) require(w.span->end <= text.size());
            if (w.value_start && w.value) require(text.substr(*w.value_start, w.value->size()) == *w.value);
        }
        (void)command_prefix(c);
        (void)command_program(c);
        (void)unwrap_command(c);
        std::string_view flags[] = {"-e", "-o"};
        (void)split_command_options(c, flags);
        (void)redirects_are_benign(c.redirects);
        if (c.span && c.span->start >= cursor) {
            std::string repl = quote_for_layers(c.quote_layers, "x y").value_or("z");
            replacements[static_cast<std::int64_t>(i)] = repl;
            cursor = c.span->end;
        }
    }
    auto spliced = splice_command_line(line, replacements);
    if (!spliced.ok()) (void)display_command_line_error(spliced.error());

    // A quoted word reads back as the text (when the text can be a line at all).
    std::string probe = "echo " + shell_quote(text.substr(0, 64));
    CommandLine quoted = build_command_line(probe);
    if (!quoted.parts.empty()) {
        const Command& c = quoted.parts[0].command;
        require(c.words.size() == 2 && c.words[1].value == std::string(text.substr(0, 64)));
    }
    return 0;
}
