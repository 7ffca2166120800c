// English text analysis over the embedded UDPipe 1 model: tokens with lemma, universal POS
// tag, code-point offsets, lexicon polarity and a negation flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"

namespace rz::core::nlp {

struct NlpToken {
    std::string form;
    std::string lower;  // full Unicode lower-casing of form
    std::string lemma;
    std::string upos;
    std::uint64_t char_start = 0;  // code-point offsets into the text, end exclusive
    std::uint64_t char_end = 0;
    std::int32_t polarity = 0;  // set by nlp_analyze only
    bool negated = false;
    bool operator==(const NlpToken&) const = default;
};

// What the model reports per word that the analysis keeps.
struct ModelWord {
    std::string form;
    std::string lemma;
    std::string upos;
    std::size_t sentence = 0;  // 0-based ordinal of its sentence in the text
};

// The tokens of the text (polarity 0). Any thread; serialised on the process-wide model
// lock, which is held only while the model processes this text. Errors:
// "Invalid text (contains null byte)" and the model's own texts.
support::Result<std::vector<NlpToken>> run_udpipe_model(std::string_view text);

// run_udpipe_model with each token's polarity set to lexicon_score of its lower form.
support::Result<std::vector<NlpToken>> nlp_analyze(std::string_view text);

// The step after the model: offsets found by walking the text, negation scopes marked.
std::vector<NlpToken> tokens_from_words(std::string_view text, std::span<const ModelWord> words);

}  // namespace rz::core::nlp
