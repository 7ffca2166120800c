// The members a projection reads, each read once by its table where the request enters
// the projection. A member the request does not give as its reader wants is refused (kind
// invalid_request, the member name in the message); the refusal is kept with its field and
// the body answers it at the step that needs the member, so that each check keeps its
// place in the order. Spans and texts point into the request document, which must outlive
// the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/render/tool_text.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/projection/projection.hpp"

namespace rz::core::snapshot_projection {

// ---- The kinds of the projection's members ----
// Each refuses an absent member with "missing <name>" and one of another type with the
// text of its reader (projection.hpp).

inline constexpr auto projection_member = snapshot_budget::request_read_required<const value::Value*, require_member>;
inline constexpr auto projection_text = snapshot_budget::request_read_required<std::string_view, require_string_member>;
inline constexpr auto projection_count = snapshot_budget::request_read_required<std::uint64_t, require_count_member>;
inline constexpr auto projection_bool = snapshot_budget::request_read_required<bool, require_bool_member>;
inline constexpr auto projection_array =
    snapshot_budget::request_read_required<std::span<const value::Value>, require_array_member>;
inline constexpr auto projection_strings =
    snapshot_budget::request_read_required<std::vector<std::string_view>, require_string_array_member>;

// ---- The view ----

// One selector of a view: its `kind` and the members the kinds read (`count`; `start` and
// `stop`; `name`, and `file` when that is a text).
struct ViewSelector : codec::TreeRecord<Error> {
    std::string_view kind;
    std::uint64_t count = 0;
    std::uint64_t start = 0;
    std::uint64_t stop = 0;
    std::string_view name;
    std::optional<std::string_view> file;
};
inline constexpr auto kViewSelector = codec::record<ViewSelector>(
    "CurrentTurn/Prior/Recent/ToolBoundary/EventRange", snapshot_budget::kRequestFamily,
    codec::field("kind", &ViewSelector::kind, projection_text),
    codec::field("count", &ViewSelector::count, projection_count),
    codec::field("start", &ViewSelector::start, projection_count),
    codec::field("stop", &ViewSelector::stop, projection_count),
    codec::field("name", &ViewSelector::name, projection_text),
    codec::field("file", &ViewSelector::file, snapshot_budget::request_text_if_string));

// A request's `view` as the projection reads it: the view itself ("missing view" without
// one, answered before its members), its `attachments` and its `selectors`, each selector
// read by its table, and each of the two members as the request gave it (whatever its
// value; null when not given). Read from the request's member, or made by the program.
struct ProjectionView : codec::TreeRecord<Error> {
    const value::Value* view = nullptr;
    const value::Value* attachments_given = nullptr;
    std::span<const value::Value> attachments;
    const value::Value* selectors_given = nullptr;
    std::vector<ViewSelector> selectors;

    // A view of no attachments and the given selectors ("selectors must be an array"
    // unless an array).
    static ProjectionView of_selectors(const value::Value& selectors);
    // Attachments and selectors read as empty arrays, whatever the request gave.
    void clear_attachments();
    void clear_selectors();
};
inline constexpr auto kProjectionView = codec::record<ProjectionView>(
    "View", snapshot_budget::kRequestFamily,
    codec::field("view", &ProjectionView::view, snapshot_budget::request_present_self(snapshot_budget::missing_as("missing view"))),
    codec::field("attachments", &ProjectionView::attachments_given, snapshot_budget::request_member),
    codec::field("attachments", &ProjectionView::attachments, projection_array),
    codec::field("selectors", &ProjectionView::selectors_given, snapshot_budget::request_member),
    codec::field("selectors", &ProjectionView::selectors, snapshot_budget::request_each(kViewSelector, require_array_member)));

// ---- Render budgets ----

// The budget of one part of a rendering: `turn_chars` and `tool_chars`, answered in that
// order (render_budgets).
struct RenderBudgetMembers : codec::TreeRecord<Error> {
    std::uint64_t turn_chars = 0;
    std::uint64_t tool_chars = 0;
};
inline constexpr auto kRenderBudget = codec::record<RenderBudgetMembers>(
    "RenderBudget", snapshot_budget::kRequestFamily,
    codec::field("turn_chars", &RenderBudgetMembers::turn_chars, projection_count),
    codec::field("tool_chars", &RenderBudgetMembers::tool_chars, projection_count));
Result<render::Budgets> render_budgets(const RenderBudgetMembers& budget);

// The render budgets of a hydration's three parts.
struct RenderBudgets {
    render::Budgets before;
    render::Budgets trigger;
    render::Budgets after;
};

// A hydration's `render`: its `before`, `trigger` and `after` budgets, each "missing
// <part>" without one, answered part by part in that order (hydration_budgets).
struct HydrationBudget : codec::TreeRecord<Error> {
    RenderBudgetMembers before;
    RenderBudgetMembers trigger;
    RenderBudgetMembers after;
};
inline constexpr auto kHydrationBudget = codec::record<HydrationBudget>(
    "HydrationBudget", snapshot_budget::kRequestFamily,
    codec::field("before", &HydrationBudget::before,
                 snapshot_budget::request_nested(kRenderBudget, snapshot_budget::missing_as("missing before"))),
    codec::field("trigger", &HydrationBudget::trigger,
                 snapshot_budget::request_nested(kRenderBudget, snapshot_budget::missing_as("missing trigger"))),
    codec::field("after", &HydrationBudget::after,
                 snapshot_budget::request_nested(kRenderBudget, snapshot_budget::missing_as("missing after"))));

// ---- "query" ----

// A "tool_count" question's `input_regex`: the member itself (null when absent), its
// `flags`, `pattern` and `field`.
struct InputRegex : codec::TreeRecord<Error> {
    const value::Value* regex = nullptr;
    std::uint64_t flags = 0;
    std::string_view pattern;
    std::string_view field;

    // Given, and not null.
    bool given() const { return regex != nullptr && !regex->is_null(); }
};
inline constexpr auto kInputRegex = codec::record<InputRegex>(
    "InputRegex", snapshot_budget::kRequestFamily, codec::field("regex", &InputRegex::regex, snapshot_budget::request_document),
    codec::field("flags", &InputRegex::flags, projection_count),
    codec::field("pattern", &InputRegex::pattern, projection_text),
    codec::field("field", &InputRegex::field, projection_text));

// A "signal_texts" question's `window`: the text "current_turn", else a count ("window
// must be a count").
struct SignalWindow {
    bool current_turn = false;
    std::uint64_t count = 0;
    bool operator==(const SignalWindow&) const = default;
};
Result<SignalWindow> require_signal_window(const value::Value& v, std::string_view name);

// The members of a "query" question (its `query` object), each read as the kinds that use
// it read it.
struct NativeQueryMembers : codec::TreeRecord<Error> {
    std::string_view kind;
    // `subagents` is true.
    bool subagents = false;
    // `name` as a member (any value) and as a text.
    const value::Value* name = nullptr;
    std::string_view name_text;
    std::string_view errors;
    InputRegex input_regex;
    std::string_view order;
    std::string_view pattern;
    std::vector<std::string_view> values;
    std::vector<std::string_view> names;
    std::string_view token;
    std::vector<std::string_view> invalidated_by;
    std::string_view role;
    // "render": the `budget` object ("missing budget") and `tool_results` ("tool_results
    // must be boolean" unless a boolean).
    RenderBudgetMembers budget;
    bool tool_results = false;
    // The text kinds.
    std::string_view selection;
    std::uint64_t count = 0;
    std::uint64_t max_per_message = 0;
    std::string_view mode;
    std::string_view origin;
    // "thinking must be boolean" unless a boolean.
    bool thinking = false;
    SignalWindow window;
};
inline constexpr auto kNativeQuery = codec::record<NativeQueryMembers>(
    "ToolPredicate/ListPredicate/OverridePredicate/PendingNamedTask/ErrorPredicate/WorkflowText/ToolCount/"
    "MessageCount/NamedCount/Scalar/Page/ToolCalls/Prompts/AssistantText/SignalTexts/Render",
    snapshot_budget::kRequestFamily, codec::field("kind", &NativeQueryMembers::kind, projection_text),
    codec::field("subagents", &NativeQueryMembers::subagents, snapshot_budget::request_is(true)),
    codec::field("name", &NativeQueryMembers::name, projection_member),
    codec::field("name", &NativeQueryMembers::name_text, projection_text),
    codec::field("errors", &NativeQueryMembers::errors, projection_text),
    codec::field("input_regex", &NativeQueryMembers::input_regex, snapshot_budget::request_nested(kInputRegex)),
    codec::field("order", &NativeQueryMembers::order, projection_text),
    codec::field("pattern", &NativeQueryMembers::pattern, projection_text),
    codec::field("values", &NativeQueryMembers::values, projection_strings),
    codec::field("names", &NativeQueryMembers::names, projection_strings),
    codec::field("token", &NativeQueryMembers::token, projection_text),
    codec::field("invalidated_by", &NativeQueryMembers::invalidated_by, projection_strings),
    codec::field("role", &NativeQueryMembers::role, projection_text),
    codec::field("budget", &NativeQueryMembers::budget,
                 snapshot_budget::request_nested(kRenderBudget, snapshot_budget::missing_as("missing budget"))),
    codec::field("tool_results", &NativeQueryMembers::tool_results, projection_bool),
    codec::field("selection", &NativeQueryMembers::selection, projection_text),
    codec::field("count", &NativeQueryMembers::count, projection_count),
    codec::field("max_per_message", &NativeQueryMembers::max_per_message, projection_count),
    codec::field("mode", &NativeQueryMembers::mode, projection_text),
    codec::field("origin", &NativeQueryMembers::origin, projection_text),
    codec::field("thinking", &NativeQueryMembers::thinking, projection_bool),
    codec::field("window", &NativeQueryMembers::window,
                 snapshot_budget::request_read_required<SignalWindow, require_signal_window>));
struct NativeQuery : codec::FromTree<kNativeQuery> {
    using FromTree::FromTree;
    // The order asked for is "reverse" (none asked for, or one refused, is forward).
    bool reverse() const { return reached(&NativeQueryMembers::order).ok() && order == "reverse"; }
};

// ---- "capture", "hydrate" and "activity_probe" ----

// One anchor of a capture: its `session_id`, `event_uuid` and `tool_use_id` (when a text).
struct CaptureAnchor : codec::TreeRecord<Error> {
    std::string_view session_id;
    std::string_view event_uuid;
    std::optional<std::string_view> tool_use_id;
};
inline constexpr auto kCaptureAnchor = codec::record<CaptureAnchor>(
    "EventRef", snapshot_budget::kRequestFamily, codec::field("session_id", &CaptureAnchor::session_id, projection_text),
    codec::field("event_uuid", &CaptureAnchor::event_uuid, projection_text),
    codec::field("tool_use_id", &CaptureAnchor::tool_use_id, snapshot_budget::request_text_if_string));

// "capture": the anchors, each read, and how many turns before and after each and how many
// preview characters its window takes.
struct CaptureRequestMembers : codec::TreeRecord<Error> {
    std::vector<CaptureAnchor> anchors;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t preview_chars = 0;
};
inline constexpr auto kCaptureRequest = codec::record<CaptureRequestMembers>(
    "Capture", snapshot_budget::kRequestFamily,
    codec::field("anchors", &CaptureRequestMembers::anchors, snapshot_budget::request_each(kCaptureAnchor, require_array_member)),
    codec::field("before", &CaptureRequestMembers::before, projection_count),
    codec::field("after", &CaptureRequestMembers::after, projection_count),
    codec::field("preview_chars", &CaptureRequestMembers::preview_chars, projection_count));
using CaptureMembers = codec::FromTree<kCaptureRequest>;

// "hydrate": the window texts and the `render` budgets ("missing render" without them).
struct HydrateRequestMembers : codec::TreeRecord<Error> {
    std::span<const value::Value> windows_json;
    HydrationBudget render;
};
inline constexpr auto kHydrateRequest = codec::record<HydrateRequestMembers>(
    "Hydrate", snapshot_budget::kRequestFamily,
    codec::field("windows_json", &HydrateRequestMembers::windows_json, projection_array),
    codec::field("render", &HydrateRequestMembers::render,
                 snapshot_budget::request_nested(kHydrationBudget, snapshot_budget::missing_as("missing render"))));
struct HydrateMembers : codec::FromTree<kHydrateRequest> {
    using FromTree::FromTree;
    // The three parts' budgets, the first refusal in the order they are read.
    Result<RenderBudgets> budgets() const;
};

// The members an "activity_probe" reads besides its view: the tools that mean the session
// waits, the human-facing ones, and the registry generation the reply names.
struct ActivityProbeMembers : codec::TreeRecord<Error> {
    std::vector<std::string_view> waiting_tools;
    std::vector<std::string_view> human_facing_tools;
    std::string_view tool_registry_generation;
};
inline constexpr auto kActivityProbeRequest = codec::record<ActivityProbeMembers>(
    "ActivityProbe", snapshot_budget::kRequestFamily,
    codec::field("waiting_tools", &ActivityProbeMembers::waiting_tools, projection_strings),
    codec::field("human_facing_tools", &ActivityProbeMembers::human_facing_tools, projection_strings),
    codec::field("tool_registry_generation", &ActivityProbeMembers::tool_registry_generation, projection_text));
using ActivityProbeRequest = codec::FromTree<kActivityProbeRequest>;

// ---- The request ----

// The operations a projection serves.
enum class ProjectionOperationId : std::uint8_t { unsupported, query, capture, hydrate, activity_probe };

// What every projection request gives: the `operation` it names ("missing operation", or
// "operation must be a string"), its view, and the `query` object a "query" asks ("missing
// query" without one).
struct ProjectionMembers : codec::TreeRecord<Error> {
    std::string_view operation;
    ProjectionView view;
    const value::Value* query = nullptr;
};
inline constexpr auto kProjectionRequest = codec::record<ProjectionMembers>(
    "Mine/Capture/Hydrate/ActivityProbe/QueryRequest", snapshot_budget::kRequestFamily,
    codec::field("operation", &ProjectionMembers::operation, projection_text),
    codec::field("view", &ProjectionMembers::view, snapshot_budget::request_nested(kProjectionView)),
    codec::field("query", &ProjectionMembers::query, snapshot_budget::request_present(snapshot_budget::missing_as("missing query"))));

// A projection request as the dispatcher reads it where it enters: the operation it names
// (answered after the first liveness check), the view, and the members of the operation
// named (none for another). Implicit, so that a request handed to the dispatcher is read
// there.
struct ProjectionRequest : codec::FromTree<kProjectionRequest> {
    ProjectionRequest(const value::Value& document);  // NOLINT(google-explicit-constructor)
    // A document whose operation the caller has read and told apart already: the rest of it.
    ProjectionRequest(const value::Value& document, std::string_view name, ProjectionOperationId named);

    // The operation named (the caller's name, or the request's `operation` as checked), and
    // the operation the name stands for, told apart once here; `unsupported` for any other name.
    Result<std::string_view> operation_name;
    ProjectionOperationId id = ProjectionOperationId::unsupported;
    // "query": its `query` object read (its members all refused without one).
    std::optional<NativeQuery> question;
    std::optional<CaptureMembers> capture;
    std::optional<HydrateMembers> hydrate;
    std::optional<ActivityProbeRequest> probe;

private:
    void read_members(const value::Value& document);
};

}  // namespace rz::core::snapshot_projection
