// The activity lift, hunk overlaps and diff hunks for Python callers. The file lift reads and
// parses with the interpreter lock released and lifts with it held; everything else works
// on values Python holds.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/activity/hunks.hpp"
#include "core/activity/lift.hpp"
#include "core/activity/turns.hpp"
#include "py/analysis.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/judge.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Exposes the core activity code to Python as six functions. Each one is a record in the stubs
// namespace, a wrapper that binds its arguments through that record, and a NativeFunction pairing
// the two, which an accessor at the end hands out by pointer. A wrapper converts its arguments,
// stops with nullptr once a conversion has set an exception, calls the core code, and builds new
// Python values from the result. The lifts over event views share events_and_flags for their input
// and event_turns_to_list for their output.
constexpr ParameterRecord kActivityLiftParams[] = {
    {"path", &param<Str>},
    {"max_events", &param<Int>},
};
constexpr FunctionRecord kActivityLift{"activity_lift", kActivityLiftParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

// The order of the entries is the order of the bound slots. The wrapper reads events from slot 0
// and opener_flags from slot 1, so moving an entry here means changing those indexes too.
constexpr ParameterRecord kActivityLiftFromEventsParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"opener_flags", &param<Opt<Vec<Bool>>>, &default_none, &default_type_module<Opt<Vec<Bool>>>},
};
constexpr FunctionRecord kActivityLiftFromEvents{"activity_lift_from_events", kActivityLiftFromEventsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};

// The default of open_turn is stated twice, here for the declaration and in the wrapper as the
// starting value of its local variable. Change both together.
constexpr ParameterRecord kActivityLiftTailParams[] = {
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"opener_flags", &param<Opt<Vec<Bool>>>, &default_none, &default_type_module<Opt<Vec<Bool>>>},
    {"open_turn", &param<Bool>, &default_bool<false>, &default_type_module<Bool>},
};
constexpr FunctionRecord kActivityLiftTail{"activity_lift_tail", kActivityLiftTailParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

// The wrapper walks these four entries by index and takes the argument name for its error messages
// from them, so the order must stay old then new for the first hunk, then the same for the second.
constexpr ParameterRecord kActivityHunkOverlapParams[] = {
    {"a_old", &param<Str>},
    {"a_new", &param<Str>},
    {"b_old", &param<Str>},
    {"b_new", &param<Str>},
};
constexpr FunctionRecord kActivityHunkOverlap{"activity_hunk_overlap", kActivityHunkOverlapParams, &result<Float>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kActivityOverlapBetweenParams[] = {
    {"incorrect", &param<Vec<Tup<Str, Str>>>},
    {"correction", &param<Vec<Tup<Str, Str>>>},
};
constexpr FunctionRecord kActivityOverlapBetween{"activity_overlap_between", kActivityOverlapBetweenParams, &result<Float>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kActivityParseShowHunksParams[] = {
    {"diff", &param<Str>},
};
constexpr FunctionRecord kActivityParseShowHunks{"activity_parse_show_hunks", kActivityParseShowHunksParams, &result<Vec<Tup<Str, Str>>>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace activity = core::activity;

namespace {

using core::toolcall::Hunk;

// The values are passed on without a null test or a release here, so both a failed conversion and
// the ownership of the new references are left to fixed_dict. The number in its template argument
// has to match the number of entries.
PyObject* edit_overlap_to_dict(const activity::EditOverlap& overlap) {
    return fixed_dict<3>({{{"a_tool_use_id", text_to_py(overlap.a_tool_use_id)},
                           {"b_tool_use_id", text_to_py(overlap.b_tool_use_id)},
                           {"overlap", PyFloat_FromDouble(overlap.overlap)}}});
}

// start and end are plain counts, while started_idx and ended_idx are optional and go through the
// converter for optional counts. A reader of the dict must be ready for those two to hold no
// number.
PyObject* event_turn_to_dict(const activity::EventTurn& turn) {
    return fixed_dict<6>(
        {{{"prompt", text_to_py(turn.prompt)},
          {"start", count_to_py(turn.start)},
          {"end", count_to_py(turn.end)},
          {"started_idx", opt_count_to_py(turn.started_idx)},
          {"ended_idx", opt_count_to_py(turn.ended_idx)},
          {"tool_uses", list_of(std::span<const activity::EventToolUse>(turn.tool_uses), turn_tool_use_ref_to_dict)}}});
}

// Used by both lifts over event views, so a turn has the same dict shape whichever of them
// produced it.
PyObject* event_turns_to_list(const std::vector<activity::EventTurn>& turns) {
    return list_of(std::span<const activity::EventTurn>(turns), event_turn_to_dict);
}

// ---- activity_lift ----

PyObject* activity_lift(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // bind fills one slot per entry of the record, in the record's order. An empty result
        // means the exception is already set, so returning nullptr is all that is left to do.
        auto bound = bind<stubs::kActivityLift>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str_path((*bound)[0], "path");
        if (!path) return nullptr;
        auto max_events = arg_u64((*bound)[1], "max_events");
        if (!max_events) return nullptr;
        // The clamp matters where size_t is narrower than 64 bits. With a 32-bit size_t, a
        // max_events of 5000000000 becomes 4294967295, where a bare cast would wrap it to
        // 705032704.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*max_events, SIZE_MAX));
        // The lock is given up for the read and the parse only; the lift runs with it held.
        auto events = detail::read_transcript_file((*bound)[0], *path, &activity::read_file_events);
        // The reader has already raised by now: ValueError for a null byte in the path or a line
        // that cannot be read, or the OSError subclass for a file that cannot be read.
        if (!events) return nullptr;
        // The reader was given only the path, so max_events takes effect here, after the read. The
        // events are moved into the lift and must not be used below this line.
        const activity::FileLift lift = activity::lift_file_events(std::move(*events), limit);
        // This is a reference into lift, and the spans below borrow from it as well, so lift has
        // to stay in scope until the dict is built.
        const auto& turns = lift.lift.turns;
        // turn_count is the size of the very vector that fills turns, so the two cannot disagree.
        return fixed_dict<4>(
            {{{"turn_count", count_to_py(turns.size())},
              {"turns", list_of(std::span<const activity::ActivityTurn>(turns), activity_turn_to_dict)},
              {"result_index",
               list_of(std::span<const activity::ToolResultEntry>(lift.result_index), tool_result_ref_to_dict)},
              {"hunk_overlaps",
               list_of(std::span<const activity::EditOverlap>(lift.overlaps), edit_overlap_to_dict)}}});
    });
}

// ---- lifts over event views ----

// The events argument and its optional flags, checked in the order the callers promise:
// the flag count before the events themselves.
struct EventsAndFlags {
    std::vector<core::model::TranscriptEvent> events;  // copies: the lift wants them contiguous
    // Empty when the caller passed no flags. That differs from an empty sequence of flags, which
    // gives an engaged, empty vector and is accepted only when there are no events either.
    std::optional<activity::OpenerFlags> flags;
};

// Prepares the input of both lifts over event views. The name in function is used only in error
// messages, so that they mention the Python function that was called. On nullopt the exception is
// set.
std::optional<EventsAndFlags> events_and_flags(PyObject* events, PyObject* flags, const char* function) {
    if (!check_sequence(events, "events")) return std::nullopt;
    // Copying into a new list fixes the length and the items for all the steps below, whatever
    // kind of sequence was passed. The list also holds references to the views, which keeps the
    // rows behind them alive until they are copied.
    Ref items = Ref::steal(PySequence_List(events));
    if (!items) return std::nullopt;
    EventsAndFlags out;
    if (flags != nullptr) {
        if (!check_sequence(flags, "opener_flags")) return std::nullopt;
        Ref flag_items = Ref::steal(PySequence_List(flags));
        if (!flag_items) return std::nullopt;
        // Engaged before the loop, so that an empty flags sequence still reaches the count check
        // instead of passing for omitted flags.
        out.flags.emplace();
        for (Py_ssize_t i = 0; i < PyList_Size(flag_items.get()); ++i) {
            auto flag = arg_bool(PyList_GetItem(flag_items.get(), i), "opener_flags");
            if (!flag) return std::nullopt;
            out.flags->push_back(*flag);
        }
        // There must be one flag per event. Two flags for three events give
        // "activity_lift_from_events() got 2 opener_flags for 3 events", even if one of the events
        // also has the wrong type.
        if (static_cast<Py_ssize_t>(out.flags->size()) != PyList_Size(items.get())) {
            raise(PyExc_ValueError, std::string(function) + "() got " + std::to_string(out.flags->size()) +
                                        " opener_flags for " + std::to_string(PyList_Size(items.get())) + " events");
            return std::nullopt;
        }
    }
    auto rows = detail::event_rows_arg(items.get(), function);
    if (!rows) return std::nullopt;
    out.events.reserve(rows->size());
    // The rows are reached through pointers into the Python views. Once copied, the result no
    // longer depends on those objects, and the list can be released on return.
    for (const core::model::TranscriptEvent* row : *rows) out.events.push_back(*row);
    return out;
}

PyObject* activity_lift_from_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kActivityLiftFromEvents>(args, kwargs);
        if (!bound) return nullptr;
        auto input = events_and_flags((*bound)[0], (*bound)[1], "activity_lift_from_events");
        if (!input) return nullptr;
        // The lift takes the flags as a pointer, null when they were omitted. It points into
        // input, which must therefore outlive the call.
        const auto turns =
            activity::lift_activity_from_events(input->events, input->flags ? &*input->flags : nullptr);
        return event_turns_to_list(turns);
    });
}

// PyTuple_Pack takes its own references to the items, so the two Refs still have to drop theirs.
// Passing the new objects to it directly would leak them.
PyObject* result_pair_to_tuple(const std::pair<std::string_view, std::size_t>& result) {
    Ref id = Ref::steal(text_to_py(result.first));
    Ref index = Ref::steal(count_to_py(result.second));
    if (!id || !index) return nullptr;
    return PyTuple_Pack(2, id.get(), index.get());
}

PyObject* activity_lift_tail(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kActivityLiftTail>(args, kwargs);
        if (!bound) return nullptr;
        auto input = events_and_flags((*bound)[0], (*bound)[1], "activity_lift_tail");
        if (!input) return nullptr;
        bool open_turn = false;
        // A null slot means open_turn was not given, and the false above stands.
        if ((*bound)[2] != nullptr) {
            auto flag = arg_bool((*bound)[2], "open_turn");
            if (!flag) return nullptr;
            open_turn = *flag;
        }
        // The ids in tail.results are string views, so they do not own their text. Both input and
        // tail stay in scope until the dict below has copied that text into Python strings.
        const activity::ActivityTail tail =
            activity::lift_activity_tail(input->events, input->flags ? &*input->flags : nullptr, open_turn);
        using Result = std::pair<std::string_view, std::size_t>;
        return fixed_dict<3>({{{"turns", event_turns_to_list(tail.turns)},
                               {"continued", bool_to_py(tail.continued)},
                               {"results", list_of(std::span<const Result>(tail.results), result_pair_to_tuple)}}});
    });
}

// ---- hunks ----

PyObject* activity_hunk_overlap(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kActivityHunkOverlap>(args, kwargs);
        if (!bound) return nullptr;
        std::array<std::string, 4> texts;
        // Slots 0 and 1 become hunk a, slots 2 and 3 hunk b. The name comes from the same index of
        // the parameter record, so a wrong type in slot 2 is reported for b_old.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto text = arg_str((*bound)[i], stubs::kActivityHunkOverlapParams[i].name.data);
            if (!text) return nullptr;
            texts[i] = std::string(*text);
        }
        // Hunk is filled by position, old text first. Swapping the two would still compile, since
        // both are strings.
        const Hunk a{texts[0], texts[1]};
        const Hunk b{texts[2], texts[3]};
        return PyFloat_FromDouble(activity::hunk_overlap(a, b));
    });
}

// A non-str sequence of (old, new) tuples of str.
std::optional<std::vector<Hunk>> hunks_arg(PyObject* value, const char* name) {
    if (!check_sequence(value, name)) return std::nullopt;
    Ref items = Ref::steal(PySequence_List(value));
    if (!items) return std::nullopt;
    // An empty sequence returns this vector engaged and empty. Callers must test the optional for
    // failure, not the vector for emptiness.
    std::vector<Hunk> hunks;
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
        PyObject* pair[2];
        // Errors about an item or one of its two texts carry the name of the whole argument; the
        // position of the bad item is not passed on.
        if (!tuple_items(PyList_GetItem(items.get(), i), 2, name, pair)) return std::nullopt;
        auto old_text = arg_str(pair[0], name);
        if (!old_text) return std::nullopt;
        auto new_text = arg_str(pair[1], name);
        if (!new_text) return std::nullopt;
        // The texts are copied, so the hunks stay valid after the temporary list is released on
        // return.
        hunks.push_back(Hunk{std::string(*old_text), std::string(*new_text)});
    }
    return hunks;
}

PyObject* activity_overlap_between(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kActivityOverlapBetween>(args, kwargs);
        if (!bound) return nullptr;
        // The first list is converted completely before the second is looked at, so when both are
        // malformed the error names incorrect.
        auto incorrect = hunks_arg((*bound)[0], "incorrect");
        if (!incorrect) return nullptr;
        auto correction = hunks_arg((*bound)[1], "correction");
        if (!correction) return nullptr;
        return PyFloat_FromDouble(activity::max_hunk_overlap(*incorrect, *correction));
    });
}

// Gives the (old, new) shape that hunks_arg accepts, so the pairs parsed from a diff can be passed
// straight to activity_overlap_between.
PyObject* hunk_pair_to_tuple(const Hunk& hunk) {
    Ref old_text = Ref::steal(text_to_py(hunk.old));
    Ref new_text = Ref::steal(text_to_py(hunk.new_));
    if (!old_text || !new_text) return nullptr;
    return PyTuple_Pack(2, old_text.get(), new_text.get());
}

PyObject* activity_parse_show_hunks(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kActivityParseShowHunks>(args, kwargs);
        if (!bound) return nullptr;
        auto diff = arg_str((*bound)[0], "diff");
        if (!diff) return nullptr;
        const std::vector<Hunk> hunks = activity::parse_show_hunks(*diff);
        return list_of(std::span<const Hunk>(hunks), hunk_pair_to_tuple);
    });
}

// The record given here must be the one its wrapper passes to bind; otherwise the declared
// signature and the arguments really accepted would drift apart.
const NativeFunction activity_lift_method{stubs::kActivityLift, cfunc(&activity_lift)};
const NativeFunction activity_lift_from_events_method{stubs::kActivityLiftFromEvents, cfunc(&activity_lift_from_events)};
const NativeFunction activity_lift_tail_method{stubs::kActivityLiftTail, cfunc(&activity_lift_tail)};
const NativeFunction activity_hunk_overlap_method{stubs::kActivityHunkOverlap, cfunc(&activity_hunk_overlap)};
const NativeFunction activity_overlap_between_method{stubs::kActivityOverlapBetween, cfunc(&activity_overlap_between)};
const NativeFunction activity_parse_show_hunks_method{stubs::kActivityParseShowHunks, cfunc(&activity_parse_show_hunks)};

}  // namespace

// The accessors return addresses of constants at namespace scope, so callers do not own or free
// them.
const NativeFunction* activity_lift_def() { return &activity_lift_method; }
const NativeFunction* activity_lift_from_events_def() { return &activity_lift_from_events_method; }
const NativeFunction* activity_lift_tail_def() { return &activity_lift_tail_method; }
const NativeFunction* activity_hunk_overlap_def() { return &activity_hunk_overlap_method; }
const NativeFunction* activity_overlap_between_def() { return &activity_overlap_between_method; }
const NativeFunction* activity_parse_show_hunks_def() { return &activity_parse_show_hunks_method; }

}  // namespace rz::py
