// The embedded lexicon texts parsed once into score tables, and the token and text
// polarity tests over them.
#include "core/nlp/lexicon.hpp"

#include <optional>

#include "core/nlp/embedded.hpp"
#include "core/nlp/nlp.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::nlp {

namespace {

// Reads an optional sign and then decimal digits only, so "", "+", "1.5" and "--2" all give
// nullopt. The sum is kept in 64 bits and checked after each digit, which stops a long run of
// digits before it can overflow.
std::optional<std::int32_t> parse_score(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // This bound is one above the 32-bit maximum because the sign is applied later:
        // "-2147483648" must pass here, while "2147483648" is refused by the check after the
        // negation.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

LexiconTable parse_lexicon(std::string_view text) {
    LexiconTable table;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The rest of the text is advanced before any continue below, so a skipped line cannot
        // stall the loop.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '#') continue;
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto score = parse_score(support::trim(line.substr(tab + 1)));
        if (!score) continue;
        table.insert_or_assign(std::string(line.substr(0, tab)), *score);
    }
    return table;
}

const LexiconTable& base_lexicon() {
    // A function-local static is initialised once even when several threads arrive together; the
    // table is read-only afterwards and needs no lock.
    static const LexiconTable table = parse_lexicon(embedded_base_lexicon());
    return table;
}

const LexiconTable& lexicon_overrides() {
    static const LexiconTable table = parse_lexicon(embedded_lexicon_overrides());
    return table;
}

std::int32_t lexicon_score(std::string_view token) {
    const LexiconTable& overrides = lexicon_overrides();
    // An override wins whatever its value, so a row with 0 silences a base word, and an override
    // of 1 is returned where a base score of 1 becomes 0.
    if (auto it = overrides.find(token); it != overrides.end()) return it->second;
    const LexiconTable& base = base_lexicon();
    if (auto it = base.find(token); it != base.end()) return it->second >= 2 || it->second <= -2 ? it->second : 0;
    return 0;
}

support::Result<bool> text_has_strong_polarity(std::string_view text, bool want_negative) {
    auto tokens = RZ_TRY(run_udpipe_model(text));
    for (const NlpToken& token : tokens) {
        std::int32_t s = lexicon_score(token.lower);
        if (token.negated) s = -s;
        if (want_negative ? s <= -3 : s >= 3) return true;
    }
    return false;
}

}  // namespace rz::core::nlp
