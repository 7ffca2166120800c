// The envelope and accounting views: EntryMeta, Attribution, ApiError, Usage with its
// CacheCreation and ServerToolUse parts, and the constructible Question.
#pragma once

#include "py/views/store.hpp"

namespace rz::py::views {

// Each returns a new view or nullptr with the error set; the record must be present.
PyObject* new_entry_meta(const EntryRef& ref);
PyObject* new_attribution(const EntryRef& ref);
PyObject* new_api_error(const EntryRef& ref);
PyObject* new_usage(UsageRef ref);
// A Question owning a copy of the record.
PyObject* new_question(model::Question question);

ClassHandle& question_class();

// Adds EntryMeta, Attribution, ApiError, Question, Usage, CacheCreation, ServerToolUse.
bool register_meta_classes(PyObject* module);

}  // namespace rz::py::views
