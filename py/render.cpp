// The rendering module functions: statistics, haystacks and compact lines of raw
// transcripts (parsed and rendered with the interpreter lock released), and the text of
// one tool call or of a whole turn rebuilt from event views (with the lock held).
#include "py/render.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/render/event_line.hpp"
#include "core/render/haystack.hpp"
#include "core/render/stats.hpp"
#include "core/render/tool_text.hpp"
#include "core/toolcall/reader.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/store.hpp"
#include "py/views/toolcall.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Turns transcripts, tool calls and event views into text. Each entry point binds and checks its
// arguments, stops at the first bad one, then builds C++ values for the render functions. For raw
// bytes, work on Python objects happens before or after the unlocked stretch, and a parse failure
// is carried out of it to be raised afterwards. render_haystacks and render_compact_lines share
// per_event_texts for this, while render_stats has its own loop because it merges several buffers
// into one result. budgets_arg serves the three functions that take turn_chars and tool_chars.
constexpr ParameterRecord kRenderStatsParams[] = {
    {"raws", &written<"list[bytes]">},
};
constexpr FunctionRecord kRenderStats{"render_stats", kRenderStatsParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kRenderHaystacksParams[] = {
    {"raw", &written<"bytes">},
    {"wheres", &param<Vec<Str>>},
};
constexpr FunctionRecord kRenderHaystacks{"render_haystacks", kRenderHaystacksParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kRenderCompactLinesParams[] = {
    {"raw", &written<"bytes">},
    {"width", &param<Int>},
    {"thinking", &param<Bool>},
    {"uuids", &param<Bool>},
};
constexpr FunctionRecord kRenderCompactLines{"render_compact_lines", kRenderCompactLinesParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kRenderToolCallParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
};
constexpr FunctionRecord kRenderToolCall{"render_tool_call", kRenderToolCallParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kRenderToolCallViewParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
};
constexpr FunctionRecord kRenderToolCallView{"render_tool_call_view", kRenderToolCallViewParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kRenderTurnFromEventsParams[] = {
    {"prompt", &param<Str>},
    {"events", &written<"list[re_zizavezozi.models.TranscriptEvent]", "re_zizavezozi.models">},
    {"turn_chars", &param<Int>},
    {"tool_chars", &param<Int>},
    {"tool_results", &param<Bool>},
};
constexpr FunctionRecord kRenderTurnFromEvents{"render_turn_from_events", kRenderTurnFromEventsParams, &result<Str>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace render = core::render;
using core::model::TranscriptEvent;
using core::parse::ParsedTranscript;

namespace {


std::optional<render::Budgets> budgets_arg(PyObject* turn_chars, PyObject* tool_chars) {
    auto turn = arg_u64(turn_chars, "turn_chars");
    if (!turn) return std::nullopt;
    auto tool = arg_u64(tool_chars, "tool_chars");
    if (!tool) return std::nullopt;
    // The fields are filled by position, turn first and tool second. Both have the same type, so
    // swapping them would still compile: turn_chars 2000 and tool_chars 200 must give {2000, 200}.
    return render::Budgets{static_cast<std::size_t>(*turn), static_cast<std::size_t>(*tool)};
}

// Parses the bytes with the interpreter lock released, then renders one text per event
// (still without it); the parse error is raised and nullopt returned.
template <class F>
std::optional<std::vector<std::string>> per_event_texts(std::string_view raw, F&& render_event) {
    // Declared outside the unlocked block so that the error can still be read after it; the
    // optional stays empty until the parse has run.
    std::optional<core::support::Result<ParsedTranscript>> parsed;
    std::vector<std::string> texts;
    // render_event runs in here too, so a callback must not touch a Python object. The two callers
    // capture only C++ values.
    unlocked([&] {
        parsed.emplace(core::parse::parse_transcript_bytes(raw));
        if (parsed->ok()) {
            const std::vector<TranscriptEvent>& events = parsed->value().events;
            texts.reserve(events.size());
            // Each event gives exactly one text, in order, so text i belongs to event i. The
            // callback gets the whole list as well as the index because render_compact_lines needs
            // to look at all the events.
            for (std::size_t i = 0; i < events.size(); ++i) texts.push_back(render_event(events, i));
        }
    });
    // Setting a Python exception needs the interpreter lock, so the error waits until the unlocked
    // block has ended.
    if (!parsed->ok()) {
        raise_core_error(parsed->error());
        return std::nullopt;
    }
    return texts;
}

// ---- render_stats ----

// One item of `raws` as its bytes: a bytes or bytearray object, or a sequence of byte values.
std::optional<std::string> raw_item_bytes(PyObject* item) {
    if (PyBytes_Check(item)) {
        char* data = nullptr;
        Py_ssize_t len = 0;
        if (PyBytes_AsStringAndSize(item, &data, &len) < 0) return std::nullopt;
        // The pointer belongs to the bytes object, so the data is copied for use without the lock.
        // Giving the length keeps any zero bytes inside the data.
        return std::string(data, static_cast<std::size_t>(len));
    }
    if (PyByteArray_Check(item)) {
        const char* data = PyByteArray_AsString(item);
        if (!data) return std::nullopt;
        // A bytearray can be changed by other Python code once the lock is released, so the parse
        // has to work on this copy.
        return std::string(data, static_cast<std::size_t>(PyByteArray_Size(item)));
    }
    if (!check_sequence(item, "raws")) return std::nullopt;
    // Builds the bytes from byte values: [104, 105] becomes the two bytes of "hi". A value such as
    // 256 makes the conversion fail, and prefix_argument_error is then called with that exception
    // still set.
    Ref bytes = Ref::steal(PyBytes_FromObject(item));
    if (!bytes) {
        prefix_argument_error("raws");
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return std::nullopt;
    // The string has to own its data, because the temporary bytes object is dropped on return.
    return std::string(data, static_cast<std::size_t>(len));
}


PyObject* render_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderStats>(args, kwargs);
        if (!bound) return nullptr;
        PyObject* raws = (*bound)[0];
        if (!check_sequence(raws, "raws")) return nullptr;
        // A private list keeps the items alive and fixes their number, even if the caller's
        // sequence changes while they are being converted. PyList_GetItem below only borrows from
        // it.
        Ref items = Ref::steal(PySequence_List(raws));
        if (!items) return nullptr;
        std::vector<std::string> buffers;
        buffers.reserve(static_cast<std::size_t>(PyList_Size(items.get())));
        for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
            // All the items are copied before any is parsed, so a wrong type late in the list
            // fails the call without parsing work being done.
            auto bytes = raw_item_bytes(PyList_GetItem(items.get(), i));
            if (!bytes) return nullptr;
            buffers.push_back(std::move(*bytes));
        }
        std::optional<core::support::Error> failure;
        std::string text;
        unlocked([&] {
            std::vector<ParsedTranscript> parsed;
            parsed.reserve(buffers.size());
            for (const std::string& buffer : buffers) {
                auto one = core::parse::parse_transcript_bytes(buffer);
                // The first buffer that fails ends the loop and no partial statistics are made: if
                // the second of three is bad, the third is never parsed.
                if (!one.ok()) {
                    failure = std::move(one).error();
                    break;
                }
                parsed.push_back(std::move(one).value());
            }
            // An empty raws also comes through here, with no failure set, and gets the text
            // rendered for statistics over no transcripts.
            if (!failure) {
                std::vector<std::span<const TranscriptEvent>> lists;
                lists.reserve(parsed.size());
                // The spans point into the events owned by parsed, which must stay alive and
                // unchanged until aggregate_stats has returned.
                for (const ParsedTranscript& p : parsed) lists.emplace_back(p.events);
                text = render::render_stats_text(core::stats::aggregate_stats(lists));
            }
        });
        if (failure) return raise_core_error(*failure);
        return text_to_py(text);
    });
}

// ---- render_haystacks ----


PyObject* render_haystacks(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderHaystacks>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        auto wheres = str_sequence((*bound)[1], "wheres");
        if (!wheres) return nullptr;
        render::HaystackParts parts;
        // A word other than these three is passed over without an error, and repeating one changes
        // nothing. The order of the words has no effect either.
        for (const std::string& where : *wheres) {
            if (where == "text") parts.text = true;
            else if (where == "thinking") parts.thinking = true;
            else if (where == "tools") parts.tools = true;
        }
        auto texts = per_event_texts(*raw, [&](const std::vector<TranscriptEvent>& events, std::size_t i) {
            return render::event_haystack(events[i], parts);
        });
        if (!texts) return nullptr;
        return texts_to_list(*texts);
    });
}

// ---- render_compact_lines ----


PyObject* render_compact_lines(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderCompactLines>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        auto width = arg_u64((*bound)[1], "width");
        if (!width) return nullptr;
        auto thinking = arg_bool_or_numpy((*bound)[2], "thinking");
        if (!thinking) return nullptr;
        auto uuids = arg_bool_or_numpy((*bound)[3], "uuids");
        if (!uuids) return nullptr;
        std::optional<render::ToolNameMap> names;
        auto lines = per_event_texts(*raw, [&](const std::vector<TranscriptEvent>& events, std::size_t i) {
            // The events exist only inside per_event_texts, so the map cannot be made before the
            // first callback. It is built once from the whole list and then reused: 1000 events
            // cost one build and not 1000, and an empty transcript costs none.
            if (!names) names = render::tool_name_map(events);
            return render::render_event_line(i, events[i], *names, static_cast<std::size_t>(*width), *thinking,
                                             *uuids);
        });
        if (!lines) return nullptr;
        return texts_to_list(*lines);
    });
}

// ---- render_tool_call ----


PyObject* render_tool_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderToolCall>(args, kwargs);
        if (!bound) return nullptr;
        auto name = arg_str((*bound)[0], "name");
        if (!name) return nullptr;
        auto input_json = arg_str((*bound)[1], "input_json");
        if (!input_json) return nullptr;
        auto budgets = budgets_arg((*bound)[2], (*bound)[3]);
        if (!budgets) return nullptr;
        // The JSON is read after the other arguments have been checked, so a bad budget is
        // reported ahead of malformed input.
        auto input = core::value::parse_json_text_or_reason(*input_json);
        if (!input.ok()) return raise(PyExc_ValueError, "invalid JSON: " + input.error());
        auto collapsed = core::value::collapse_duplicate_keys(input.value());
        // When collapse_duplicate_keys gives back nothing, the parsed input is used as it is. No
        // registry is passed here, unlike in render_turn_from_events.
        const core::toolcall::ToolCall call =
            core::toolcall::parse_tool_call(*name, collapsed ? collapsed->value : input.value());
        return text_to_py(render::render_tool_call_text(call, *budgets));
    });
}

// ---- render_tool_call_view ----


PyObject* render_tool_call_view(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderToolCallView>(args, kwargs);
        if (!bound) return nullptr;
        // Budgets are checked before the call argument, so when both are wrong the error is about
        // the budgets.
        auto budgets = budgets_arg((*bound)[1], (*bound)[2]);
        if (!budgets) return nullptr;
        // An empty slot is replaced by None so that the lookup and the error below have a real
        // object to work with.
        PyObject* call = (*bound)[0] ? (*bound)[0] : Py_None;
        const core::toolcall::ToolCall* typed = views::tool_call_of_view(call);
        if (!typed) return raise_bare_not_instance(call, "ToolCallBase");
        return text_to_py(render::render_tool_call_text(*typed, *budgets));
    });
}

// ---- render_turn_from_events ----


PyObject* render_turn_from_events(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kRenderTurnFromEvents>(args, kwargs);
        if (!bound) return nullptr;
        auto prompt = arg_str((*bound)[0], "prompt");
        if (!prompt) return nullptr;
        // Only the kind of the argument is checked at this point. The items are looked at after
        // the remaining arguments have passed, so a bad tool_results is reported before a bad
        // event.
        if (!check_sequence((*bound)[1], "events")) return nullptr;
        auto budgets = budgets_arg((*bound)[2], (*bound)[3]);
        if (!budgets) return nullptr;
        auto tool_results = arg_bool_or_numpy((*bound)[4], "tool_results");
        if (!tool_results) return nullptr;
        // The new list holds a reference to each view for the rest of the call. The pointers
        // collected in rows are taken from those views, so changes to the caller's list cannot
        // drop them in the meantime.
        Ref items = Ref::steal(PySequence_List((*bound)[1]));
        if (!items) return nullptr;
        std::vector<const TranscriptEvent*> rows;
        std::vector<core::toolcall::ToolCall> calls;
        for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
            const views::EntryRef* ref = require_event_ref(PyList_GetItem(items.get(), i), "render_turn_from_events");
            if (!ref) return nullptr;
            // Every event is recorded as a row before the assistant test, so other kinds of event
            // still reach the renderer and merely add no calls.
            rows.push_back(&ref->row());
            const auto* assistant = std::get_if<core::model::AssistantEntry>(&ref->row());
            if (!assistant) continue;
            // The registry the view captured when it was made, else the one in force now.
            const core::toolcall::ToolRegistryHandle registry = views::tool_views::registry_in_force(ref->registry);
            // Calls from all the events go into one flat list, in event order and then block
            // order: assistant events with two and one tool-use blocks give three calls. Other
            // kinds of block are skipped.
            for (const core::model::ContentBlock& block : assistant->blocks) {
                if (const auto* use = std::get_if<core::model::ToolUseBlock>(&block))
                    calls.push_back(core::toolcall::parse_tool_call(*registry, use->name, use->input));
            }
        }
        std::vector<const core::toolcall::ToolCall*> call_refs;
        call_refs.reserve(calls.size());
        // The pointers are taken only once calls is complete. Taken during the loop above, they
        // would dangle as soon as push_back moved the vector to a larger buffer.
        for (const core::toolcall::ToolCall& call : calls) call_refs.push_back(&call);
        return text_to_py(render::render_turn_text(*prompt, rows, call_refs, *budgets, *tool_results));
    });
}

// Each object pairs a declaration with a body that binds its arguments through that same
// declaration, so the two have to change together.
const NativeFunction render_stats_method{stubs::kRenderStats, cfunc(&render_stats)};
const NativeFunction render_haystacks_method{stubs::kRenderHaystacks, cfunc(&render_haystacks)};
const NativeFunction render_tool_call_method{stubs::kRenderToolCall, cfunc(&render_tool_call)};
const NativeFunction render_compact_lines_method{stubs::kRenderCompactLines, cfunc(&render_compact_lines)};
const NativeFunction render_tool_call_view_method{stubs::kRenderToolCallView, cfunc(&render_tool_call_view)};
const NativeFunction render_turn_from_events_method{stubs::kRenderTurnFromEvents, cfunc(&render_turn_from_events)};

}  // namespace

// The method objects have internal linkage, so these accessors are how other source files reach
// them.
const NativeFunction* render_tool_call_def() { return &render_tool_call_method; }
const NativeFunction* render_tool_call_view_def() { return &render_tool_call_view_method; }
const NativeFunction* render_turn_from_events_def() { return &render_turn_from_events_method; }
const NativeFunction* render_compact_lines_def() { return &render_compact_lines_method; }
const NativeFunction* render_haystacks_def() { return &render_haystacks_method; }
const NativeFunction* render_stats_def() { return &render_stats_method; }

}  // namespace rz::py
