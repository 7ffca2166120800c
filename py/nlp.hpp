// The text-analysis, lexicon, score-spec and identifier module functions, as the module's
// execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

const NativeFunction* nlp_analyze_def();
const NativeFunction* lexicon_tokenize_def();
const NativeFunction* lexicon_polarity_def();
const NativeFunction* lexicon_has_hit_def();
const NativeFunction* lexicon_overrides_def();
const NativeFunction* score_short_circuit_def();
const NativeFunction* score_post_process_def();
const NativeFunction* ids_canonical_json_def();
const NativeFunction* ids_tool_digest_def();

}  // namespace rz::py
