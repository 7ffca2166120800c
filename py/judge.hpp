// The judging module functions, as the module's execution step adds them.
#pragma once

#include <cstddef>
#include <optional>

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

const NativeFunction* judge_sample_audit_def();
const NativeFunction* judge_exact_upper_bound_def();

// The items of `item` when it is a tuple of exactly `length` items (borrowed), else nullopt
// with TypeError naming `name` or ValueError "expected tuple of length {}, but got tuple of
// length {}".
bool tuple_items(PyObject* item, std::size_t length, const char* name, PyObject** out);

}  // namespace rz::py
