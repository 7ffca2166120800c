// Argument binding and the basic argument conversions.
#include "py/toolkit/args.hpp"

#include <algorithm>

#include <string>
#include <vector>

#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py {
namespace {

// Joins names the way Python's own messages do: 'a' alone, 'a' and 'b' for two, and 'a', 'b', and
// 'c' from three up, with a comma before the last "and".
std::string quoted_list(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

// Returns false so that a binding step can raise and leave in one statement.
bool fail(std::string message) {
    raise(PyExc_TypeError, message);
    return false;
}

// Gives the type's short name for use inside an error message. The caller is about to raise its
// own error, so a failure here is cleared and shown as "?" instead of replacing that message.
std::string type_name(PyObject* value) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace

// Works in a fixed order: positional values, then keywords, then the check for missing parameters,
// and last the dropping of None. The references in `out` are borrowed from `args` and `kwargs`, so
// they last only as long as those do. After a failure `out` may be partly filled and must not be
// used.
bool bind_arguments(std::string_view function, std::span<const Param> params, PyObject* args,
                    PyObject* kwargs, std::span<PyObject*> out) {
    const std::size_t n = params.size();
    for (auto& o : out) o = nullptr;
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    // PyTuple_Size gives -1 with an error set when `args` is not a tuple.
    if (given < 0) return false;
    const auto npos = static_cast<std::size_t>(given);
    // With one required parameter out of three and four values given, the message reads "f() takes
    // from 1 to 3 positional arguments but 4 were given". When every parameter is required, the
    // range shrinks to a single count.
    if (npos > n) {
        std::size_t required = 0;
        for (const auto& p : params) required += p.required ? 1 : 0;
        std::string msg(function);
        if (required == n) {
            msg += " takes " + std::to_string(n) + " positional argument" + (n == 1 ? "" : "s");
        } else {
            msg += " takes from " + std::to_string(required) + " to " + std::to_string(n) +
                   " positional arguments";
        }
        msg += " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given";
        return fail(msg);
    }
    for (std::size_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) return fail("keywords must be strings");
            Py_ssize_t len = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &len);
            if (!k) return false;
            std::string_view kv(k, static_cast<std::size_t>(len));
            std::size_t i = 0;
            while (i < n && kv != params[i].name) ++i;
            if (i == n) {
                return fail(std::string(function) + " got an unexpected keyword argument '" +
                            std::string(kv) + "'");
            }
            // A filled slot means the parameter was already given by position. An explicit None
            // counts as well, since it is still a non-null pointer at this stage: f(None, x=1) is
            // refused when x is the first parameter.
            if (out[i]) {
                return fail(std::string(function) + " got multiple values for argument '" +
                            std::string(kv) + "'");
            }
            out[i] = value;
        }
    }
    // Collects every missing name before failing, so that one message lists them all, such as "f()
    // missing 2 required positional arguments: 'a' and 'b'".
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (!out[i] && params[i].required) missing.emplace_back(params[i].name);
    }
    if (!missing.empty()) {
        return fail(std::string(function) + " missing " + std::to_string(missing.size()) +
                    " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                    quoted_list(missing));
    }
    // Has to come last, because the duplicate check above relies on an explicit None still being
    // visible. None for a required parameter stays in place, leaving it to the argument's
    // conversion to accept or refuse.
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i] == Py_None && !params[i].required) out[i] = nullptr;
    }
    return true;
}

namespace {

// Re-raises the pending error as "argument '<name>': <message>", as `as_type`, or as the
// error's own type when that is null.
void reraise_naming(const char* name, PyObject* as_type) {
    // Fetching clears the pending error, which must happen before PyObject_Str runs more Python
    // code. Normalizing turns the value into a real exception instance, as it may still be a bare
    // message or null. The three references now belong to this function.
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
    Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    Py_ssize_t len = 0;
    const char* message = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    // An exception whose text cannot be read still gets the argument prefix, with an empty message
    // after it.
    if (!message) {
        PyErr_Clear();
        message = "";
    }
    raise(as_type ? as_type : t.get(), std::string("argument '") + name + "': " + message);
}

// An int the target cannot hold: CPython's OverflowError stays an OverflowError, but one
// among several integer arguments says nothing unless it names which. Anything else
// (a MemoryError) passes unchanged.
void prefix_range_error(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) reraise_naming(name, nullptr);
}

}  // namespace

// Call only with an error pending. A subclass of TypeError also matches and is raised again as a
// plain TypeError.
void prefix_argument_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    reraise_naming(name, PyExc_TypeError);
}

// None is named as itself: the message says 'None' is not an instance of 'str', where other values
// are described by type, as in 'int' object is not an instance of 'str'.
std::string not_instance_message(PyObject* value, const char* expected) {
    if (value == Py_None) return std::string("'None' is not an instance of '") + expected + "'";
    return "'" + type_name(value) + "' object is not an instance of '" + expected + "'";
}

void raise_not_instance(PyObject* value, const char* expected, const char* name) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': " + not_instance_message(value, expected));
}

PyObject* raise_bare_not_instance(PyObject* value, const char* expected) {
    return raise(PyExc_TypeError, not_instance_message(value, expected));
}

// Reads the raw arguments, because after bind_arguments an explicit None and an omitted optional
// parameter are both nullptr. The positional slot is looked at first; a keyword missing from the
// dict gives nullptr, which is not Py_None, and so false.
bool passed_none(PyObject* args, PyObject* kwargs, Py_ssize_t position, const char* name) {
    if (args && PyTuple_Size(args) > position) return PyTuple_GetItem(args, position) == Py_None;
    if (!kwargs) return false;
    return PyDict_GetItemString(kwargs, name) == Py_None;
}

// The view points into the UTF-8 buffer cached inside the str object, so it is valid only while
// `value` is alive. Copy it if it has to outlast the argument.
std::optional<std::string_view> arg_str(PyObject* value, const char* name) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        raise_not_instance(value == nullptr ? Py_None : value, "str", name);
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &len);
    if (!text) return std::nullopt;  // a lone surrogate: UnicodeEncodeError passes unchanged
    return std::string_view(text, static_cast<std::size_t>(len));
}

PyObject* arg_list(PyObject* value, const char* name) {
    if (value == nullptr || !PyList_Check(value)) {
        raise_not_instance(value == nullptr ? Py_None : value, "list", name);
        return nullptr;
    }
    return value;
}

// The view points into the bytes object itself and lives only as long as it does. Unlike arg_str,
// this needs a non-null `value`, so an optional argument has to be tested before the call.
std::optional<std::string_view> arg_bytes(PyObject* value, const char* name) {
    if (!PyBytes_Check(value)) {
        raise_not_instance(value, "bytes", name);
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(value, &data, &len) < 0) return std::nullopt;
    return std::string_view(data, static_cast<std::size_t>(len));
}

std::optional<std::string> arg_str_path(PyObject* value, const char* name) {
    if (!PyUnicode_Check(value)) {
        raise_not_instance(value, "str", name);
        return std::nullopt;
    }
    Ref bytes = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape"));
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(len));
}

// Compares against the two bool singletons, so 1, 0 and other truthy or falsy objects are refused.
std::optional<bool> arg_bool(PyObject* value, const char* name) {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    raise_not_instance(value, "bool", name);
    return std::nullopt;
}

std::optional<bool> arg_bool_or_numpy(PyObject* value, const char* name) {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    Ref type_module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
    if (!type_module) PyErr_Clear();
    const char* module = type_module && PyUnicode_Check(type_module.get()) ? PyUnicode_AsUTF8AndSize(type_module.get(), nullptr) : nullptr;
    const std::string type = type_name(value);
    // Recognizes the NumPy scalar by module and type name, which avoids a dependency on NumPy
    // itself. Both spellings are accepted because NumPy releases differ in the name they give the
    // type.
    if (module && std::string_view(module) == "numpy" && (type == "bool_" || type == "bool")) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return std::nullopt;
        return truth == 1;
    }
    raise_not_instance(value, "bool", name);
    return std::nullopt;
}

std::optional<double> arg_f64(PyObject* value, const char* name) {
    // bool passes as well, being a subclass of int, so True becomes 1.0. An object that only has
    // __float__ is refused here; arg_real accepts it.
    if (!PyFloat_Check(value) && !PyLong_Check(value)) {
        raise_not_instance(value, "float", name);
        return std::nullopt;
    }
    double d = PyFloat_AsDouble(value);
    // -1.0 is both a valid result and the error signal, so the pending error decides. An int too
    // large for a double ends here with its OverflowError unchanged.
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    return d;
}

std::optional<double> arg_real(PyObject* value, const char* name) {
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) {
        prefix_argument_error(name);
        return std::nullopt;
    }
    return d;
}

std::optional<std::int64_t> arg_i64(PyObject* value, const char* name) {
    // Going through __index__ first refuses a float such as 3.0 with a TypeError instead of
    // truncating it. The two failures are then told apart: a wrong type is prefixed as a
    // TypeError, and an int such as 2**63 as an OverflowError.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        prefix_argument_error(name);
        return std::nullopt;
    }
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
        prefix_range_error(name);
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> arg_u64(PyObject* value, const char* name) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        prefix_argument_error(name);
        return std::nullopt;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error signal equals 2**64 - 1, a legitimate value, so it counts as a failure only with
    // an error pending. Negative ints also end here as an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_range_error(name);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

std::optional<std::string> arg_path(PyObject* value, const char* name) {
    Ref fspath = Ref::steal(PyOS_FSPath(value));
    if (!fspath) {
        prefix_argument_error(name);
        return std::nullopt;
    }
    // PyOS_FSPath returns either str or bytes. Only a str needs encoding; bytes are used as they
    // are.
    Ref bytes = PyUnicode_Check(fspath.get()) ? Ref::steal(PyUnicode_EncodeFSDefault(fspath.get())) : fspath;
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return std::nullopt;
    std::string path(data, static_cast<std::size_t>(len));
    // PyBytes_AsStringAndSize accepts inner NULs when it is given a length pointer, so they have
    // to be looked for here. Otherwise a system call would see the path cut short at the first
    // one.
    if (path.find('\0') != std::string::npos) {
        raise(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    return path;
}

bool check_sequence(PyObject* value, const char* name) {
    // A str satisfies the sequence protocol and would be read as a list of single characters, so
    // it is refused by name. Sets and dicts fail PySequence_Check.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        raise_not_instance(value, "Sequence", name);
        return false;
    }
    return true;
}

bool check_tuple(PyObject* value, Py_ssize_t n, const char* name, PyObject* length_error) {
    if (!PyTuple_Check(value)) {
        raise_not_instance(value, "tuple", name);
        return false;
    }
    const Py_ssize_t got = PyTuple_Size(value);
    if (got != n) {
        const std::string message =
            "expected tuple of length " + std::to_string(n) + ", but got tuple of length " + std::to_string(got);
        if (length_error) raise(length_error, std::string("argument '") + name + "': " + message);
        else raise(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Clamps the length to 0 through 4096: -1 gives 0, 10 gives 10, and 1000000 gives 4096. This
// affects only the reservation, as a longer vector still grows while it is filled.
std::size_t reserve_hint(Py_ssize_t length) noexcept {
    constexpr Py_ssize_t kMostReservedAhead = 4096;
    return static_cast<std::size_t>(std::clamp<Py_ssize_t>(length, 0, kMostReservedAhead));
}

Ref sequence_item(PyObject* sequence, Py_ssize_t i, Py_ssize_t length, const char* name) {
    Ref item = Ref::steal(PySequence_GetItem(sequence, i));
    // Only an IndexError is reworded: a sequence that reports length 5 but holds 3 items fails
    // with "item 3 is missing". Other exceptions raised while reading an item pass unchanged.
    if (!item && PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
        raise(PyExc_ValueError, std::string("argument '") + name + "': the sequence's length " +
                                    std::to_string(length) + " disagrees with its items: item " + std::to_string(i) +
                                    " is missing");
    }
    return item;
}

namespace {

// The items of a non-str sequence, each converted by `convert` (a str conversion).
template <class F>
std::optional<std::vector<std::string>> converted_sequence(PyObject* value, const char* name, F&& convert) {
    if (!check_sequence(value, name)) return std::nullopt;
    return read_sequence<std::string>(value, name, [&](PyObject* item) -> std::optional<std::string> {
        auto text = convert(item, name);
        if (!text) return std::nullopt;
        // arg_str gives a view into the item, whose reference is dropped after this call, so the
        // text has to be copied now.
        return std::string(*text);
    });
}

}  // namespace

std::optional<std::vector<std::string>> str_sequence(PyObject* value, const char* name) {
    return converted_sequence(value, name, arg_str);
}

std::optional<std::vector<std::string>> path_sequence(PyObject* value, const char* name) {
    return converted_sequence(value, name, arg_str_path);
}

std::optional<std::vector<CallableFormat>> extract_callable_formats_arg(PyObject* value) {
    constexpr const char* kName = "callable_formats";
    if (!check_sequence(value, kName)) return std::nullopt;
    std::vector<CallableFormat> out;
    // The length only sizes the list; an object that cannot tell it is read all the same.
    const Py_ssize_t hint = PyObject_Length(value);
    // The error must be cleared, or the check after the loop would take it for a failed iteration.
    if (hint < 0) PyErr_Clear();
    else out.reserve(reserve_hint(hint));
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return std::nullopt;
    while (Ref item = Ref::steal(into_python([&] { return PyIter_Next(iterator.get()); }))) {
        // Passing PyExc_TypeError makes a wrong length a TypeError naming the argument, in place
        // of check_tuple's bare ValueError.
        if (!check_tuple(item.get(), 4, kName, PyExc_TypeError)) return std::nullopt;
        auto name = arg_str(PyTuple_GetItem(item.get(), 0), kName);
        if (!name) return std::nullopt;
        auto flag = arg_bool_or_numpy(PyTuple_GetItem(item.get(), 3), kName);
        if (!flag) return std::nullopt;
        // The tuple's items are borrowed and the tuple may be freed when this pass ends, so the
        // two middle objects get references of their own and the name is copied.
        out.push_back(CallableFormat{std::string(*name), Ref::borrow(PyTuple_GetItem(item.get(), 1)),
                                     Ref::borrow(PyTuple_GetItem(item.get(), 2)), *flag});
    }
    // PyIter_Next returns nullptr both at the end and on an error; only the pending error tells
    // them apart.
    if (PyErr_Occurred()) return std::nullopt;
    return out;
}

}  // namespace rz::py
