// Shell command model: occurrence views, the quote layer of a word and the compiled
// assignment pattern.
#include "core/shell/model.hpp"

#include "core/support/assert.hpp"
#include "core/support/regex.hpp"

namespace rz::core::shell {

// Gives the model its behaviour: text for operators and quote layers, navigation between the parts
// of a line, and two tests on the text of a word. An Occurrence shares ownership of its line and
// holds an index, so moving to a host yields another view of the same line rather than a copy. The
// assignment test decides plain ASCII by hand and turns to a regex compiled on first use for the
// rest.
std::string_view quote_context(QuoteLayer layer) {
    switch (layer) {
        case QuoteLayer::single: return "'";
        case QuoteLayer::double_quote: return "\"";
        case QuoteLayer::bare: break;
    }
    return "";
}

std::string_view chain_op_text(ChainOp op) {
    switch (op) {
        case ChainOp::and_then: return "&&";
        case ChainOp::or_else: return "||";
        case ChainOp::sequence: return ";";
        case ChainOp::pipe: break;
    }
    return "|";
}

Occurrence::Occurrence(std::shared_ptr<const CommandLine> line, std::size_t index)
    : line_(std::move(line)), index_(index) {
    // Checked once here, so the accessors can index parts without a check of their own.
    RZ_ASSERT(line_ && index_ < line_->parts.size(), "an occurrence names a part of its line");
}

const Command& Occurrence::command() const { return line_->parts[index_].command; }

std::optional<ChainOp> Occurrence::next_op() const { return line_->parts[index_].op; }

std::optional<ChainOp> Occurrence::prev_op() const {
    if (index_ == 0) return std::nullopt;
    // An operator is stored on the part before it, so the one leading here belongs to the previous
    // part.
    return line_->parts[index_ - 1].op;
}

std::optional<Occurrence> Occurrence::host() const {
    const auto& d = command().host_distance;
    // The distance counts parts backwards: index 3 with distance 2 gives part 1. A distance beyond
    // the index would wrap around in the unsigned subtraction, so it yields no host.
    if (!d || *d > index_) return std::nullopt;
    return Occurrence(line_, index_ - static_cast<std::size_t>(*d));
}

std::vector<std::string_view> Occurrence::quote_contexts() const {
    std::vector<std::string_view> out;
    for (QuoteLayer l : command().quote_layers) out.push_back(quote_context(l));
    return out;
}

namespace {

const support::Regex& assignment_regex() {
    // The static local is initialised once, even when several threads arrive together.
    static const support::Regex regex = [] {
        auto compiled = support::Regex::compile(ASSIGNMENT_PATTERN);
        RZ_ASSERT(compiled.ok(), "the assignment pattern compiles");
        return std::move(compiled).value();
    }();
    return regex;
}

}  // namespace

bool matches_assignment_pattern(std::string_view text) {
    // ASCII names decide without the engine; the pattern only matters past ASCII.
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) break;
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // The first ASCII character outside the name settles it: FOO=1 stops at = with i = 3 and
        // matches, while =1 stops at i = 0 and does not.
        if (!word) return c == '=' && i > 0;
        ++i;
    }
    // The text ended without an =, so there is no assignment and no need for the engine.
    if (i == text.size()) return false;
    // The pattern is linear in its text, so the match limit is never reached.
    auto matched = assignment_regex().is_match(text);
    return matched.ok() && matched.value();
}

QuoteLayer word_quote_layer(std::string_view text) {
    if (text.empty()) return QuoteLayer::bare;
    if (text[0] == '\'') {
        std::size_t q = text.find('\'', 1);
        // The next single quote must be the last character: 'a' is single, but 'a'b' closes early
        // and counts as bare.
        return q != std::string_view::npos && q == text.size() - 1 ? QuoteLayer::single : QuoteLayer::bare;
    }
    if (text[0] == '"' && text.size() > 1) {
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                // Together with the loop's own step this jumps over the escaped character, so the
                // inner quote in "a\"b" does not close the word. A word whose quote stays open
                // ends up bare.
                ++i;
                continue;
            }
            if (text[i] == '"') return i == text.size() - 1 ? QuoteLayer::double_quote : QuoteLayer::bare;
        }
    }
    return QuoteLayer::bare;
}

}  // namespace rz::core::shell
