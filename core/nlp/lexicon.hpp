// The sentiment lexicon: AFINN-165 as the base list and the coding-domain overrides whose
// scores replace it, each built once per process from its embedded text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/support/result.hpp"

namespace rz::core::nlp {

struct LexiconHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Word (exact bytes, case-sensitive) to score.
using LexiconTable = std::unordered_map<std::string, std::int32_t, LexiconHash, std::equal_to<>>;

// Rows "word<TAB>score": "#" lines are comments; the word is everything before the first tab,
// the score the rest trimmed of white space, a decimal signed 32-bit integer with optional
// sign. Other lines are skipped; a later row for a word replaces an earlier one.
LexiconTable parse_lexicon(std::string_view text);

const LexiconTable& base_lexicon();
const LexiconTable& lexicon_overrides();

// The override's score as listed, else the base score when its magnitude is at least 2,
// else 0. No case folding.
std::int32_t lexicon_score(std::string_view token);

// Whether some token of the text scores 3 or more (want_negative false) or -3 or less
// (true), a negated token counting with the opposite sign. The error is the model's.
support::Result<bool> text_has_strong_polarity(std::string_view text, bool want_negative);

}  // namespace rz::core::nlp
