// Quoting, embedding and splicing of shell texts. What these produce is read by real
// shells, so every accepted form is one whose meaning through the layers is known.
#include "core/shell/quote.hpp"

#include <algorithm>

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::shell {

namespace {

// An empty text is not safe: written bare it would vanish as a word, so it has to be quoted.
bool all_safe(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_safe_word_char);
}

// Tells whether a text can stand inside one layer without ending it or starting an expansion. In
// double quotes a backslash is accepted only as part of a pair the shell collapses, so \$ passes
// while \d and a bare $ do not.
bool layer_accepts(QuoteLayer layer, std::string_view text) {
    switch (layer) {
        case QuoteLayer::bare:
            return all_safe(text);
        case QuoteLayer::single:
            return text.find('\'') == std::string_view::npos;
        case QuoteLayer::double_quote:
            for (std::size_t i = 0; i < text.size(); ++i) {
                char c = text[i];
                if (c == '"' || c == '$' || c == '`') return false;
                if (c == '\\') {
                    // A final backslash would escape the quote that closes the layer.
                    if (i + 1 >= text.size()) return false;
                    char n = text[i + 1];
                    if (n != '"' && n != '$' && n != '\\' && n != '`') return false;
                    ++i;
                }
            }
            return true;
    }
    return false;
}

std::string span_prefix(const CommandLineError& e) {
    return "span (" + std::to_string(e.start) + ", " + std::to_string(e.end) + ") at index " + std::to_string(e.index);
}

}  // namespace

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused. Adding a character here lets it go unquoted in shell_quote and
// quote_for_layers.
bool is_safe_word_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
            return true;
        default:
            return false;
    }
}

std::string display_command_line_error(const CommandLineError& e) {
    using K = CommandLineError::Kind;
    switch (e.kind) {
        case K::no_span:
            return "command at index " + std::to_string(e.index) + " has no span";
        case K::span_overlap:
            return span_prefix(e) + " overlaps or precedes cursor " + std::to_string(e.cursor);
        case K::quote_layers:
            return "replacement at index " + std::to_string(e.index) +
                   " does not survive its enclosing quote layers";
        case K::span_reversed:
            return span_prefix(e) + " ends before it starts";
        case K::span_past_end:
            // For this kind `cursor` holds the length of the line, not a splice position.
            return span_prefix(e) + " reaches past the end of the line (" + std::to_string(e.cursor) + " bytes)";
        case K::span_off_boundary:
            return span_prefix(e) + " does not fall on character boundaries of the line";
        case K::index_out_of_range:
            break;
    }
    return "tuple index out of range";
}

// Returns the text unchanged if it is safe as a bare word, otherwise in single quotes; an empty
// text becomes ''.
std::string shell_quote(std::string_view text) {
    if (all_safe(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the run is closed, an escaped
        // quote added and a new run opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Without layers any text fits. An empty text fits inside quotes but not in a bare layer, where no
// word would be left. Otherwise each layer has to accept the text by itself.
bool text_embeddable(std::span<const QuoteLayer> layers, std::string_view text) {
    if (layers.empty()) return true;
    if (text.empty())
        return std::none_of(layers.begin(), layers.end(), [](QuoteLayer l) { return l == QuoteLayer::bare; });
    return std::all_of(layers.begin(), layers.end(), [&](QuoteLayer l) { return layer_accepts(l, text); });
}

// Tries the bare form, then single quotes, then double quotes, and returns the first that passes
// every layer. Inside a double-quote layer, a b becomes 'a b'; inside a single-quote layer it
// becomes "a b"; inside both neither fits and the result is empty.
std::optional<std::string> quote_for_layers(std::span<const QuoteLayer> layers, std::string_view text) {
    // A double-quote layer turns each accepted backslash pair into one character, so a
    // form holding a backslash would reach the inner shell changed: such forms are refused.
    bool collapses_escapes =
        std::any_of(layers.begin(), layers.end(), [](QuoteLayer l) { return l == QuoteLayer::double_quote; });
    auto passes = [&](const std::string& form) {
        if (collapses_escapes && form.find('\\') != std::string::npos) return false;
        return text_embeddable(layers, form);
    };
    if (all_safe(text)) {
        std::string form(text);
        if (passes(form)) return form;
    }
    if (text.find('\'') == std::string_view::npos) {
        std::string form;
        form.reserve(text.size() + 2);
        form.append(1, '\'').append(text).append(1, '\'');
        if (passes(form)) return form;
    }
    std::string form = "\"";
    for (char c : text) {
        // These four keep a special meaning inside double quotes, so each gets a backslash.
        if (c == '\\' || c == '"' || c == '$' || c == '`') form += '\\';
        form += c;
    }
    form += '"';
    if (passes(form)) return form;
    return std::nullopt;
}

// Copies the line from left to right, putting each replacement in place of its command's span. The
// first entry that fails a check ends the call with an error, and `line` itself is not changed.
support::Result<std::string, CommandLineError> splice_command_line(
    const CommandLine& line, const std::map<std::int64_t, std::string>& replacements) {
    using K = CommandLineError::Kind;
    const std::string& raw = line.raw;
    const auto count = static_cast<std::int64_t>(line.parts.size());
    std::size_t cursor = 0;
    std::string out;
    bool texts_valid = support::is_valid_utf8(raw);
    for (const auto& [index, text] : replacements) {
        // Negative indexes count from the end. The map sorts by the index as given, so with two
        // parts the keys -1 and 0 visit the last part first, and 0 then fails as an overlap.
        std::int64_t position = index < 0 ? index + count : index;
        if (position < 0 || position >= count) return CommandLineError{K::index_out_of_range, index};
        const Command& command = line.parts[static_cast<std::size_t>(position)].command;
        if (!command.span) return CommandLineError{K::no_span, index};
        // Command text from a payload sits inside quotes, so a replacement must pass all of those
        // layers.
        if (!command.quote_layers.empty() && !text_embeddable(command.quote_layers, text))
            return CommandLineError{K::quote_layers, index};
        const Span span = *command.span;
        // The range is checked before the boundary test and the copy, which both use these offsets
        // on the raw text.
        if (span.start > span.end) return CommandLineError{K::span_reversed, index, 0, span.start, span.end};
        if (span.end > raw.size()) return CommandLineError{K::span_past_end, index, raw.size(), span.start, span.end};
        if (!support::is_utf8_char_boundary(raw, span.start) || !support::is_utf8_char_boundary(raw, span.end))
            return CommandLineError{K::span_off_boundary, index, 0, span.start, span.end};
        // A span may start exactly where the previous one ended; an earlier start would copy text
        // twice or go backwards.
        if (span.start < cursor) return CommandLineError{K::span_overlap, index, cursor, span.start, span.end};
        out.append(raw, cursor, span.start - cursor);
        out += text;
        texts_valid = texts_valid && support::is_valid_utf8(text);
        cursor = span.end;
    }
    out.append(raw, cursor, std::string::npos);
    // Cuts at character boundaries keep valid input valid; the flag limits the check to calls
    // where the line and every replacement were valid UTF-8.
    RZ_ASSERT(!texts_valid || support::is_valid_utf8(out), "splice produced valid utf-8");
    return out;
}

}  // namespace rz::core::shell
