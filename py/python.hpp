// The parse module functions and their classes (parse entry points, parse streams, the
// spec matcher), as the module's execution step adds them, and the helpers they share.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/filter/apply.hpp"
#include "core/parse/driver.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/python.hpp"
#include "py/toolkit/types.hpp"

namespace rz::py::views {
struct EntryRef;
}

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py {

class NativeFunction;

// Module function definitions (static storage).
const NativeFunction* stream_parse_def();
const NativeFunction* parse_bytes_def();
const NativeFunction* parse_print_result_def();
const NativeFunction* noise_spec_json_def();

ClassHandle& parse_stream_class();
ClassHandle& spec_matcher_class();
const stubs::MemberBlock& parse_stream_methods();
const stubs::MemberBlock& spec_matcher_methods();

// The row behind an event view (or an instance of a subclass of one), or nullptr with
// TypeError "{function}() takes parsed transcript events, got {type}" set.
const core::model::TranscriptEvent* require_parsed_event(PyObject* event, const char* function);
// The same check, giving the view's handle (its rows, row and captured tool registry).
const views::EntryRef* require_event_ref(PyObject* event, const char* function);

using SharedSpec = core::filter::SharedFilterSpec;

// The optional `spec_json` argument compiled: an empty pointer when it was omitted or None,
// nullopt with TypeError or ValueError set when it is not a str or does not compile.
std::optional<SharedSpec> compile_spec_argument(PyObject* spec_json);

// A new Transcript over the parse output (moved into a new shared ParsedTranscript).
PyObject* new_py_transcript(core::parse::ParsedTranscript&& parsed, std::optional<std::string> path, double mtime);

}  // namespace rz::py
