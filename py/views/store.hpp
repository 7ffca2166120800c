// View handles and the machinery every view class shares: counted handles into one parse
// output (entry rows, block lists, usage records), their resolution with the invariant
// texts, the once-per-view cells, and class descriptions built from property tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/entry_text.hpp"
#include "core/model/entry.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/print_result.hpp"
#include "core/toolcall/registry.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/once.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"

namespace rz::py::views {

namespace model = core::model;

using core::parse::SharedRows;
using Registry = core::toolcall::ToolRegistryHandle;
using SharedPrint = std::shared_ptr<const core::parse::PrintResult>;
using SharedBlocks = std::shared_ptr<const std::vector<model::ContentBlock>>;

// Broken invariants of a view: the first form prefixes the phrase with the text of
// unreachable code, the second reports the phrase alone.
[[noreturn]] void unreachable(std::string_view phrase);
[[noreturn]] void broken(std::string_view phrase);

// The handle of every event view and of every view of a record nested in an entry.
struct EntryRef {
    SharedRows rows;
    std::size_t index = 0;
    Registry registry;  // the thread's scoped override when the event view was made

    const model::TranscriptEvent& row() const { return rows->events[index]; }
    // The row as entry type E; `phrase` is reported when the row is of another kind.
    template <class E>
    const E& entry(std::string_view phrase) const {
        const E* e = std::get_if<E>(&row());
        if (!e) unreachable(phrase);
        return *e;
    }
};

// Captures the calling thread's registry override; `index` must be a row of `rows`.
EntryRef make_entry_ref(SharedRows rows, std::size_t index);

const model::UserEntry& user_entry(const EntryRef& ref);
const model::AssistantEntry& assistant_entry(const EntryRef& ref);
const model::SystemEntry& system_entry(const EntryRef& ref);
const model::AttachmentEntry& attachment_entry(const EntryRef& ref);
const model::EntryMeta& entry_meta(const EntryRef& ref);

// A message of a print-mode result.
struct PrintItemRef {
    SharedPrint print;
    std::size_t index = 0;
};

// What owns the block list a block view reads.
using BlockOwner = std::variant<EntryRef, PrintItemRef, SharedBlocks>;

struct BlockRef {
    BlockOwner owner;
    std::size_t index = 0;
    Registry registry;
};

std::span<const model::ContentBlock> block_list_of(const BlockOwner& owner);
const model::ContentBlock& resolve_block(const BlockRef& ref);

// The owner of a usage record: an assistant entry, a whole print-mode run, or one of its
// messages.
struct PrintRunRef {
    SharedPrint print;
};
using UsageRef = std::variant<EntryRef, PrintRunRef, PrintItemRef>;
const model::Usage& resolve_usage(const UsageRef& ref);

using core::model::blocks_text;

// ---- view classes from property tables ---------------------------------------------------

inline constexpr const char* kModelsModule = "re_zizavezozi.models";

template <class S>
struct Prop {
    using Getter = PyObject* (*)(PyObject* self, const S& state);  // new reference or nullptr
    Prop(const char* n, Getter g, bool f = true, const char* d = nullptr)
        : name(n), get(g), field(f), doc(d) {}
    const char* name;
    Getter get;
    bool field;  // part of the value protocol
    const char* doc;
};

template <class S>
struct ViewSpec {
    ViewSpec(const char* n, const char* d, std::vector<Prop<S>> p, HashFn h = nullptr,
             ClassHandle* b = nullptr, bool sub = false, std::vector<PyType_Slot> extra = {})
        : name(n), doc(d), props(std::move(p)), hash(h), base(b), subclassable(sub),
          extra_slots(std::move(extra)) {}
    const char* name;
    const char* doc;
    std::vector<Prop<S>> props;
    HashFn hash;  // nullptr: hash of the whole field list
    ClassHandle* base;
    bool subclassable;
    std::vector<PyType_Slot> extra_slots;
    // The tables Python keeps pointers into, built on the class's first use.
    mutable std::once_flag built;
    mutable std::vector<PyGetSetDef> getset;
    mutable std::vector<PyMethodDef> methods;
    mutable std::vector<const char*> match_args;
};

template <class S>
PyObject* prop_trampoline(PyObject* self, void* closure) {
    const auto* prop = static_cast<const Prop<S>*>(closure);
    return guarded([&] { return prop->get(self, native<S>(self)); });
}

template <class S, const ViewSpec<S>& Spec>
bool spec_fields(PyObject* self, FieldList& out) {
    out.class_name = Spec.name;
    const S& state = native<S>(self);
    for (const auto& p : Spec.props) {
        if (!p.field) continue;
        Ref value = Ref::steal(p.get(self, state));
        if (!value) return false;
        out.add(p.name, std::move(value));
    }
    return true;
}

// The class of `spec`, made by `build` (the value-class builder of its field list): one
// function a native state, where the class of a spec only names its spec and builder.
template <class S>
ClassDescription describe_spec_view(const ViewSpec<S>& spec, ClassDescription (*build)(ValueClassParts)) {
    std::call_once(spec.built, [&] {
        spec.getset = property_table(spec.props, &prop_trampoline<S>);
        spec.methods = with_copy_methods({}, MemoParameter::positional);
        spec.match_args = field_names(spec.props);
    });
    return build({spec.name, kModelsModule, spec.doc, spec.getset.data(), spec.methods.data(), &spec.match_args,
                  spec.extra_slots, spec.base, spec.subclassable, spec.hash});
}

template <class S, const ViewSpec<S>& Spec>
ClassDescription describe_view() {
    return describe_spec_view(Spec, &describe_value_class<S, &spec_fields<S, Spec>>);
}

// A new instance of `cls` holding `state`.
template <class S>
PyObject* make_view(ClassHandle& cls, S state) {
    return new_native<S>(cls.type(), std::move(state));
}

// A new tuple from `n` items made by `make(i)` (new references); nullptr on the first
// failure, with the items made so far released.
template <class F>
PyObject* build_tuple(std::size_t n, F&& make) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (!item) return nullptr;
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

}  // namespace rz::py::views
