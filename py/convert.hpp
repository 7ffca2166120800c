// Conversions from the engine's stored values to plain Python objects: JSON payloads,
// texts, optional fields and text lists. Every view and module function converts through
// these, so a payload reaches Python the same way wherever it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/value/value.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py {

// A new reference to the plain Python form of a JSON value (None, bool, int, float, str,
// list, dict), or nullptr with the Python error set.
PyObject* json_value_to_py(const core::value::Value& value);

// New references, or nullptr with the error set.
PyObject* text_to_py(std::string_view text);
PyObject* opt_text_to_py(const std::optional<std::string>& text);
PyObject* int_to_py(std::int64_t n);
PyObject* opt_int_to_py(const std::optional<std::int64_t>& n);
PyObject* bool_to_py(bool b);
PyObject* opt_bool_to_py(const std::optional<bool>& b);
PyObject* opt_json_to_py(const std::optional<core::value::Value>& value);
// A new tuple of str, in order.
PyObject* texts_to_tuple(std::span<const std::string> texts);
// Stores `value` (a new reference, taken; nullptr fails) under `key` of a dict; false with
// the Python error set.
bool set_item(PyObject* dict, const char* key, PyObject* value);

// A new `pathlib.Path` of a path's bytes: valid UTF-8 as text, anything else through the
// file-system encoding (so the bytes survive a round trip through `os.fsencode`).
PyObject* path_to_py(std::string_view path);
// A str for bytes that should be text (a path shown as a key): ill-formed UTF-8 replaced
// by U+FFFD.
PyObject* lossy_text_to_py(std::string_view bytes);

}  // namespace rz::py

namespace rz::core::support {
struct Timestamp;
}

namespace rz::py {

// A timezone-aware `datetime.datetime` at the timestamp's own UTC offset (`timezone.utc`
// for offset 0), microseconds truncated; a leap second reads as second 59 and warns.
PyObject* timestamp_to_py(const core::support::Timestamp& ts);

}  // namespace rz::py
