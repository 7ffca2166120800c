// Store conversions at the Python boundary and the Complete callable.
#include "py/sqlite.hpp"

#include <mutex>
#include <string>

#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/types.hpp"

namespace rz::py::stores {

namespace {

// Moves data between Python objects and the SQLite stores: Python parameters become SqlValue, rows
// become dicts, and store errors become exception objects. The converters to SQL or Python values
// fail with an empty result and the Python error left set, while the error builders hand back an
// exception object, and if building it fails they return the exception that arose instead. A job's
// result travels as an Outcome: complete_future_threadsafe wraps it with its future in a Complete
// object and schedules that on the loop, which later calls complete_call. The caller must hold the
// interpreter lock.
Ref text_object(std::string_view text) {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// Returns a new reference, or an empty Ref with the Python error set when the import or the
// attribute lookup fails. A module imported before is found in sys.modules, so repeated calls stay
// cheap.
Ref import_attr(const char* module, const char* attr) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return {};
    return Ref::steal(PyObject_GetAttrString(m.get(), attr));
}

// One future and its outcome, handed to the event loop; calling it completes the future
// unless the future is done already (cancelled, say).
struct CompleteValue {
    CompleteValue(Ref f, Outcome o) : future(std::move(f)), outcome(std::move(o)) {}
    Ref future;
    // Guards outcome only, and only for the swap in complete_call, so no Python code runs while it
    // is held.
    std::mutex mutex;
    // Empty once a call has taken it; a later call then has nothing to deliver and returns None.
    std::optional<Outcome> outcome;
};

PyObject* complete_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> kNone{};
        if (!rz::py::bind("Complete.__call__()", kNone, args, kwargs)) return nullptr;
        CompleteValue& v = native<CompleteValue>(self);
        Ref done = Ref::steal(PyObject_CallMethod(v.future.get(), "done", nullptr));
        if (!done) return nullptr;
        // PyObject_IsTrue gives -1 on error, which would count as true if it were not tested
        // first.
        const int is_done = PyObject_IsTrue(done.get());
        if (is_done < 0) return nullptr;
        // Setting a result on a finished asyncio future raises InvalidStateError, so the outcome
        // is left where it is and goes away with this object.
        if (is_done) Py_RETURN_NONE;
        std::optional<Outcome> taken;
        {
            std::lock_guard<std::mutex> guard(v.mutex);
            // Swapping with an empty optional leaves v.outcome empty. A plain move would leave it
            // engaged with moved-from Refs, and a second call would take it for a real outcome.
            taken.swap(v.outcome);
        }
        if (!taken) Py_RETURN_NONE;
        // The exception wins if it is set. Otherwise value must be non-null: call_method passes it
        // in a null-terminated list, so a null would call set_result with no argument.
        Ref r = taken->exception ? call_method(v.future.get(), "set_exception", taken->exception.get())
                                 : call_method(v.future.get(), "set_result", taken->value.get());
        if (!r) return nullptr;
        Py_RETURN_NONE;
    });
}

ClassDescription describe_complete() {
    auto slots = native_slots<CompleteValue>();
    // The call slot makes instances callable, as call_soon_threadsafe requires of its callback.
    slots.push_back({Py_tp_call, reinterpret_cast<void*>(&complete_call)});
    return {"Complete", nullptr, nullptr, "", false, static_cast<int>(sizeof(Native<CompleteValue>)), slots, nullptr};
}

ClassHandle complete_handle(&describe_complete);

}  // namespace

Ref call_method(PyObject* object, const char* name, PyObject* argument) {
    Ref method = Ref::steal(PyObject_GetAttrString(object, name));
    if (!method) return {};
    // The argument list ends at the first null, so a null argument calls the method with none.
    return Ref::steal(PyObject_CallFunctionObjArgs(method.get(), argument, nullptr));
}

Ref take_exception() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Fetching clears the error indicator and hands over the three references, which must be
    // released or passed on below.
    PyErr_Fetch(&type, &value, &trace);
    if (!type) return {};
    // The fetched value may be null or a bare message; normalizing makes it an instance of the
    // exception type.
    PyErr_NormalizeException(&type, &value, &trace);
    // Normalizing does not attach the traceback, so it is set here. The exception takes its own
    // reference, and the fetched one is still dropped below.
    if (trace && value) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return Ref::steal(value);
}

// Needs a pending error; without one, both members come out empty.
Outcome outcome_of_current_error() { return Outcome{{}, take_exception()}; }

// A null Ref means the call that made it failed with its error pending. Python's None is a
// non-null object and counts as success.
Outcome outcome_of(Ref value) {
    if (!value) return outcome_of_current_error();
    return Outcome{std::move(value), {}};
}

PyObject* raise_object(const Ref& exception) {
    // An empty Ref leaves the error indicator as it was, so nullptr alone does not prove that an
    // error is set.
    if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

// The type checks accept subclasses: a bool is an int, so True binds as 1. Other types, bytearray
// among them, end in the ProgrammingError at the bottom.
std::optional<sq::SqlValue> sql_value_of(PyObject* o, std::size_t position) {
    if (o == Py_None) return sq::SqlValue(std::monostate{});
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(o, &data, &len) < 0) return std::nullopt;
        return sq::SqlValue(sq::Blob{std::string(data, static_cast<std::size_t>(len))});
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t len = 0;
        // The buffer belongs to the str object, so the text is copied below. A lone surrogate has
        // no UTF-8 form and fails here with the error set.
        const char* text = PyUnicode_AsUTF8AndSize(o, &len);
        if (!text) return std::nullopt;
        return sq::SqlValue(std::string(text, static_cast<std::size_t>(len)));
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        // Out of range is reported through overflow without a Python error, so one is raised here:
        // 2**63 - 1 fits, 2**63 does not.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) {
            raise(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
            return std::nullopt;
        }
        // -1 is also a valid integer, so only a pending error marks a failure.
        if (v == -1 && PyErr_Occurred()) return std::nullopt;
        return sq::SqlValue(static_cast<std::int64_t>(v));
    }
    if (PyFloat_Check(o)) {
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
        return sq::SqlValue(v);
    }
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!type_name) return std::nullopt;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(type_name.get(), &len);
    if (!name) return std::nullopt;
    // The builder only returns the exception, and raise_object sets it. A list as second parameter
    // gives "Error binding parameter 2: type 'list' is not supported".
    raise_object(sqlite_error_to_python("ProgrammingError", "Error binding parameter " + std::to_string(position) +
                                                                ": type '" + std::string(name, static_cast<std::size_t>(len)) +
                                                                "' is not supported"));
    return std::nullopt;
}

std::optional<std::vector<sq::SqlValue>> bind_sql_parameters(PyObject* sequence, const char* name) {
    if (!check_sequence(sequence, name)) return std::nullopt;
    std::size_t position = 0;
    // The counter is raised before use, so the first item is 1. The numbering relies on one call
    // per item, in order.
    return read_sequence<sq::SqlValue>(sequence, name,
                                       [&](PyObject* item) { return sql_value_of(item, ++position); });
}

std::optional<std::optional<std::string>> optional_text(PyObject* value, const char* name) {
    // This fills the outer optional with an empty inner one; returning std::nullopt here would
    // signal a failure instead.
    if (value == nullptr || value == Py_None) return std::optional<std::string>();
    auto text = arg_str(value, name);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::string(*text));
}

Ref sql_value_to_python(const sq::SqlValue& value) {
    // The case numbers follow the order of the alternatives in SqlValue and must change with it;
    // the default covers SQL NULL.
    switch (value.index()) {
        case 1: return Ref::steal(PyLong_FromLongLong(std::get<1>(value)));
        case 2: return Ref::steal(PyFloat_FromDouble(std::get<2>(value)));
        case 3: {
            const std::string& t = std::get<3>(value);
            // Decoding is strict here, unlike in text_object: invalid UTF-8 gives an empty Ref
            // with UnicodeDecodeError set.
            return Ref::steal(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
        }
        case 4: {
            const std::string& b = std::get<4>(value).bytes;
            return Ref::steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
        }
        default: return Ref::borrow(Py_None);
    }
}

// Each key gets the value of the first column whose name matches without regard to ASCII case, as
// a lookup by name in sqlite3.Row does. Columns id = 1 and ID = 2 give {"id": 1, "ID": 1}. The
// nested scan is quadratic in the number of columns.
Ref sqlite_row_to_dict(const sq::StoreRow& row) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    auto same_ignoring_case = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    };
    for (const auto& [name, _] : row) {
        const sq::SqlValue* first = nullptr;
        for (const auto& [other, value] : row) {
            if (same_ignoring_case(other, name)) {
                first = &value;
                break;
            }
        }
        Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        // A column matches at least itself, so first is set by now.
        Ref value = sql_value_to_python(*first);
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
}

Ref rows_to_dicts(const std::vector<sq::StoreRow>& rows) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return {};
    for (const auto& row : rows) {
        Ref dict = sqlite_row_to_dict(row);
        // The list takes its own reference to the dict. A failure drops the rows gathered so far.
        if (!dict || PyList_Append(list.get(), dict.get()) < 0) return {};
    }
    return list;
}

Ref sqlite_error_to_python(std::string_view class_name, std::string_view message, std::optional<int> code,
                           std::optional<std::string_view> name) {
    // The C API needs a null-terminated name, which a string_view does not promise.
    const std::string cls(class_name);
    Ref type = import_attr("sqlite3", cls.c_str());
    if (!type) return take_exception();
    Ref text = text_object(message);
    if (!text) return take_exception();
    Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(type.get(), text.get(), nullptr));
    if (!exc) return take_exception();
    // Without a code neither attribute is set, even if a name was passed.
    if (code) {
        Ref number = Ref::steal(PyLong_FromLong(*code));
        if (!number || PyObject_SetAttrString(exc.get(), "sqlite_errorcode", number.get()) < 0) return take_exception();
        Ref label = text_object(name ? *name : std::string_view("unknown"));
        if (!label || PyObject_SetAttrString(exc.get(), "sqlite_errorname", label.get()) < 0) return take_exception();
    }
    return exc;
}

Ref store_error_to_python(const sq::StoreError& error) {
    if (const auto* io = std::get_if<core::support::OsError>(&error.detail)) {
        Ref strerror = import_attr("os", "strerror");
        if (!strerror) return take_exception();
        // With no reason recorded, os.strerror supplies the text for the code.
        Ref text = io->reason.empty() ? Ref::steal(PyObject_CallFunction(strerror.get(), "i", io->code))
                                      : text_object(io->reason);
        if (!text) return take_exception();
        Ref os_error = import_attr("builtins", "OSError");
        if (!os_error) return take_exception();
        Ref path = text_object(io->path);
        if (!path) return take_exception();
        // Called with an errno, a message and a path, OSError picks the matching subclass and sets
        // filename: ENOENT gives a FileNotFoundError.
        Ref exc = Ref::steal(PyObject_CallFunction(os_error.get(), "iOO", io->code, text.get(), path.get()));
        if (!exc) return take_exception();
        return exc;
    }
    if (const auto* s = error.sqlite()) {
        // MemoryError is a builtin rather than a member of sqlite3, so it is built apart and
        // carries no SQLite code.
        if (s->exception_class == sq::SqliteExceptionClass::memory_error) {
            Ref text = text_object(s->message);
            if (!text) return take_exception();
            Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_MemoryError, text.get(), nullptr));
            return exc ? exc : take_exception();
        }
        std::optional<std::string_view> name;
        if (s->error_name) name = *s->error_name;
        return sqlite_error_to_python(sq::exception_class_name(s->exception_class), s->message,
                                      s->error_code ? std::optional<int>(*s->error_code) : std::nullopt, name);
    }
    return sqlite_error_to_python("ProgrammingError", sq::kMultipleStatementsMessage);
}

Ref closed_database_error() {
    return sqlite_error_to_python("ProgrammingError", "Cannot operate on a closed database.");
}

// asyncio raises RuntimeError when no loop runs on the calling thread, so this must be called from
// the loop's own thread, not from a worker.
Ref get_running_loop() {
    Ref fn = import_attr("asyncio", "get_running_loop");
    if (!fn) return {};
    return Ref::steal(PyObject_CallNoArgs(fn.get()));
}

// asyncio futures are not thread-safe, so the future is not touched here; the loop completes it on
// its own thread.
void complete_future_threadsafe(PyObject* loop, PyObject* future, Outcome outcome) {
    PyObject* complete = guarded([&]() -> PyObject* {
        return new_native<CompleteValue>(complete_handle.type(), Ref::borrow(future), std::move(outcome));
    });
    if (!complete) {
        // Nobody on this thread can take the error: report it as unraisable.
        PyErr_Clear();
        raise_panic("Complete allocates");
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    // Drops this function's reference at the end; a loop that accepted the callback keeps its own.
    Ref holder = Ref::steal(complete);
    Ref r = call_method(loop, "call_soon_threadsafe", holder.get());
    if (!r) PyErr_Clear();  // a closed loop: the outcome is lost without report
}

}  // namespace rz::py::stores
