// JSON values and stored fields to Python objects.
#include "py/convert.hpp"

#include "core/support/assert.hpp"
#include "core/support/timestamp.hpp"
#include "core/support/utf8.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/once.hpp"

namespace rz::py {
namespace {

using core::value::Kind;
using core::value::Value;

// Turns core values into new Python references, with null and a pending exception as the failure
// result. json_value_to_py walks a value tree, sending numbers to number_to_py and strings to
// text_to_py, which other text converters use too. Timestamps and paths need Python classes, which
// are looked up once and kept in static cells. text_is_integral, used on number texts, looks for a
// dot or an exponent letter: "100" counts as an integer, "1e3" and "1.0" do not.
bool text_is_integral(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

// Integers too long for 64 bits go through Python's own `int`, which keeps every digit.
PyObject* int_from_text(std::string_view text) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    Ref int_type = Ref::steal(PyObject_GetAttrString(builtins.get(), "int"));
    if (!int_type) return nullptr;
    Ref str = Ref::steal(text_to_py(text));
    if (!str) return nullptr;
    return PyObject_CallFunctionObjArgs(int_type.get(), str.get(), nullptr);
}

PyObject* number_to_py(const Value& v) {
    switch (v.kind()) {
        case Kind::i64:
            return PyLong_FromLongLong(v.as_i64());
        case Kind::u64:
            return PyLong_FromUnsignedLongLong(v.as_u64());
        default:
            break;
    }
    // A double: its text decides between float and exact int. The reader keeps the text
    // only where it was asked to; without it the fraction flag says what the text held.
    if (v.has_number_text()) {
        if (text_is_integral(v.number_text())) return int_from_text(v.number_text());
        return PyFloat_FromDouble(v.as_f64());
    }
    if (v.has_fraction_or_exponent()) return PyFloat_FromDouble(v.as_f64());
    // The int equals the double exactly, but digits lost earlier stay lost: 18446744073709551617
    // held as a double is 18446744073709551616, and that is what Python gets.
    return PyLong_FromDouble(v.as_f64());
}

// The classes of the `datetime` module, imported once per process.
struct DatetimeApi {
    Ref datetime;
    Ref timezone;
    Ref timedelta;
    Ref utc;
};

const DatetimeApi* datetime_api() {
    static OnceCell<DatetimeApi> cell;
    const DatetimeApi& api = cell.get_or_init([] {
        DatetimeApi a;
        Ref module = Ref::steal(PyImport_ImportModule("datetime"));
        if (!module) return a;
        a.datetime = Ref::steal(PyObject_GetAttrString(module.get(), "datetime"));
        a.timezone = Ref::steal(PyObject_GetAttrString(module.get(), "timezone"));
        a.timedelta = Ref::steal(PyObject_GetAttrString(module.get(), "timedelta"));
        if (a.timezone) a.utc = Ref::steal(PyObject_GetAttrString(a.timezone.get(), "utc"));
        return a;
    });
    if (api.datetime && api.timezone && api.timedelta && api.utc) return &api;
    // The cell keeps a failed load as well. The call that ran the import has its exception
    // pending, but later calls find none, and returning null without one would break Python's
    // calling rules.
    if (!PyErr_Occurred()) raise(PyExc_ImportError, "the datetime module could not be loaded");
    return nullptr;
}

}  // namespace

// Builds an aware datetime in the timestamp's own offset: 0 uses the shared timezone.utc, and
// 19800 seconds gives a timezone of +05:30. Values that Python can't represent, such as a year
// above 9999, raise in the constructor and come back as null.
PyObject* timestamp_to_py(const core::support::Timestamp& ts) {
    const DatetimeApi* api = datetime_api();
    if (!api) return nullptr;
    Ref tz;
    if (ts.offset_seconds == 0) {
        tz = api->utc;
    } else {
        Ref delta = Ref::steal(PyObject_CallFunction(api->timedelta.get(), "iiL", 0,
                                                     static_cast<int>(ts.offset_seconds), 0LL));
        if (!delta) return nullptr;
        tz = Ref::steal(PyObject_CallFunctionObjArgs(api->timezone.get(), delta.get(), nullptr));
        if (!tz) return nullptr;
    }
    const core::support::CivilDateTime c = ts.local();
    // Nanos of a full second or more mark a leap second. With 1,250,000,000 the excess is
    // 250,000,000, so the result has second 59 and microsecond 250000. The division drops anything
    // below a microsecond.
    const bool leap = c.nanos >= 1'000'000'000;
    const std::uint32_t nanos = leap ? c.nanos - 1'000'000'000 : c.nanos;
    Ref dt = Ref::steal(PyObject_CallFunction(api->datetime.get(), "iiiiiiiO", static_cast<int>(c.year),
                                              static_cast<int>(c.month), static_cast<int>(c.day),
                                              static_cast<int>(c.hour), static_cast<int>(c.minute),
                                              static_cast<int>(leap ? 59 : c.second),
                                              static_cast<int>(nanos / 1000), tz.get()));
    if (!dt) return nullptr;
    // When the warning filters turn warnings into errors, PyErr_WarnEx returns -1 with the
    // exception set, and the finished datetime is dropped by its Ref.
    if (leap && PyErr_WarnEx(PyExc_UserWarning,
                             "ignored leap-second, `datetime` does not support leap-seconds", 1) < 0) {
        return nullptr;
    }
    return dt.release();
}

PyObject* json_value_to_py(const Value& v) {
    switch (v.kind()) {
        case Kind::null:
            Py_RETURN_NONE;
        case Kind::boolean:
            return bool_to_py(v.as_bool());
        case Kind::i64:
        case Kind::u64:
        case Kind::f64:
            return number_to_py(v);
        case Kind::string:
            return text_to_py(v.as_string());
        case Kind::array: {
            auto items = v.as_array();
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < items.size(); ++i) {
                // Nesting is bounded by the value tree's own limit, so recursion is too.
                PyObject* item = json_value_to_py(items[i]);
                // On failure the Ref frees the partly filled list, which may still have unset
                // slots. After a successful conversion PyList_SetItem takes over the item, so it
                // is not released here.
                if (!item) return nullptr;
                PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        case Kind::object: {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            for (const auto& m : v.members()) {
                Ref value = Ref::steal(json_value_to_py(m.value()));
                if (!value) return nullptr;
                Ref key = Ref::steal(text_to_py(m.key()));
                if (!key) return nullptr;
                // Unlike the list setter, PyDict_SetItem takes its own references, so key and
                // value stay in their Refs. A repeated key would overwrite the earlier value.
                if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
            }
            return dict.release();
        }
    }
    RZ_ASSERT(false, "a JSON value has one of the eight kinds");
    return nullptr;
}

// Takes ownership of value whether or not the insert succeeds, and accepts null, so a converter's
// result can be passed in directly: a failed conversion gives false with its exception still
// pending.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Does not reject invalid UTF-8: with surrogateescape a bad byte becomes a lone surrogate, 0xFF
// turning into U+DCFF, so encoding the same way recovers the bytes. Such a string fails a strict
// UTF-8 encode.
PyObject* text_to_py(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyObject* opt_text_to_py(const std::optional<std::string>& text) {
    if (!text) Py_RETURN_NONE;
    return text_to_py(*text);
}

PyObject* int_to_py(std::int64_t n) { return PyLong_FromLongLong(n); }

PyObject* opt_int_to_py(const std::optional<std::int64_t>& n) {
    if (!n) Py_RETURN_NONE;
    return PyLong_FromLongLong(*n);
}

PyObject* bool_to_py(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* opt_bool_to_py(const std::optional<bool>& b) {
    if (!b) Py_RETURN_NONE;
    return bool_to_py(*b);
}

PyObject* opt_json_to_py(const std::optional<Value>& value) {
    if (!value) Py_RETURN_NONE;
    return json_value_to_py(*value);
}

PyObject* texts_to_tuple(std::span<const std::string> texts) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* s = text_to_py(texts[i]);
        if (!s) return nullptr;
        // PyTuple_SetItem takes over the string and needs the tuple to have no other owner, so the
        // tuple is handed out only once it is filled.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), s);
    }
    return tuple.release();
}

namespace {

// pathlib.Path, imported once per process.
PyObject* path_class() {
    static OnceCell<Ref> cell;
    const Ref& cls = cell.get_or_init([] {
        Ref module = Ref::steal(PyImport_ImportModule("pathlib"));
        return module ? Ref::steal(PyObject_GetAttrString(module.get(), "Path")) : Ref();
    });
    if (!cls && !PyErr_Occurred()) raise(PyExc_ImportError, "pathlib.Path could not be loaded");
    // This is a borrowed reference: the static cell keeps the class, so callers must not release
    // it.
    return cls.get();
}

}  // namespace

PyObject* path_to_py(std::string_view path) {
    PyObject* cls = path_class();
    if (!cls) return nullptr;
    Ref text;
    // Valid UTF-8 is decoded directly, whatever the filesystem encoding is; other bytes go through
    // Python's filesystem decoder with its own error handler.
    if (core::support::is_valid_utf8(path)) {
        text = Ref::steal(text_to_py(path));
    } else {
        text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    }
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(cls, text.get(), nullptr);
}

// Replaces bad bytes before decoding, where text_to_py would keep them as surrogates, so the
// original bytes can't be recovered from the result.
PyObject* lossy_text_to_py(std::string_view bytes) {
    if (core::support::is_valid_utf8(bytes)) return text_to_py(bytes);
    return text_to_py(core::support::utf8_lossy(bytes));
}

}  // namespace rz::py
