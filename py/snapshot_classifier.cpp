// The callable gets one list of event views, of copies of the window's events, so that
// nothing it keeps refers to the snapshot's shared rows; it answers a sequence of bools.
#include "py/snapshot_classifier.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/parse/driver.hpp"
#include "py/toolkit/interpreter_lock.hpp"
#include "py/toolkit/ref.hpp"
#include "py/views/events.hpp"

namespace rz::py {

namespace {

namespace se = core::status;
using core::snapshot_service::EventChunk;

// str(object) as UTF-8, or an empty string when the object is null or either conversion fails. It
// clears the Python error on failure because its callers are building messages or comparing names
// and must not leave an exception pending.
std::string text_of(PyObject* object) {
    Ref text = Ref::steal(object ? PyObject_Str(object) : nullptr);
    Py_ssize_t len = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &len) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    // The bytes belong to the str held by `text`, so they are copied before it is released. The
    // explicit length keeps embedded NUL characters.
    return std::string(utf8, static_cast<std::size_t>(len));
}

// The qualified name includes enclosing classes but not the module, as in "Outer.Inner". A failed
// lookup passes null to text_of and ends as an empty string.
std::string qualified_name(PyTypeObject* type) {
    Ref name = Ref::steal(PyType_GetQualName(type));
    return text_of(name.get());
}

// The pending exception as "{type's qualified name}: {its text}"; clears it.
se::Error callback_failed() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    // Fetching hands over the three references and clears the error indicator. This has to precede
    // the text_of calls, which run Python code and clear errors of their own.
    PyErr_Fetch(&type, &value, &trace);
    // The fetched value may still be a bare argument or null; normalizing makes it an exception
    // instance, so that its str() is the message. A ValueError("bad window") ends as "classifier
    // callback failed: ValueError: bad window".
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
    std::string what = t ? qualified_name(reinterpret_cast<PyTypeObject*>(t.get())) : std::string("Exception");
    return se::Error{"classifier callback failed: " + what + ": " + text_of(v.get()),
                             se::ErrorKind::invalid_request};
}

// For failures detected here with no Python exception pending; the caller supplies the type name,
// so both overloads give messages of the same form.
se::Error callback_failed(const std::string& type, const std::string& message) {
    return se::Error{"classifier callback failed: " + type + ": " + message,
                             se::ErrorKind::invalid_request};
}

// A Python bool, or a NumPy bool scalar (found by its type, without importing NumPy).
bool is_bool_item(PyObject* item) {
    if (PyBool_Check(item)) return true;
    PyTypeObject* type = Py_TYPE(item);
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        // A failed attribute lookup only means that the item is not a NumPy bool, so the error is
        // dropped.
        PyErr_Clear();
        return false;
    }
    const std::string name = qualified_name(type);
    // NumPy has used both names for its bool scalar. The module is compared too, so a class merely
    // called "bool_" elsewhere is not accepted.
    return text_of(module.get()) == "numpy" && (name == "bool_" || name == "bool");
}

se::Result<std::vector<bool>> read_flags(PyObject* result) {
    // A str is itself a sequence and needs its own test: an empty one would otherwise pass as zero
    // flags.
    if (PyUnicode_Check(result) || !PySequence_Check(result))
        return callback_failed("TypeError", "classifier must return a sequence of bool, got " +
                                                qualified_name(Py_TYPE(result)));
    const Py_ssize_t n = into_python([&] { return PySequence_Size(result); });
    if (n < 0) return callback_failed();
    std::vector<bool> flags;
    flags.reserve(static_cast<std::size_t>(n));
    // The length is read once. If the sequence shrinks meanwhile, fetching an item fails and that
    // exception is reported; items added later are not read.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(into_python([&] { return PySequence_GetItem(result, i); }));
        if (!item) return callback_failed();
        // The type is tested before the truth value, so 0, 1 or None are refused instead of being
        // read as flags.
        if (!is_bool_item(item.get()))
            return callback_failed("TypeError", "classifier labels must be bool, got " +
                                                    qualified_name(Py_TYPE(item.get())));
        const int truth = PyObject_IsTrue(item.get());
        if (truth < 0) return callback_failed();
        flags.push_back(truth == 1);
    }
    return flags;
}

// Adapts a Python callable to the service's classifier interface. It holds nothing but the
// callable, and classify changes no member.
class PythonClassifier final : public core::snapshot_service::RegisteredClassifier {
public:
    explicit PythonClassifier(AnyThreadRef callback) : callback_(std::move(callback)) {}

    se::Result<std::vector<bool>> classify(std::span<const EventChunk> chunks, std::uint64_t start,
                                                   std::uint64_t end) const override {
        auto copies = std::make_shared<core::parse::ParsedTranscript>();
        for (const EventChunk& chunk : chunks) {
            const std::vector<core::model::TranscriptEvent>& rows = chunk.rows->rows;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::uint64_t at = chunk.first_index + i;
                // The window is half open and uses snapshot-wide indexes. With first_index 100,
                // three rows and a window from 101 to 103, rows 1 and 2 of the chunk are copied.
                // The copying runs before the interpreter lock is requested.
                if (at >= start && at < end) copies->events.push_back(rows[i]);
            }
        }
        const core::parse::SharedRows shared = std::move(copies);
        // The calling thread may be one that Python has never seen; PyGILState_Ensure gives it a
        // thread state as well as the lock.
        const PyGILState_STATE gil = into_python([] { return PyGILState_Ensure(); });
        // call() is a separate function so that its Python references end when it returns, while
        // the lock is still held. The flags are plain C++ data and can outlive the lock.
        se::Result<std::vector<bool>> flags = call(shared);
        release_deferred_references();
        PyGILState_Release(gil);
        return flags;
    }

private:
    se::Result<std::vector<bool>> call(const core::parse::SharedRows& rows) const {
        Ref views = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->events.size())));
        if (!views) return callback_failed();
        for (std::size_t i = 0; i < rows->events.size(); ++i) {
            PyObject* view = views::new_event_view(rows, i);
            // Returning here releases the partly filled list, whose unfilled slots are null.
            if (view == nullptr) return callback_failed();
            PyList_SetItem(views.get(), static_cast<Py_ssize_t>(i), view);  // steals the view
        }
        Ref result =
            Ref::steal(into_python([&] { return PyObject_CallFunctionObjArgs(callback_.get(), views.get(), nullptr); }));
        if (!result) return callback_failed();
        return read_flags(result.get());
    }

    AnyThreadRef callback_;
};

}  // namespace

std::shared_ptr<const core::snapshot_service::RegisteredClassifier> python_classifier(PyObject* callback) {
    return std::make_shared<const PythonClassifier>(AnyThreadRef::borrow(callback));
}

}  // namespace rz::py
