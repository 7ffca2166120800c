// Per-variant lowering of tool calls to paths, hunks and file edits.
#include "core/toolcall/lowering.hpp"

#include <optional>

namespace rz::core::toolcall {

using value::Value;

// Every alternative must derive from CallBase. The lambda's spelled-out return type gives all of
// them one result type and keeps it a reference into `call`, so the result must not outlive the
// call.
const CallBase& tool_call_base(const ToolCall& call) noexcept {
    return std::visit([](const auto& r) -> const CallBase& { return r; }, call);
}

std::string_view tool_call_name(const ToolCall& call) noexcept { return tool_call_base(call).name; }

const Value& tool_call_raw(const ToolCall& call) noexcept { return tool_call_base(call).raw; }

namespace {

// The single target path of every variant but ApplyPatch.
std::optional<std::string_view> single_path(const ToolCall& call) {
    if (auto* c = std::get_if<EditCall>(&call)) return c->file_path;
    if (auto* c = std::get_if<MultiEditCall>(&call)) return c->file_path;
    if (auto* c = std::get_if<WriteCall>(&call)) return c->file_path;
    if (auto* c = std::get_if<ReadCall>(&call)) return c->file_path;
    if (auto* c = std::get_if<NotebookEditCall>(&call)) return c->notebook_path;
    if (auto* c = std::get_if<SpanEditCall>(&call)) return c->file_path;
    // Variants without a single target end here, ApplyPatchCall included; callers that need its
    // paths test for it first.
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> call_file_paths(const ToolCall& call) {
    if (auto* c = std::get_if<ApplyPatchCall>(&call)) {
        std::vector<std::string_view> out;
        out.reserve(c->edits.size());
        // Paths keep the order of the patch, and a file edited twice is listed twice. A move_path
        // is not reported.
        for (const auto& e : c->edits) out.push_back(e.file_path);
        return out;
    }
    if (auto path = single_path(call)) return {*path};
    return {};
}

std::optional<std::string_view> call_file_path(const ToolCall& call) {
    if (std::holds_alternative<ApplyPatchCall>(call)) return std::nullopt;
    return single_path(call);
}

std::vector<Hunk> lower_call_hunks(const ToolCall& call) {
    if (auto* c = std::get_if<EditCall>(&call)) return {Hunk{c->old, c->new_}};
    if (auto* c = std::get_if<MultiEditCall>(&call)) {
        std::vector<Hunk> out;
        out.reserve(c->edits.size());
        // Only the two texts carry over; a span's replace_all is dropped, so a hunk does not tell
        // how often it applies.
        for (const auto& span : c->edits) out.push_back(Hunk{span.old, span.new_});
        return out;
    }
    // The call carries no earlier content, so the whole new text becomes one hunk with an empty
    // old side, the shape of a pure addition.
    if (auto* c = std::get_if<WriteCall>(&call)) return {Hunk{std::string(), c->content}};
    if (auto* c = std::get_if<NotebookEditCall>(&call)) return {Hunk{std::string(), c->new_source}};
    return {};
}

std::vector<FileEdit> lower_call_edits(const ToolCall& call) {
    if (auto* c = std::get_if<ApplyPatchCall>(&call)) {
        std::vector<FileEdit> out;
        out.reserve(c->edits.size());
        // An edit without hunks, such as a deletion, still yields its entry here, unlike the
        // single-path calls below.
        for (const auto& e : c->edits) out.push_back(FileEdit{e.file_path, e.hunks});
        return out;
    }
    auto path = single_path(call);
    if (!path) return {};
    auto hunks = lower_call_hunks(call);
    // ReadCall and SpanEditCall have a path but no branch in lower_call_hunks, so they yield no
    // FileEdit. An EditCall with two empty texts still does, since its list holds one hunk.
    if (hunks.empty()) return {};
    std::vector<FileEdit> out;
    out.push_back(FileEdit{*path, std::move(hunks)});
    return out;
}

}  // namespace rz::core::toolcall
