// Decoding record pages without the interpreter lock and converting them with it into
// event, turn, tool-use, edit and file-reference views over one shared row store.
#include "py/snapshot_decode.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/parse/driver.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/records/pages.hpp"
#include "core/toolcall/registry.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/python.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/blocks.hpp"
#include "py/views/events.hpp"
#include "py/views/store.hpp"
#include "py/views/toolcall.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// The order of these entries is the order of the bound arguments: decode_snapshot_events reads
// records at index 0 and max_bytes at index 1. Reordering them means changing those indexes too.
constexpr ParameterRecord kDecodeSnapshotEventsParams[] = {
    {"records", &param<Vec<Str>>},
    {"max_bytes", &param<Int>},
};
constexpr FunctionRecord kDecodeSnapshotEvents{"decode_snapshot_events", kDecodeSnapshotEventsParams, &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">, {}, {__FILE__, __LINE__}};

// The registry is the only parameter with a default, so it stays last. decode_snapshot_projection
// reads these entries by position, 0 to 3.
constexpr ParameterRecord kDecodeSnapshotProjectionParams[] = {
    {"record_schema", &param<Str>},
    {"records", &param<Vec<Str>>},
    {"max_bytes", &param<Int>},
    {"tool_registry_json", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
// The item type is left open because it depends on the schema: event views for event records, and
// dicts or plain JSON values for others.
constexpr FunctionRecord kDecodeSnapshotProjection{"decode_snapshot_projection", kDecodeSnapshotProjectionParams, &written<"list[typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace {

namespace sc = core::snapshot_records;
namespace tc = core::toolcall;
using core::status::Error;
using core::status::Result;
using views::build_tuple;


PyObject* u64_to_py(std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

PyObject* opt_timestamp_to_py(const std::optional<core::support::Timestamp>& ts) {
    if (!ts) Py_RETURN_NONE;
    return timestamp_to_py(*ts);
}

// The one shape of a file reference, {"path": "a.py"}, shared by file-reference pages and by the
// edited files of predicate inputs.
PyObject* path_dict(std::string_view path) {
    Ref dict = Ref::steal(PyDict_New());
    // A failed text conversion reaches set_item as nullptr and is handled through its false
    // return. The other dict steps in these functions rely on the same behaviour.
    if (!dict || !set_item(dict.get(), "path", text_to_py(path))) return nullptr;
    return dict.release();
}

// A list of `n` items made by `make(i)` (new references).
template <class F>
PyObject* build_list(std::size_t n, F&& make) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return nullptr;
    // make runs once for each index, in rising order, and stops at the first failure.
    // tool_uses_to_py depends on that order, because each call there advances the cursor in
    // ResultBlocks.
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = make(i);
        if (!item) return nullptr;
        // The list takes over the item's reference, so there is nothing to release here.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// The results of tool uses in visiting order, and each use's position among them.
struct ResultBlocks {
    // The block views made by next_view share this vector, so it outlives this struct for as long
    // as a view holds it. Both users finish all take calls before the first next_view.
    std::shared_ptr<std::vector<core::model::ContentBlock>> blocks = std::make_shared<std::vector<core::model::ContentBlock>>();
    // One entry per use, empty where the use has no result. Uses A with a result, B without and C
    // with one give the entries 0, empty, 1 and just two blocks.
    std::vector<std::optional<std::size_t>> index;
    std::size_t next = 0;

    // Moves the result out of the record, so the record may be moved away later without affecting
    // the result's view.
    void take(sc::ToolUseRecord& use) {
        if (!use.result) {
            index.emplace_back();
            return;
        }
        // The position is the size before the append, so this line must stay ahead of the one that
        // adds the block.
        index.emplace_back(blocks->size());
        blocks->emplace_back(std::move(*use.result));
        // Moving from an optional's value leaves the optional engaged; the reset makes the record
        // plainly hold no result.
        use.result.reset();
    }
    // The next use's result view, or None.
    Ref next_view() {
        // Calls to next_view must match the earlier take calls one for one and in the same order.
        // One call too many stops here instead of reading past the index.
        if (next >= index.size()) core::support::invariant_failed("result index for each tool", __FILE__, __LINE__);
        const std::optional<std::size_t> at = index[next++];
        // None means the use has no result. A null Ref, by contrast, means that making the view
        // failed, and tool_use_projection_to_py tests for it.
        if (!at) return Ref::borrow(Py_None);
        return Ref::steal(views::new_block_view(views::SharedBlocks(blocks), *at));
    }
};

// One row store holding the entries of the records, in order.
core::parse::SharedRows rows_of(std::vector<sc::EventRecord>& records) {
    auto rows = std::make_shared<core::parse::ParsedTranscript>();
    rows->events.reserve(records.size());
    // The events are moved out, so the records must not be read for them afterwards.
    for (sc::EventRecord& r : records) rows->events.push_back(std::move(r.event));
    return rows;
}

// A tuple over the half-open row range: first 3 and end 5 give views of rows 3 and 4, and equal
// bounds give an empty tuple. end must not be below first, as the unsigned difference would wrap.
PyObject* event_views(const core::parse::SharedRows& rows, std::size_t first, std::size_t end) {
    return build_tuple(end - first, [&](std::size_t i) { return views::new_event_view(rows, first + i); });
}

PyObject* sidechain_to_py(const sc::SidechainRecord& r) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // The chain stops at the first failed insertion, and the Ref then releases the partly filled
    // dict. spawned_by is None when absent, and description may be any JSON value.
    if (!set_item(dict.get(), "path", text_to_py(r.path)) || !set_item(dict.get(), "session_id", text_to_py(r.session_id)) ||
        !set_item(dict.get(), "provider", text_to_py(r.provider)) || !set_item(dict.get(), "depth", u64_to_py(r.depth)) ||
        !set_item(dict.get(), "spawned_by", opt_text_to_py(r.spawned_by)) ||
        !set_item(dict.get(), "description", json_value_to_py(r.description)))
        return nullptr;
    return dict.release();
}

PyObject* predicate_inputs_to_py(const sc::PredicateInputsRecord& r) {
    // Every name matcher of one record captures the same registry.
    const tc::ToolRegistryHandle registry = tc::scoped_tool_registry_override();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // name_matchers runs parallel to calls: entry i of both comes from call i, and repeated names
    // get a matcher each.
    PyObject* matchers = build_tuple(r.calls.size(), [&](std::size_t i) { return views::new_name_matcher(r.calls[i].first, registry); });
    // matchers is a bare pointer, so it is handed over before any other step can return early.
    // calls and edited below are treated the same way.
    if (!set_item(dict.get(), "name_matchers", matchers)) return nullptr;
    PyObject* calls = build_tuple(r.calls.size(), [&](std::size_t i) -> PyObject* {
        Ref name = Ref::steal(text_to_py(r.calls[i].first));
        if (!name) return nullptr;
        Ref paths = Ref::steal(texts_to_tuple(r.calls[i].second));
        if (!paths) return nullptr;
        // PyTuple_Pack takes references of its own, so the two Refs still release theirs on
        // return.
        return PyTuple_Pack(2, name.get(), paths.get());
    });
    if (!set_item(dict.get(), "calls", calls) || !set_item(dict.get(), "commands", texts_to_tuple(r.commands)))
        return nullptr;
    PyObject* edited = build_tuple(r.edited_files.size(), [&](std::size_t i) { return path_dict(r.edited_files[i].path); });
    if (!set_item(dict.get(), "edited_files", edited) || !set_item(dict.get(), "skills", texts_to_tuple(r.skills)))
        return nullptr;
    return dict.release();
}

// The texts of a page, bounded and read by their schema's reader without the interpreter
// lock, then converted with it.
PyObject* decode_event_records(const std::vector<std::string>& texts, std::uint64_t max_bytes) {
    // These views point into the caller's strings, which are C++ copies and not Python objects.
    // That is what lets the reader use them without the interpreter lock.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::optional<Result<std::vector<sc::EventRecord>>> read;
    unlocked([&] {
        read.emplace(sc::read_native_entry_records(views, max_bytes));
    });
    // The error is only carried out of the unlocked section as a value; turning it into a Python
    // exception has to wait until the lock is held again.
    if (!read->ok()) return snapshot::snapshot_operation_error(read->error());
    const core::parse::SharedRows rows = rows_of(read->value());
    // Each view refers to its event by position in the one shared store, so the rows are not
    // copied per view.
    return build_list(rows->events.size(), [&](std::size_t i) { return views::new_event_view(rows, i); });
}

PyObject* decode_record_page(std::string_view schema, const std::vector<std::string>& texts, std::uint64_t max_bytes) {
    // An unknown schema is refused before any record is read.
    if (!sc::is_projection_record_schema(schema))
        return raise(PyExc_ValueError, "unsupported snapshot record schema " + std::string(schema));
    // Event pages have a reader of their own and leave here, so the visitor below is not meant to
    // meet them.
    if (schema == sc::kEventSchema) return decode_event_records(texts, max_bytes);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::optional<Result<sc::ProjectionPage>> read;
    unlocked([&] {
        read.emplace(sc::read_projection_page(schema, views, max_bytes));
    });
    if (!read->ok()) return snapshot::snapshot_operation_error(read->error());
    // The branch is chosen by the element type of the page's vector and not by its contents, so an
    // empty page also takes the right branch and gives an empty list.
    return std::visit(
        [](auto& records) -> PyObject* {
            using R = typename std::decay_t<decltype(records)>::value_type;
            if constexpr (std::is_same_v<R, sc::EventRecord>) {
                // Kept because the visitor must compile for every alternative of the page;
                // reaching it would mean that the reader returned event records for a schema other
                // than the event one.
                core::support::invariant_failed("event pages are decoded as events", __FILE__, __LINE__);
            } else if constexpr (std::is_same_v<R, sc::TurnRecord>) {
                // The records belong to the page held in `read`, which is not used again, so they
                // can be moved into the converter.
                return turns_to_py(std::move(records));
            } else if constexpr (std::is_same_v<R, sc::ToolUseRecord>) {
                return tool_uses_to_py(std::move(records));
            } else if constexpr (std::is_same_v<R, sc::FileRefRecord>) {
                std::vector<std::string> paths;
                paths.reserve(records.size());
                for (sc::FileRefRecord& r : records) paths.push_back(std::move(r.path));
                return paths_to_path_dicts(std::move(paths));
            } else if constexpr (std::is_same_v<R, sc::SidechainRecord>) {
                return build_list(records.size(), [&](std::size_t i) { return sidechain_to_py(records[i]); });
            } else if constexpr (std::is_same_v<R, core::value::Value>) {
                return build_list(records.size(), [&](std::size_t i) { return json_value_to_py(records[i]); });
            } else {
                // The last branch accepts just this one type, so a new kind of page fails to
                // compile until it gets a branch, instead of being converted as predicate inputs.
                static_assert(std::is_same_v<R, sc::PredicateInputsRecord>);
                return build_list(records.size(), [&](std::size_t i) { return predicate_inputs_to_py(records[i]); });
            }
        },
        read->value());
}


PyObject* decode_snapshot_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDecodeSnapshotEvents>(args, kwargs);
        if (!bound) return nullptr;
        // The texts are copied into C++ strings here, with the lock held, so that decoding can
        // later run without it.
        auto records = str_sequence((*bound)[0], "records");
        if (!records) return nullptr;
        auto max_bytes = arg_u64((*bound)[1], "max_bytes");
        if (!max_bytes) return nullptr;
        return decode_event_records(*records, *max_bytes);
    });
}


PyObject* decode_snapshot_projection(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kDecodeSnapshotProjection>(args, kwargs);
        if (!bound) return nullptr;
        auto schema = arg_str((*bound)[0], "record_schema");
        if (!schema) return nullptr;
        auto records = str_sequence((*bound)[1], "records");
        if (!records) return nullptr;
        auto max_bytes = arg_u64((*bound)[2], "max_bytes");
        if (!max_bytes) return nullptr;
        // Without a registry argument no new scope is opened, and the page is decoded under
        // whatever registry override is already in force.
        if ((*bound)[3] == nullptr) return decode_record_page(*schema, *records, *max_bytes);
        auto registry_text = arg_str((*bound)[3], "tool_registry_json");
        if (!registry_text) return nullptr;
        std::optional<Result<tc::ToolRegistryHandle>> registry;
        unlocked([&] {
            registry.emplace(sc::read_tool_registry_text(*registry_text));
        });
        // A registry that cannot be read ends the call before any record is decoded.
        if (!registry->ok()) return snapshot::snapshot_operation_error(registry->error());
        // The scope has to cover the conversion as well as the reading: predicate_inputs_to_py and
        // tool_use_projection_to_py ask for the scoped override while they build their matchers
        // and call views.
        return tc::with_scoped_tool_registry(std::move(registry->value()),
                                             [&] { return decode_record_page(*schema, *records, *max_bytes); });
    });
}

const NativeFunction decode_snapshot_events_method{stubs::kDecodeSnapshotEvents, cfunc(&decode_snapshot_events)};
const NativeFunction decode_snapshot_projection_method{stubs::kDecodeSnapshotProjection, cfunc(&decode_snapshot_projection)};

}  // namespace

// The result points at a constant with static lifetime, so the caller neither owns nor frees it.
const NativeFunction* decode_snapshot_events_def() { return &decode_snapshot_events_method; }
const NativeFunction* decode_snapshot_projection_def() { return &decode_snapshot_projection_method; }

// Treats the text as a page with a single record, so a success is still a list and not a bare
// event view. The registry is in scope for both reading and conversion.
PyObject* decode_event_records_with_registry(tc::ToolRegistryHandle registry, std::string text, std::uint64_t max_bytes) {
    const std::vector<std::string> texts{std::move(text)};
    return tc::with_scoped_tool_registry(std::move(registry), [&] { return decode_event_records(texts, max_bytes); });
}

// A tuple of (path, hunks) pairs in stored order. Pairs with the same path are kept apart and not
// merged.
PyObject* hunks_to_py(core::toolcall::stored::StoredEditList edits) {
    return build_tuple(edits.size(), [&](std::size_t i) -> PyObject* {
        Ref path = Ref::steal(text_to_py(edits[i].first));
        if (!path) return nullptr;
        Ref hunks = Ref::steal(views::new_hunk_tuple(edits[i].second));
        if (!hunks) return nullptr;
        return PyTuple_Pack(2, path.get(), hunks.get());
    });
}

PyObject* paths_to_path_dicts(std::vector<std::string> paths) {
    return build_list(paths.size(), [&](std::size_t i) { return path_dict(paths[i]); });
}

PyObject* tool_use_projection_to_py(sc::ToolUseRecord record, Ref result) {
    // A null result is a view that could not be made, with its error already set, so it is passed
    // on. A use without a result arrives as None and continues.
    if (!result) return nullptr;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref ref = Ref::steal(PyDict_New());
    // The inner dict is filled first and released into the outer one as the last step of the
    // chain. If an earlier step fails, both Refs still own their dicts and release them.
    if (!ref || !set_item(ref.get(), "session_id", text_to_py(record.ref.session_id)) ||
        !set_item(ref.get(), "event_uuid", text_to_py(record.ref.event_uuid)) ||
        !set_item(ref.get(), "tool_use_id", text_to_py(record.ref.tool_use_id)) ||
        !set_item(dict.get(), "ref", ref.release()))
        return nullptr;
    // The call moves into shared ownership, so its Python view can outlive the record, which ends
    // with this function.
    auto call = std::make_shared<const tc::ToolCall>(std::move(record.call));
    // The registry override is read at this moment and handed to the view, so this function must
    // run inside the scope whose registry the view should use. result is released only when its
    // turn in the chain comes; until then its Ref cleans up on failure.
    if (!set_item(dict.get(), "call", views::wrap_tool_call_view(std::move(call), nullptr, tc::scoped_tool_registry_override())) ||
        !set_item(dict.get(), "result", result.release()) ||
        !set_item(dict.get(), "result_ts", opt_timestamp_to_py(record.result_ts)) ||
        !set_item(dict.get(), "edits", hunks_to_py(std::move(record.edits))) ||
        !set_item(dict.get(), "turn_index", u64_to_py(record.turn_index)) ||
        !set_item(dict.get(), "ts", timestamp_to_py(record.ts)))
        return nullptr;
    return dict.release();
}

PyObject* tool_uses_to_py(std::vector<sc::ToolUseRecord> uses) {
    ResultBlocks results;
    // All results are collected before the first view is made, so every view is created over the
    // finished block store.
    for (sc::ToolUseRecord& use : uses) results.take(use);
    // The record's move and next_view may be evaluated in either order. That does no harm, because
    // take has already moved the result out of the record.
    return build_list(uses.size(), [&](std::size_t i) { return tool_use_projection_to_py(std::move(uses[i]), results.next_view()); });
}

// Works in three passes: the events of all turns go into one row store, the results of all their
// tool uses into one block store, and only then are the dicts built over both.
PyObject* turns_to_py(std::vector<sc::TurnRecord> turns) {
    // Rows: every turn's entries in one store, each turn remembering its range.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    ranges.reserve(turns.size());
    auto rows = std::make_shared<core::parse::ParsedTranscript>();
    for (sc::TurnRecord& turn : turns) {
        // The range starts at the store's size before this turn is added. Turns with 2, 0 and 3
        // events get (0, 2), (2, 2) and (2, 5), so a turn without events has an empty range.
        const std::size_t start = rows->events.size();
        for (sc::EventRecord& e : turn.events) rows->events.push_back(std::move(e.event));
        ranges.emplace_back(start, rows->events.size());
    }
    const core::parse::SharedRows shared = std::move(rows);
    ResultBlocks results;
    // One cursor serves all turns, so this order, turn by turn and use by use, must match the
    // order in which the dicts are built below. With two uses in the first turn and one in the
    // second, the third next_view belongs to the second turn.
    for (sc::TurnRecord& turn : turns)
        for (sc::ToolUseRecord& use : turn.tool_uses) results.take(use);

    return build_list(turns.size(), [&](std::size_t t) -> PyObject* {
        sc::TurnRecord& turn = turns[t];
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        // turn.events now holds only moved-from events, so the views come from the shared store
        // through the turn's saved range.
        if (!set_item(dict.get(), "index", u64_to_py(turn.index)) || !set_item(dict.get(), "prompt", text_to_py(turn.prompt)) ||
            !set_item(dict.get(), "started_at", opt_timestamp_to_py(turn.started_at)) ||
            !set_item(dict.get(), "ended_at", opt_timestamp_to_py(turn.ended_at)) ||
            !set_item(dict.get(), "events", event_views(shared, ranges[t].first, ranges[t].second)))
            return nullptr;
        // Consumes the turn's records as it goes, in the order take saw them. If one use fails,
        // the whole conversion fails, so a cursor left part of the way is not used again.
        PyObject* uses = build_tuple(turn.tool_uses.size(), [&](std::size_t i) {
            return tool_use_projection_to_py(std::move(turn.tool_uses[i]), results.next_view());
        });
        if (!set_item(dict.get(), "tool_uses", uses)) return nullptr;
        return dict.release();
    });
}

}  // namespace rz::py
