// The blobs are pulled in by the assembler (.incbin), so the multi-megabyte model costs no
// compile time; the build gives each file's absolute path and reassembles when it changes.
#include "core/nlp/embedded.hpp"

#define RZ_EMBED(name, path)                                                             \
    __asm__(".section .rodata\n.balign 16\n.hidden " #name "_begin\n.hidden " #name     \
            "_end\n" #name "_begin:\n.incbin \"" path "\"\n" #name "_end:\n.byte 0\n.previous\n")

RZ_EMBED(rz_nlp_model, RZ_NLP_MODEL);
RZ_EMBED(rz_afinn_words, RZ_AFINN_WORDS);
RZ_EMBED(rz_lexicon_overrides, RZ_LEXICON_OVERRIDES);

extern "C" {
extern const char rz_nlp_model_begin[], rz_nlp_model_end[];
extern const char rz_afinn_words_begin[], rz_afinn_words_end[];
extern const char rz_lexicon_overrides_begin[], rz_lexicon_overrides_end[];
}

namespace rz::core::nlp {

std::string_view embedded_model() noexcept {
    return {rz_nlp_model_begin, static_cast<std::size_t>(rz_nlp_model_end - rz_nlp_model_begin)};
}

std::string_view embedded_base_lexicon() noexcept {
    return {rz_afinn_words_begin, static_cast<std::size_t>(rz_afinn_words_end - rz_afinn_words_begin)};
}

std::string_view embedded_lexicon_overrides() noexcept {
    return {rz_lexicon_overrides_begin,
            static_cast<std::size_t>(rz_lexicon_overrides_end - rz_lexicon_overrides_begin)};
}

}  // namespace rz::core::nlp
