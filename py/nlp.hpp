// The text-analysis, lexicon, score-spec and identifier module functions, as the module's
// execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

PyMethodDef* nlp_analyze_def();
PyMethodDef* lexicon_tokenize_def();
PyMethodDef* lexicon_polarity_def();
PyMethodDef* lexicon_has_hit_def();
PyMethodDef* lexicon_overrides_def();
PyMethodDef* score_short_circuit_def();
PyMethodDef* score_post_process_def();
PyMethodDef* ids_canonical_json_def();
PyMethodDef* ids_tool_digest_def();

}  // namespace rz::py
