// The members a projection reads, each read once into its record where the request enters
// the projection. Every member holds its value or the error its reader gives (kind
// invalid_request, the member name in the message); the body answers that error at the
// step that needs the member, so that each check keeps its place in the order. Spans and
// texts point into the request document, which must outlive the record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/render/tool_text.hpp"
#include "core/snapshot/projection/projection.hpp"

namespace rz::core::snapshot_projection {

// One selector of a view: its `kind` and the members the kinds read (`count`; `start` and
// `stop`; `name`, and `file` when that is a text).
struct ViewSelector {
    explicit ViewSelector(const value::Value& selector);

    Result<std::string_view> kind;
    Result<std::uint64_t> count;
    Result<std::uint64_t> start;
    Result<std::uint64_t> stop;
    Result<std::string_view> name;
    std::optional<std::string_view> file;
};

// A request's `view` as the projection reads it: its `attachments` and `selectors` arrays
// ("missing view" for both without a view), each selector read. Implicit, so that a request
// handed to the view selection is read there.
struct ProjectionView {
    ProjectionView(const value::Value& request);  // NOLINT(google-explicit-constructor)
    // A view of no attachments and the given selectors.
    static ProjectionView of_selectors(const value::Value& selectors);

    // Whether the view is an object holding the member (whatever its value).
    bool attachments_given = false;
    bool selectors_given = false;
    Result<std::span<const value::Value>> attachments;
    Result<std::span<const value::Value>> selectors;
    // One record per selector when `selectors` is an array.
    std::vector<ViewSelector> selector_list;

    // Attachments and selectors as empty arrays.
    void clear_attachments();
    void clear_selectors();

private:
    ProjectionView(const value::Value* view, Error missing);
};

// The budget of one part of a rendering: `turn_chars` and `tool_chars` of an object, read
// in that order.
Result<render::Budgets> read_render_budget(const value::Value& v);

// The members of a "query" question (its `query` object), each read as the kinds that use
// it read it.
struct NativeQuery {
    NativeQuery(const value::Value& query);  // NOLINT(google-explicit-constructor)

    Result<std::string_view> kind;
    // `subagents` is true.
    bool subagents = false;
    // `name` as a member (any value) and as a text.
    Result<const value::Value*> name;
    Result<std::string_view> name_text;
    Result<std::string_view> errors;
    // `input_regex` when it is given and not null, with its `flags`, `pattern` and `field`.
    const value::Value* input_regex = nullptr;
    Result<std::uint64_t> regex_flags;
    Result<std::string_view> regex_pattern;
    Result<std::string_view> regex_field;
    Result<std::string_view> order;
    Result<std::string_view> pattern;
    Result<std::vector<std::string_view>> values;
    Result<std::vector<std::string_view>> names;
    Result<std::string_view> token;
    Result<std::vector<std::string_view>> invalidated_by;
    Result<std::string_view> role;
    // "render": the `budget` object's two counts, and `tool_results` ("tool_results must be
    // boolean" unless a boolean).
    Result<render::Budgets> budget;
    Result<bool> tool_results;
    // The text kinds.
    Result<std::string_view> selection;
    Result<std::uint64_t> count;
    Result<std::uint64_t> max_per_message;
    Result<std::string_view> mode;
    Result<std::string_view> origin;
    // "thinking must be boolean" unless a boolean.
    Result<bool> thinking;
    // Whether `window` is the text "current_turn"; else its count.
    Result<bool> window_current_turn;
    Result<std::uint64_t> window_count;

    bool reverse() const { return order.ok() && order.value() == "reverse"; }
};

// One anchor of a capture: its `session_id`, `event_uuid` and `tool_use_id` (when a text).
struct CaptureAnchor {
    explicit CaptureAnchor(const value::Value& anchor);

    Result<std::string_view> session_id;
    Result<std::string_view> event_uuid;
    std::optional<std::string_view> tool_use_id;
};

// "capture": the anchors, each read, and how many turns before and after each and how many
// preview characters its window takes.
struct CaptureMembers {
    explicit CaptureMembers(const value::Value& request);

    Result<std::span<const value::Value>> anchors;
    std::vector<CaptureAnchor> anchor_list;
    Result<std::uint64_t> before;
    Result<std::uint64_t> after;
    Result<std::uint64_t> preview_chars;

private:
    void read_anchors();
};

// The render budgets of a hydration's three parts.
struct RenderBudgets {
    render::Budgets before;
    render::Budgets trigger;
    render::Budgets after;
};

// "hydrate": the window texts and the `render` budgets (read `before`, `trigger`, `after`).
struct HydrateMembers {
    explicit HydrateMembers(const value::Value& request);

    Result<std::span<const value::Value>> windows_json;
    Result<RenderBudgets> render;
};

// The members an "activity_probe" reads besides its view: the tools that mean the session
// waits, the human-facing ones, and the registry generation the reply names.
struct ActivityProbeRequest {
    explicit ActivityProbeRequest(const value::Value& request);

    Result<std::vector<std::string_view>> waiting_tools;
    Result<std::vector<std::string_view>> human_facing_tools;
    Result<std::string_view> tool_registry_generation;
};

// The operations a projection serves.
enum class ProjectionOperationId : std::uint8_t { unsupported, query, capture, hydrate, activity_probe };

// A projection request as the dispatcher reads it where it enters: the operation it names
// ("missing operation", or "operation must be a string", answered after the first liveness
// check), the view, and the members of the operation named (none for another). Implicit,
// so that a request handed to the dispatcher is read there.
struct ProjectionRequest {
    ProjectionRequest(const value::Value& document);  // NOLINT(google-explicit-constructor)
    // A document whose operation the caller has read and told apart already: the rest of it.
    ProjectionRequest(const value::Value& document, std::string_view name, ProjectionOperationId named);

    Result<std::string_view> operation;
    // The operation the name stands for, told apart once here; `unsupported` for any other name.
    ProjectionOperationId id = ProjectionOperationId::unsupported;
    ProjectionView view;
    // "query": its `query` object read ("missing query" without one).
    std::optional<Result<NativeQuery>> query;
    std::optional<CaptureMembers> capture;
    std::optional<HydrateMembers> hydrate;
    std::optional<ActivityProbeRequest> probe;

private:
    void read_members(const value::Value& document);
};

}  // namespace rz::core::snapshot_projection
