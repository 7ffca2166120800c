// SpecMatcher: a compiled filter spec answering, for one event view Python already holds,
// whether the spec keeps it and which tag labels it gets; and `noise_spec_json`.
#include <array>

#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/python.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/events.hpp"

// The declarations of SpecMatcher's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Lets Python test one event view at a time against a filter spec. The spec text is compiled once,
// when a matcher is made; keep and labels then find the row behind the view they are given and
// pass it, in place, to core::filter together with the compiled spec. Finding the row relies on a
// cached list of the event view types, and the same check is offered to other code through
// require_event_ref and require_parsed_event. The records that come first declare the signatures,
// which both the argument binding and the method tables use, so a changed signature starts there.
constexpr ParameterRecord kSpecMatcherNewParams[] = {
    {"spec_json", &param<Str>},
};
constexpr MethodRecord kSpecMatcherNew{"__new__", kSpecMatcherNewParams, &result<DefaultCls<"SpecMatcher">>, {}, MethodKind::Constructor};
constexpr ParameterRecord kSpecMatcherKeepParams[] = {
    {"event", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr MethodRecord kSpecMatcherKeep{"keep", kSpecMatcherKeepParams, &result<Bool>, {}, MethodKind::Instance};
constexpr ParameterRecord kSpecMatcherLabelsParams[] = {
    {"event", &written<"re_zizavezozi.models.TranscriptEvent", "re_zizavezozi.models">},
};
constexpr MethodRecord kSpecMatcherLabels{"labels", kSpecMatcherLabelsParams, &result<Vec<Str>>, {}, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

constexpr FunctionRecord kNoiseSpecJson{"noise_spec_json", {}, &result<Str>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace filter = core::filter;

namespace {

constexpr stubs::Lit kMatcherClass = "SpecMatcher";

struct MatcherValue {
    // keep and labels dereference this without a test. They rely on matcher_new making the object
    // only after the spec has compiled.
    SharedSpec spec;
};

// The six event classes, in the order instances are tested. Their type objects are taken
// from views made over one placeholder row of each kind, so no class needs exporting.
const std::array<PyTypeObject*, 6>& event_types() {
    // The types are worked out on the first call and reused after it. That first call creates
    // Python objects, so it needs the interpreter lock.
    static OnceCell<std::array<PyTypeObject*, 6>> cell;
    return cell.get_or_init([] {
        auto rows = std::make_shared<core::parse::ParsedTranscript>();
        // Each row is a default-made value of one variant alternative, placed so that row i holds
        // alternative i. A new kind of event needs its own row here and a larger size in the three
        // array types; otherwise its views would be refused as foreign objects.
        rows->events.emplace_back(std::in_place_index<0>);
        rows->events.emplace_back(std::in_place_index<1>);
        rows->events.emplace_back(std::in_place_index<2>);
        rows->events.emplace_back(std::in_place_index<3>);
        rows->events.emplace_back(std::in_place_index<4>);
        rows->events.emplace_back(std::in_place_index<5>);
        core::parse::SharedRows shared = rows;
        std::array<PyTypeObject*, 6> types{};
        for (std::size_t i = 0; i < types.size(); ++i) {
            Ref view = Ref::steal(views::new_event_view(shared, i));
            RZ_ASSERT(static_cast<bool>(view), "an event view of a placeholder row can be made");
            // Py_TYPE gives a borrowed reference and the view is released at the end of this pass,
            // so the pointer stays valid only through the reference added next.
            types[i] = Py_TYPE(view.get());
            Py_INCREF(reinterpret_cast<PyObject*>(types[i]));  // kept for the process, like the class itself
        }
        return types;
    });
}

// The handle of an event view (or of an instance of a subclass), or nullptr.
const views::EntryRef* event_entry_ref(PyObject* event) {
    for (PyTypeObject* type : event_types()) {
        // The type check must come before the cast, since native reads the object's memory as an
        // EntryRef whatever it really is. A subclass instance passes because it begins with its
        // base's layout. A mismatch sets no Python error; that is left to the caller.
        if (PyObject_TypeCheck(event, type)) return &native<views::EntryRef>(event);
    }
    return nullptr;
}

// The row an event view reads, or nullptr with TypeError set for any other object.
const core::model::TranscriptEvent* event_row(PyObject* event, const char* function) {
    const views::EntryRef* ref = require_event_ref(event, function);
    // The pointer leads to the row behind the view and not to a copy, so it may be used only while
    // the event object is alive. In keep and labels the call's arguments hold it.
    return ref ? &ref->row() : nullptr;
}

PyObject* matcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<kMatcherClass, stubs::kSpecMatcherNew>(args, kwargs);
        if (!bound) return nullptr;
        if ((*bound)[0] == nullptr) {
            // None is bound as omitted; the parameter takes only a str.
            raise_not_instance(Py_None, "str", "spec_json");
            return nullptr;
        }
        auto spec = compile_spec_argument((*bound)[0]);
        if (!spec) return nullptr;
        return new_native<MatcherValue>(type, MatcherValue{std::move(*spec)});
    });
}

PyObject* matcher_keep(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<kMatcherClass, stubs::kSpecMatcherKeep>(args, kwargs);
        if (!bound) return nullptr;
        // None arrives as a null pointer, which event_row must not be given because it reads the
        // object's type. The message is therefore written out here, in the wording
        // require_event_ref uses.
        if ((*bound)[0] == nullptr) return raise(PyExc_TypeError, "keep() takes parsed transcript events, got NoneType");
        const auto* row = event_row((*bound)[0], "keep");
        if (!row) return nullptr;
        return PyBool_FromLong(filter::spec_keeps_event(*native<MatcherValue>(self).spec, *row));
    });
}

PyObject* matcher_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<kMatcherClass, stubs::kSpecMatcherLabels>(args, kwargs);
        if (!bound) return nullptr;
        if ((*bound)[0] == nullptr) {
            return raise(PyExc_TypeError, "labels() takes parsed transcript events, got NoneType");
        }
        const auto* row = event_row((*bound)[0], "labels");
        if (!row) return nullptr;
        const auto labels = filter::spec_labels_of_event(*native<MatcherValue>(self).spec, *row);
        // The list starts with empty slots that the loop fills. An event without labels gives an
        // empty list, not None.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            PyObject* text = PyUnicode_FromStringAndSize(labels[i].data(), static_cast<Py_ssize_t>(labels[i].size()));
            if (!text) return nullptr;
            // PyList_SetItem takes over the reference to text, so it is not released here. If a
            // later string cannot be made, dropping the list frees the labels already stored and
            // passes over the slots still empty.
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
        }
        return list.release();
    });
}

const NativeMethods matcher_methods{&stubs::class_identity<"", "SpecMatcher">,
                                    {
                                        {stubs::kSpecMatcherNew},
                                        {stubs::kSpecMatcherKeep, cfunc(&matcher_keep)},
                                        {stubs::kSpecMatcherLabels, cfunc(&matcher_labels)},
                                    },
                                    {__FILE__, __LINE__}};

ClassDescription describe_spec_matcher() {
    auto slots = native_slots<MatcherValue>();
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&matcher_new)});
    const char* doc = matcher_methods.class_doc("SpecMatcher");
    slots.push_back({Py_tp_methods, matcher_methods.table()});
    return {"SpecMatcher", nullptr, nullptr, doc, false,
            static_cast<int>(sizeof(Native<MatcherValue>)), slots, nullptr, kNativeModule};
}

ClassHandle spec_matcher_handle(&describe_spec_matcher);

PyObject* noise_spec_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The function declares no parameters, so the bind is there only to refuse a call that
        // passes some.
        if (!bind<stubs::kNoiseSpecJson>(args, kwargs)) return nullptr;
        const std::string& text = filter::noise_spec_json();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

const NativeFunction noise_spec_json_method{stubs::kNoiseSpecJson, cfunc(&noise_spec_json)};

}  // namespace

const NativeFunction* noise_spec_json_def() { return &noise_spec_json_method; }
ClassHandle& spec_matcher_class() { return spec_matcher_handle; }
const stubs::MemberBlock& spec_matcher_methods() { return matcher_methods.block(); }

// The event must not be null, as its type is read below. For the integer 3 given to keep, the
// message becomes "keep() takes parsed transcript events, got int".
const views::EntryRef* require_event_ref(PyObject* event, const char* function) {
    const views::EntryRef* ref = event_entry_ref(event);
    if (ref == nullptr) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(event)));
        const char* name = type_name ? PyUnicode_AsUTF8AndSize(type_name.get(), nullptr) : nullptr;
        // The characters belong to type_name, which therefore has to live until the message is
        // built. If the name could not be read, the error Python has already set is left in place.
        if (!name) return nullptr;
        raise(PyExc_TypeError, std::string(function) + "() takes parsed transcript events, got " + name);
        return nullptr;
    }
    return ref;
}

const core::model::TranscriptEvent* require_parsed_event(PyObject* event, const char* function) {
    return event_row(event, function);
}

}  // namespace rz::py
