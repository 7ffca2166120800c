// The context module functions: windows captured around anchor events of a transcript
// buffer (parsed, lifted and written with the interpreter lock released), a window text
// read and written back, and its plain-text preview.
#include "py/context.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/record.hpp"
#include "core/context/window.hpp"
#include "core/parse/driver.hpp"
#include "core/support/accounting.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/judge.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Connects Python to the context-window core. The capture calls check their arguments, turn them
// into ContextRef and WindowBounds values, and meet in capture_windows_from_bytes, which parses
// the buffer and builds the window texts without the interpreter lock, then raises any core error
// once the lock is back. The other two calls read a window text through window_arg and either
// write it again or render a preview. In the argument helpers an empty optional means failure, and
// the entry points then return null at once.
constexpr ParameterRecord kContextCaptureWindowParams[] = {
    {"raw", &written<"bytes">},
    {"session_id", &param<Str>},
    {"anchor_uuid", &param<Str>},
    {"anchor_tool_use_id", &param<Opt<Str>>},
    {"before", &param<Int>},
    {"after", &param<Int>},
    {"preview_chars", &param<Int>},
};
constexpr FunctionRecord kContextCaptureWindow{"context_capture_window", kContextCaptureWindowParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kContextCaptureWindowsParams[] = {
    {"raw", &written<"bytes">},
    {"anchors", &param<Vec<Tup<Str, Str, Opt<Str>>>>},
    {"before", &param<Int>},
    {"after", &param<Int>},
    {"preview_chars", &param<Int>},
};
constexpr FunctionRecord kContextCaptureWindows{"context_capture_windows", kContextCaptureWindowsParams, &result<Vec<Str>>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kContextRoundtripParams[] = {
    {"data", &param<Str>},
};
constexpr FunctionRecord kContextRoundtrip{"context_roundtrip", kContextRoundtripParams, &result<Str>, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kContextRenderPreviewParams[] = {
    {"data", &param<Str>},
    {"turn_chars", &param<Int>},
};
constexpr FunctionRecord kContextRenderPreview{"context_render_preview", kContextRenderPreviewParams, &result<Str>, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace context = core::context;

namespace {


// Uses two levels of optional: the outer one is empty when the conversion failed, the inner one
// when the argument was missing or None. Callers must test the outer level before moving the inner
// value out. An empty string stays a present value, distinct from None.
std::optional<std::optional<std::string>> opt_str_arg(PyObject* value, const char* name) {
    if (value == nullptr || value == Py_None) return std::optional<std::string>();
    auto text = arg_str(value, name);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::string(*text));
}

// The two counts are unsigned, while preview_chars keeps its sign and is passed on to the capture
// code unchanged, so a negative value is not rejected at this level.
struct WindowBounds {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::int64_t preview_chars = 0;
};

std::optional<WindowBounds> bounds_arg(PyObject* before, PyObject* after, PyObject* preview_chars) {
    auto b = arg_u64(before, "before");
    if (!b) return std::nullopt;
    auto a = arg_u64(after, "after");
    if (!a) return std::nullopt;
    auto p = arg_i64(preview_chars, "preview_chars");
    if (!p) return std::nullopt;
    return WindowBounds{*b, *a, *p};
}

// The window text of every anchor, in order. An empty anchor list parses nothing.
std::optional<std::vector<std::string>> capture_windows_from_bytes(std::string_view raw,
                                                                   const std::vector<context::ContextRef>& anchors,
                                                                   const WindowBounds& bounds) {
    // Since this returns before parsing, malformed bytes with no anchors give an empty list rather
    // than an error.
    if (anchors.empty()) return std::vector<std::string>();
    // Both outcomes are carried out of the unlocked block, because raising a Python exception
    // needs the interpreter lock. The block fills exactly one of the two, which is why windows may
    // be dereferenced after the parse_failure test. raw is only a view, so the caller has to keep
    // the bytes alive throughout.
    std::optional<core::support::Result<std::vector<std::string>>> windows;
    std::optional<core::support::Error> parse_failure;
    unlocked([&] {
        auto parsed = core::parse::parse_transcript_bytes(raw);
        if (!parsed.ok()) {
            parse_failure = std::move(parsed).error();
        } else {
            std::vector<core::model::TranscriptEvent> events = std::move(parsed).value().events;
            core::parse::take_first_events(events, SIZE_MAX);
            windows.emplace(context::capture_context_windows(events, anchors, bounds.before, bounds.after,
                                                             bounds.preview_chars));
        }
    });
    if (parse_failure) {
        raise_core_error(*parse_failure);
        return std::nullopt;
    }
    if (!windows->ok()) {
        raise_core_error(windows->error());
        return std::nullopt;
    }
    return std::move(*windows).value();
}

// ---- context_capture_window ----


PyObject* context_capture_window(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kContextCaptureWindow>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        auto session_id = arg_str((*bound)[1], "session_id");
        if (!session_id) return nullptr;
        auto anchor_uuid = arg_str((*bound)[2], "anchor_uuid");
        if (!anchor_uuid) return nullptr;
        auto tool_use_id = opt_str_arg((*bound)[3], "anchor_tool_use_id");
        if (!tool_use_id) return nullptr;
        auto bounds = bounds_arg((*bound)[4], (*bound)[5], (*bound)[6]);
        if (!bounds) return nullptr;
        // One anchor takes the same path as a list of them. That path gives one text per anchor,
        // in order, so front() below has an element to read.
        const std::vector<context::ContextRef> anchors{
            context::ContextRef{std::string(*session_id), std::string(*anchor_uuid), std::move(*tool_use_id)}};
        auto windows = capture_windows_from_bytes(*raw, anchors, *bounds);
        if (!windows) return nullptr;
        return text_to_py(windows->front());
    });
}

// ---- context_capture_windows ----

std::optional<std::vector<context::ContextRef>> anchors_arg(PyObject* value) {
    if (!check_sequence(value, "anchors")) return std::nullopt;
    std::vector<context::ContextRef> anchors;
    // The size only helps to reserve space. An object whose length can't be read may still be
    // iterable, so the error is cleared; left pending, it would make the check after the loop
    // reject a good list.
    const Py_ssize_t hint = PySequence_Size(value);
    if (hint < 0) PyErr_Clear();
    else anchors.reserve(reserve_hint(hint));
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) return std::nullopt;
    while (Ref item = Ref::steal(into_python([&] { return PyIter_Next(iterator.get()); }))) {
        PyObject* fields[3];
        if (!tuple_items(item.get(), 3, "anchors", fields)) return std::nullopt;
        auto session_id = arg_str(fields[0], "anchors");
        if (!session_id) return std::nullopt;
        auto anchor_uuid = arg_str(fields[1], "anchors");
        if (!anchor_uuid) return std::nullopt;
        auto tool_use_id = opt_str_arg(fields[2], "anchors");
        if (!tool_use_id) return std::nullopt;
        // The texts are copied into owned strings, since the item they came from is released at
        // the end of this pass and the anchors are used later.
        anchors.push_back(
            context::ContextRef{std::string(*session_id), std::string(*anchor_uuid), std::move(*tool_use_id)});
    }
    // The loop ends on null both when the iterator is exhausted and when it raised; only the
    // pending exception tells the two apart. Without this test a failing iterator would pass off a
    // shortened list as complete.
    if (PyErr_Occurred()) return std::nullopt;
    return anchors;
}


PyObject* context_capture_windows(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kContextCaptureWindows>(args, kwargs);
        if (!bound) return nullptr;
        auto raw = arg_bytes((*bound)[0], "raw");
        if (!raw) return nullptr;
        auto anchors = anchors_arg((*bound)[1]);
        if (!anchors) return nullptr;
        auto bounds = bounds_arg((*bound)[2], (*bound)[3], (*bound)[4]);
        if (!bounds) return nullptr;
        auto windows = capture_windows_from_bytes(*raw, *anchors, *bounds);
        if (!windows) return nullptr;
        return texts_to_list(*windows);
    });
}

// ---- context_roundtrip, context_render_preview ----

std::optional<context::ContextWindow> window_arg(PyObject* value) {
    auto data = arg_str(value, "data");
    if (!data) return std::nullopt;
    // A string that can't be read as a window becomes a Python exception here, so callers see
    // either a parsed window or an empty optional.
    auto window = context::read_context_window(*data);
    if (!window.ok()) {
        raise_core_error(window.error());
        return std::nullopt;
    }
    return std::move(window).value();
}


PyObject* context_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kContextRoundtrip>(args, kwargs);
        if (!bound) return nullptr;
        auto window = window_arg((*bound)[0]);
        if (!window) return nullptr;
        // With the limit at the largest 64-bit value the writer is not expected to fail, so a
        // failure is an assertion and not a Python exception. A smaller limit here would need real
        // error handling.
        auto text = context::write_context_window(*window, core::support::kU64Max);
        RZ_ASSERT(text.ok(), "unlimited context writer");
        return text_to_py(text.value());
    });
}


PyObject* context_render_preview(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kContextRenderPreview>(args, kwargs);
        if (!bound) return nullptr;
        // data is checked as a string here although window_arg converts it again. This fixes the
        // order of errors: wrong type of data, then turn_chars, then unreadable window content. A
        // bad turn_chars is therefore reported before any window is read.
        auto data = arg_str((*bound)[0], "data");
        if (!data) return nullptr;
        auto turn_chars = arg_u64((*bound)[1], "turn_chars");
        if (!turn_chars) return nullptr;
        auto window = window_arg((*bound)[0]);
        if (!window) return nullptr;
        return text_to_py(context::render_context_preview(*window, *turn_chars));
    });
}

// These objects have static storage, so the pointers that the accessors below hand out do not
// depend on any caller keeping them alive.
const NativeFunction context_capture_window_method{stubs::kContextCaptureWindow, cfunc(&context_capture_window)};
const NativeFunction context_capture_windows_method{stubs::kContextCaptureWindows, cfunc(&context_capture_windows)};
const NativeFunction context_roundtrip_method{stubs::kContextRoundtrip, cfunc(&context_roundtrip)};
const NativeFunction context_render_preview_method{stubs::kContextRenderPreview, cfunc(&context_render_preview)};

}  // namespace

const NativeFunction* context_capture_window_def() { return &context_capture_window_method; }
const NativeFunction* context_capture_windows_def() { return &context_capture_windows_method; }
const NativeFunction* context_roundtrip_def() { return &context_roundtrip_method; }
const NativeFunction* context_render_preview_def() { return &context_render_preview_method; }

}  // namespace rz::py
