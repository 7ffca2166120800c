// Transcript and EventList: indexing, slicing and searching make one event view per row
// visited, nothing is cached.
#include "py/views/transcript.hpp"

#include <array>

#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/once.hpp"
#include "py/views/events.hpp"
#include "py/views/register.hpp"

// The declarations of EventList's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Exposes the rows of one parse to Python through two extension types that share those rows
// instead of copying events. make_transcript builds the outer object, its events getter wraps the
// same rows in a new EventList on each access, and event_at turns a row number into a view. The
// records at the top hold signatures, while length, indexing and comparison run through type slots
// set in describe_event_list, so a change to one side has to be matched in the other. Range checks
// happen before event_at is reached, and searching relies on Python equality between a fresh view
// and the given value.
constexpr Lit kEventListClass = "EventList";
constexpr MethodRecord kEventListDunderLen{"__len__", {}, &result<Int>, {}, MethodKind::Instance};
constexpr ParameterRecord kEventListDunderGetitemParams[] = {
    {"index", &param<Any>},
};
constexpr MethodRecord kEventListDunderGetitem{"__getitem__", kEventListDunderGetitemParams, &result<Any>, {}, MethodKind::Instance};
constexpr MethodRecord kEventListDunderReversed{"__reversed__", {}, &written<"collections.abc.Iterator[re_zizavezozi.models.TranscriptEvent]", "collections.abc", "re_zizavezozi.models">, {}, MethodKind::Instance};
// Iteration runs on __getitem__ at run time, a protocol type checkers do not follow.
constexpr MethodRecord kEventListDunderIter{"__iter__", {}, &written<"collections.abc.Iterator[re_zizavezozi.models.TranscriptEvent]", "collections.abc", "re_zizavezozi.models">, {}, MethodKind::Instance};
// The order here fixes the positions event_list_index reads after binding: 0 is value, 1 is start,
// 2 is stop. Reordering the entries without changing that method would mix up the bounds.
constexpr ParameterRecord kEventListIndexParams[] = {
    {"value", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
    {"start", &param<Int>, &default_signed<0>, &default_type_module<Int>},
    {"stop", &param<Opt<Int>>, &default_none, &default_type_module<Opt<Int>>},
};
constexpr MethodRecord kEventListIndex{"index", kEventListIndexParams, &result<Int>, {}, MethodKind::Instance};
constexpr ParameterRecord kEventListCountParams[] = {
    {"value", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr MethodRecord kEventListCount{"count", kEventListCountParams, &result<Int>, {}, MethodKind::Instance};
constexpr MethodRecord kEventListCopy{"copy", {}, &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">, {}, MethodKind::Instance};
constexpr ParameterRecord kEventListDunderEqParams[] = {
    {"other", &param<Any>},
};
constexpr MethodRecord kEventListDunderEq{"__eq__", kEventListDunderEqParams, &result<Any>, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views {
namespace {

// path stays empty for a parse made from bytes, and the getter reports that as None. rows must be
// non-null, because the getters dereference it without a test.
struct TranscriptState {
    SharedRows rows;
    std::optional<std::string> path;
    double mtime = 0.0;
};

Py_ssize_t row_count(PyObject* self) {
    return static_cast<Py_ssize_t>(native<SharedRows>(self)->events.size());
}

// Returns a new reference, or nullptr on failure. It does no range check of its own, so i must
// already lie in [0, row_count).
PyObject* event_at(PyObject* self, Py_ssize_t i) {
    return new_event_view(native<SharedRows>(self), static_cast<std::size_t>(i));
}

// Fills the list front to back in either direction. With three rows and reversed set, k = 0, 1, 2
// reads rows 2, 1, 0.
PyObject* list_of_rows(PyObject* self, bool reversed) {
    const Py_ssize_t n = row_count(self);
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* view = event_at(self, reversed ? n - 1 - k : k);
        if (!view) return nullptr;
        // PyList_SetItem takes over the reference to view, so it must not be released here. If a
        // later view fails, dropping the list frees those already stored; unfilled slots are null,
        // which list deallocation accepts.
        PyList_SetItem(list.get(), k, view);
    }
    return list.release();
}

Py_ssize_t event_list_len(PyObject* self) { return row_count(self); }

// Serves the sequence protocol, including default iteration and `in`, which stop at the IndexError
// raised past the last row. PySequence_GetItem has already added the length to a negative index,
// so one that is still negative here is out of range.
PyObject* event_list_item(PyObject* self, Py_ssize_t i) {
    return guarded([&]() -> PyObject* {
        if (i < 0 || i >= row_count(self)) return raise(PyExc_IndexError, "EventList index out of range");
        return event_at(self, i);
    });
}

// Serves `events[key]`. An integer key yields one view; a slice yields a plain list, not another
// EventList. Unlike event_list_item, it receives negative integers as the caller wrote them.
PyObject* event_list_subscript(PyObject* self, PyObject* key) {
    return guarded([&]() -> PyObject* {
        const Py_ssize_t n = row_count(self);
        bool have_index = false;
        long long i = 0;
        if (Ref index = Ref::steal(PyNumber_Index(key))) {
            int overflow = 0;
            i = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // -1 is also a valid index, so the error state decides whether the conversion failed.
            if (i == -1 && PyErr_Occurred()) return nullptr;
            have_index = overflow == 0;
        } else {
            // A slice has no __index__, so PyNumber_Index leaves an exception behind. It has to be
            // cleared, or the slice path would return a list with an error still set.
            PyErr_Clear();
        }
        if (!have_index) {
            if (!PySlice_Check(key)) return raise(PyExc_TypeError, "EventList indices must be integers or slices");
            Py_ssize_t start = 0, stop = 0, step = 0;
            // Unpacking rejects a step of zero; PySlice_AdjustIndices then clamps both ends to n
            // and returns the item count. For n = 5 and `[::-2]` it gives start 4, stop -1 and
            // length 3, so the loop visits rows 4, 2, 0.
            if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
            const Py_ssize_t len = PySlice_AdjustIndices(n, &start, &stop, step);
            Ref list = Ref::steal(PyList_New(len));
            if (!list) return nullptr;
            for (Py_ssize_t k = 0, pos = start; k < len; ++k, pos += step) {
                PyObject* view = event_at(self, pos);
                if (!view) return nullptr;
                PyList_SetItem(list.get(), k, view);
            }
            return list.release();
        }
        // With n = 3, -1 becomes 2, while -4 becomes -1 and fails the check below.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return raise(PyExc_IndexError, "EventList index out of range");
        return event_at(self, static_cast<Py_ssize_t>(i));
    });
}

// Implements == and != alone; ordering operators return NotImplemented, which makes Python raise
// TypeError when the other side does not handle them either.
PyObject* event_list_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded([&]() -> PyObject* {
        if (op == Py_NE) {
            // != is the negation of a full == through Python, so the two cannot disagree. That
            // call treats an object as equal to itself, and an unsupported type compares unequal,
            // making != true.
            int eq = PyObject_RichCompareBool(self, other, Py_EQ);
            if (eq < 0) return nullptr;
            return PyBool_FromLong(!eq);
        }
        if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
        // NotImplemented lets the other operand try its own comparison before Python falls back to
        // identity. Lists decline an EventList themselves, so `list(events) == events` arrives
        // here with the operands swapped.
        if (!PyList_Check(other) && !PyTuple_Check(other) && !event_list_class().is_instance(other)) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        const Py_ssize_t other_len = PySequence_Size(other);
        if (other_len < 0) return nullptr;
        const Py_ssize_t n = row_count(self);
        // Comparing lengths first settles a mismatch without making a view.
        if (other_len != n) Py_RETURN_FALSE;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref view = Ref::steal(event_at(self, i));
            if (!view) return nullptr;
            // Comparing elements can run Python code that changes a list passed as other. Fetching
            // through the sequence protocol checks the bounds at every step, so a shortened list
            // gives an IndexError and not a read past its end.
            Ref item = Ref::steal(PySequence_GetItem(other, i));
            if (!item) return nullptr;
            int eq = PyObject_RichCompareBool(view.get(), item.get(), Py_EQ);
            if (eq < 0) return nullptr;
            if (!eq) Py_RETURN_FALSE;
        }
        Py_RETURN_TRUE;
    });
}

PyObject* event_list_copy(PyObject* self, PyObject*) {
    return guarded([&] { return list_of_rows(self, false); });
}

// Builds the whole reversed list up front, then returns its iterator. The iterator holds its own
// reference to the list, so releasing ours on return is fine.
PyObject* event_list_reversed(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref list = Ref::steal(list_of_rows(self, true));
        if (!list) return nullptr;
        return PyObject_GetIter(list.get());
    });
}

// Each row gets a new view, so the identity shortcut in PyObject_RichCompareBool never matches
// value and the result rests on the view's own equality.
PyObject* event_list_count(PyObject* self, PyObject* value) {
    return guarded([&]() -> PyObject* {
        long long count = 0;
        for (Py_ssize_t i = 0, n = row_count(self); i < n; ++i) {
            Ref view = Ref::steal(event_at(self, i));
            if (!view) return nullptr;
            int eq = PyObject_RichCompareBool(view.get(), value, Py_EQ);
            if (eq < 0) return nullptr;
            // eq is 0 or 1 at this point, since -1 has already returned as an error.
            count += eq;
        }
        return PyLong_FromLongLong(count);
    });
}

// A bound of `index`, clamped the way list.index clamps it.
bool slice_bound(PyObject* value, const char* name, Py_ssize_t n, Py_ssize_t& out) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) {
        prefix_argument_error(name);
        return false;
    }
    Py_ssize_t v = PyNumber_AsSsize_t(index.get(), nullptr);  // clamps on overflow
    if (v == -1 && PyErr_Occurred()) return false;
    // Negative bounds count from the end. With n = 5, -2 becomes 3, -9 becomes 0 and 8 becomes 5,
    // so a bound ends up in [0, n] and never raises for being too large or too small.
    if (v < 0) {
        v += n;
        if (v < 0) v = 0;
    } else if (v > n) {
        v = n;
    }
    out = v;
    return true;
}

PyObject* event_list_index(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<stubs::kEventListClass, stubs::kEventListIndex>(args, kwargs);
        if (!bound) return nullptr;
        const Py_ssize_t n = row_count(self);
        Py_ssize_t start = 0, stop = n;
        // A null slot keeps the default, so the search covers all rows unless a bound was given.
        // Clamping keeps event_at in range, and a start at or beyond stop skips the loop and ends
        // in the ValueError.
        if ((*bound)[1] && !slice_bound((*bound)[1], "start", n, start)) return nullptr;
        if ((*bound)[2] && !slice_bound((*bound)[2], "stop", n, stop)) return nullptr;
        for (Py_ssize_t i = start; i < stop; ++i) {
            Ref view = Ref::steal(event_at(self, i));
            if (!view) return nullptr;
            int eq = PyObject_RichCompareBool(view.get(), (*bound)[0], Py_EQ);
            if (eq < 0) return nullptr;
            if (eq) return PyLong_FromSsize_t(i);
        }
        return raise(PyExc_ValueError, "value is not in EventList");
    });
}

// Entries without a function are declarations for the signatures: length, indexing and equality
// come from the slots below, and iteration runs on indexing. Entries with a function carry the
// calling convention it must match.
const NativeMethods event_list_methods{
    &stubs::class_identity<"re_zizavezozi.models", "EventList">,
    {
        {stubs::kEventListDunderLen},
        {stubs::kEventListDunderGetitem},
        {stubs::kEventListDunderReversed, &event_list_reversed, METH_NOARGS, "An iterator over the events, last first."},
        {stubs::kEventListDunderIter},
        {stubs::kEventListIndex, cfunc(&event_list_index), METH_VARARGS | METH_KEYWORDS,
         "The first position in range whose event equals value."},
        {stubs::kEventListCount, &event_list_count, METH_O, "The number of events equal to value."},
        {stubs::kEventListCopy, &event_list_copy, METH_NOARGS, "A new list of every event, in file order."},
        {stubs::kEventListDunderEq},
    },
    {__FILE__, __LINE__}};

ClassDescription describe_event_list() {
    // Static because the Python type keeps pointers into this table for as long as it exists. The
    // vector must not grow after its data has been handed to the slots.
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> defs = event_list_methods.definitions();
        add_copy_methods(defs);
        return defs;
    }();
    auto slots = native_slots<SharedRows>();
    slots.push_back({Py_mp_length, reinterpret_cast<void*>(&event_list_len)});
    slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(&event_list_subscript)});
    // Both protocols are filled: `events[key]` uses the mapping slot and so accepts slices, while
    // default iteration and PySequence_GetItem need the sequence slots.
    slots.push_back({Py_sq_length, reinterpret_cast<void*>(&event_list_len)});
    slots.push_back({Py_sq_item, reinterpret_cast<void*>(&event_list_item)});
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&event_list_richcompare)});
    // Makes hash() raise TypeError. An EventList equals a list with the same events, and lists
    // have no hash that it could agree with.
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
    slots.push_back({Py_tp_methods, methods.data()});
    return {"EventList",
            kModelsModule,
            nullptr,
            "A lazily-materializing sequence of transcript events over one parse output.\n\n"
            "Implements the immutable ``collections.abc.Sequence`` interface \xe2\x80\x94 indexing,\n"
            "slicing, iteration, ``len``, ``in``, :func:`reversed`, ``index``, and\n"
            "``count`` \xe2\x80\x94 and is registered as a virtual ``Sequence``. ``copy()`` returns a\n"
            "plain ``list``, and ``==`` is elementwise against any list, tuple, or\n"
            "``EventList`` (``list(events) == events``). Views materialize fresh on each\n"
            "access, so identity across accesses is not guaranteed by design\n"
            "(``events[0] is events[0]`` is False). ``copy.copy`` and ``copy.deepcopy``\n"
            "return the immutable list itself; pickle is unsupported. Like the\n"
            ":class:`Transcript` it comes from, retaining any event pins the whole parse.",
            false,
            static_cast<int>(sizeof(Native<SharedRows>)),
            slots};
}

ClassHandle event_list_handle(&describe_event_list);

PyObject* transcript_path(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& path = native<TranscriptState>(self).path;
        if (!path) Py_RETURN_NONE;
        return path_to_py(*path);
    });
}

PyObject* transcript_mtime(PyObject* self, void*) {
    return PyFloat_FromDouble(native<TranscriptState>(self).mtime);
}

PyObject* transcript_provider(PyObject* self, void*) {
    return guarded([&] { return text_to_py(core::parse::provider_name(native<TranscriptState>(self).rows->provider)); });
}

// Each access creates another EventList over the same rows, so the list stays usable after the
// Transcript is gone.
PyObject* transcript_events(PyObject* self, void*) {
    return guarded([&] { return new_native<SharedRows>(event_list_handle.type(), native<TranscriptState>(self).rows); });
}

ClassDescription describe_transcript() {
    static PyGetSetDef getset[] = {
        {"path", &transcript_path, nullptr, "The transcript's path on disk; None for a bytes parse.", nullptr},
        {"mtime", &transcript_mtime, nullptr, "The transcript's modification time when parsed.", nullptr},
        {"provider", &transcript_provider, nullptr,
         "The transcript's source provider: \"torvane\" or \"codex\".", nullptr},
        {"events", &transcript_events, nullptr, "The parsed events, in file order.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = [] {
        // Starts with just the null entry that ends a PyMethodDef table, as Transcript defines no
        // methods of its own here besides those add_copy_methods supplies.
        std::vector<PyMethodDef> defs{{nullptr, nullptr, 0, nullptr}};
        add_copy_methods(defs);
        return defs;
    }();
    auto slots = native_slots<TranscriptState>();
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_methods, methods.data()});
    return {"Transcript",
            kModelsModule,
            nullptr,
            "The parsed events of a single transcript file, backed by the native parse\n"
            "output; ``events`` materializes lazy views on access.\n\n"
            "One parse owns one shared row store that every view made from it holds, so\n"
            "retaining any single view keeps the entries of the whole parse alive. The\n"
            "live events of the package's watch module are exempt: each holds a row\n"
            "store of its own entry only.\n\n"
            "Attributes:\n"
            "    path: The transcript's path on disk; None for a bytes parse.\n"
            "    mtime: The transcript's modification time when parsed.\n"
            "    provider: The transcript's source provider: \"torvane\" or \"codex\".\n"
            "    events: The parsed events, in file order.",
            false,
            static_cast<int>(sizeof(Native<TranscriptState>)),
            slots};
}

ClassHandle transcript_handle(&describe_transcript);

}  // namespace

PyObject* make_transcript(SharedRows rows) { return make_transcript(std::move(rows), std::nullopt, 0.0); }

PyObject* make_transcript(SharedRows rows, std::optional<std::string> path, double mtime) {
    return guarded([&]() -> PyObject* {
        RZ_ASSERT(rows != nullptr, "a transcript is made over the rows of a parse");
        return new_native<TranscriptState>(transcript_handle.type(),
                                           TranscriptState{std::move(rows), std::move(path), mtime});
    });
}

ClassHandle& event_list_class() { return event_list_handle; }

bool register_transcript_classes(PyObject* module) {
    return add_class(module, transcript_handle, "Transcript") &&
           add_class(module, event_list_handle, "EventList");
}

}  // namespace rz::py::views

namespace rz::py::views {

// Contributes the EventList block alone. The stored pointer refers to a namespace-level object, so
// it stays valid after the call.
void add_transcript_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&event_list_methods.block()});
}

}  // namespace rz::py::views
