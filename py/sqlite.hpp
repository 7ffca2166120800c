// The stores' conversions at the Python boundary: Python values into SQL parameters, rows
// into dicts, store errors into exceptions of Python's sqlite3 module (or OSError), the
// caller's running loop, and completing a future from a worker through its loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite/statement.hpp"
#include "py/toolkit/ref.hpp"

namespace rz::py::stores {

namespace sq = core::sqlite;

// What a job hands back to Python: a result object or an exception object.
struct Outcome {
    Ref value;
    Ref exception;
};

// object.name(argument), the argument passed as it is (a tuple stays one argument).
Ref call_method(PyObject* object, const char* name, PyObject* argument);

// The Python exception pending now, taken out as an exception object (cleared).
Ref take_exception();
Outcome outcome_of_current_error();
Outcome outcome_of(Ref value);
// Raises an exception object; returns nullptr.
PyObject* raise_object(const Ref& exception);

// One Python object as an SQL value; `position` is 1-based for the binding message.
std::optional<sq::SqlValue> sql_value_of(PyObject* object, std::size_t position);
// A sequence of Python objects (not a str) as SQL values; nullopt with the error set.
std::optional<std::vector<sq::SqlValue>> bind_sql_parameters(PyObject* sequence, const char* name);

// A str argument, or None (or an omitted optional one) for no text; nullopt with the
// argument error set.
std::optional<std::optional<std::string>> optional_text(PyObject* value, const char* name);

Ref sql_value_to_python(const sq::SqlValue& value);
Ref sqlite_row_to_dict(const sq::StoreRow& row);
Ref rows_to_dicts(const std::vector<sq::StoreRow>& rows);

Ref sqlite_error_to_python(std::string_view class_name, std::string_view message,
                           std::optional<int> code = std::nullopt,
                           std::optional<std::string_view> name = std::nullopt);
Ref store_error_to_python(const sq::StoreError& error);
// The refusal of a store that is closed (or never opened its database).
Ref closed_database_error();

Ref get_running_loop();
// Hands the outcome to the future's loop; a closed loop loses it in silence.
void complete_future_threadsafe(PyObject* loop, PyObject* future, Outcome outcome);

}  // namespace rz::py::stores
