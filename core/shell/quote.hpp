// Rewriting parsed shell lines safely: POSIX quoting of one word, whether a text survives
// the quote layers enclosing a part, quoting for those layers, and splicing replacement
// texts into a line by the parts' byte spans.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shell/model.hpp"
#include "core/support/result.hpp"

namespace rz::core::shell {

// A non-empty word made only of these needs no quoting.
bool is_safe_word_char(char c);

// A parsed line's spans always lie inside its text; a hand-built one's may not, and the
// splice refuses such a span (reversed, past the end, inside a character) where it meets it.
struct CommandLineError {
    enum class Kind {
        no_span, span_overlap, quote_layers, index_out_of_range, span_reversed, span_past_end, span_off_boundary
    };
    Kind kind;
    std::int64_t index = 0;  // as the caller gave it
    std::size_t cursor = 0;  // span_overlap: the cursor; span_past_end: the line's length
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const CommandLineError&) const = default;
};

std::string display_command_line_error(const CommandLineError& error);

// One POSIX shell word that reads back as the text.
std::string shell_quote(std::string_view text);

bool text_embeddable(std::span<const QuoteLayer> layers, std::string_view text);
std::optional<std::string> quote_for_layers(std::span<const QuoteLayer> layers, std::string_view text);

// Replacement texts by part index (negative counts from the end), visited in ascending
// index order. Fails whole: no partial output.
support::Result<std::string, CommandLineError> splice_command_line(
    const CommandLine& line, const std::map<std::int64_t, std::string>& replacements);

}  // namespace rz::core::shell
