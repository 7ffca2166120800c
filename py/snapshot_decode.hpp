// Pages of snapshot records as Python values: the two decoder module functions and the
// conversions of decoded turns, tool uses, edits and file references that the snapshot
// scope shares with them. Every view made here shares one row store and one result-block
// list per call, and captures the calling thread's scoped tool registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/snapshot/records/records.hpp"
#include "core/toolcall/registry.hpp"
#include "py/toolkit/python.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

class NativeFunction;

const NativeFunction* decode_snapshot_events_def();
const NativeFunction* decode_snapshot_projection_def();

// The one entry record a snapshot scope has just encoded, decoded under the scope's
// registry (the thread's slot is restored on every exit): a list of its one event view.
PyObject* decode_event_records_with_registry(core::toolcall::ToolRegistryHandle registry, std::string text,
                                             std::uint64_t max_bytes);

// New references, or nullptr with the Python error set; the interpreter lock is held.
// One dict a turn, in order; the turns' events share one row store and their tool uses'
// results one block list.
PyObject* turns_to_py(std::vector<core::snapshot_records::TurnRecord> turns);
// One dict a tool use, its results in one block list.
PyObject* tool_uses_to_py(std::vector<core::snapshot_records::ToolUseRecord> uses);
// The dict of one tool use whose result view (or None) is `result`.
PyObject* tool_use_projection_to_py(core::snapshot_records::ToolUseRecord record, Ref result);
// A tuple of (path, tuple of Hunk) pairs.
PyObject* hunks_to_py(core::toolcall::stored::StoredEditList edits);
// A list of {"path": path} dicts.
PyObject* paths_to_path_dicts(std::vector<std::string> paths);

}  // namespace rz::py
