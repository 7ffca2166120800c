// The discovery module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `discovery_find_transcripts(root)`, `discovery_find_transcript(root, session_id)`,
// `discovery_find_in(directory, name_contains=None, limit=None, known_mtimes=None)`,
// `discovery_subagent_paths(path)`, `discovery_subagent_transcripts(path)`,
// `discovery_is_subagent_path(path)`.
const NativeFunction* discovery_find_transcripts_def();
const NativeFunction* discovery_find_transcript_def();
const NativeFunction* discovery_find_in_def();
const NativeFunction* discovery_subagent_paths_def();
const NativeFunction* discovery_subagent_transcripts_def();
const NativeFunction* discovery_is_subagent_path_def();

}  // namespace rz::py
