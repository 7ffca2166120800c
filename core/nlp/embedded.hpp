// Read-only data embedded in the library at build time.
#pragma once

#include <string_view>

namespace rz::core::nlp {

// The UDPipe 1 English model (trained by scripts/train-english-model).
std::string_view embedded_model() noexcept;
// AFINN-165, its single-word rows, tab-separated word and score.
std::string_view embedded_base_lexicon() noexcept;
// The coding-domain overrides of the base list, in the same row format.
std::string_view embedded_lexicon_overrides() noexcept;

}  // namespace rz::core::nlp
