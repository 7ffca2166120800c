// Reading a projection's members into their records once, each holding its value or the
// error its step answers with.
#include "core/snapshot/projection/requests.hpp"

#include <utility>

namespace rz::core::snapshot_projection {

namespace {

const value::Value kAbsent;

// A member that must be a boolean: "missing <name>", then "<name> must be boolean".
Result<bool> require_bool_member(const value::Value& v, std::string_view name) {
    const value::Value* member = RZ_TRY(require_member(v, name));
    if (!member->is_bool()) return Error::invalid_request(std::string(name) + " must be boolean");
    return member->as_bool();
}

bool given(const value::Value* object, std::string_view name) {
    return object != nullptr && object->find(name) != nullptr;
}

Result<std::span<const value::Value>> view_array(const value::Value* view, const Error& missing,
                                                 std::string_view name) {
    if (view == nullptr) return missing;
    return require_array_member(*view, name);
}

Result<bool> window_is_current_turn(const value::Value& query) {
    const value::Value* window = RZ_TRY(require_member(query, "window"));
    return window->is_string() && window->as_string() == "current_turn";
}

const value::Value* given_regex(const value::Value& query) {
    const value::Value* regex = query.find("input_regex");
    return regex != nullptr && !regex->is_null() ? regex : nullptr;
}

Result<RenderBudgets> read_hydration_budget(const value::Value& request) {
    const value::Value& render = *RZ_TRY(require_member(request, "render"));
    RenderBudgets out;
    out.before = RZ_TRY(read_render_budget(*RZ_TRY(require_member(render, "before"))));
    out.trigger = RZ_TRY(read_render_budget(*RZ_TRY(require_member(render, "trigger"))));
    out.after = RZ_TRY(read_render_budget(*RZ_TRY(require_member(render, "after"))));
    return out;
}

Result<NativeQuery> read_query(const value::Value& request) {
    return NativeQuery(*RZ_TRY(require_member(request, "query")));
}

}  // namespace

ViewSelector::ViewSelector(const value::Value& selector)
    : kind(require_string_member(selector, "kind")),
      count(require_count_member(selector, "count")),
      start(require_count_member(selector, "start")),
      stop(require_count_member(selector, "stop")),
      name(require_string_member(selector, "name")) {
    if (const value::Value* f = selector.find("file"); f != nullptr && f->is_string()) file = f->as_string();
}

ProjectionView::ProjectionView(const value::Value* view, Error missing)
    : attachments_given(given(view, "attachments")),
      selectors_given(given(view, "selectors")),
      attachments(view_array(view, missing, "attachments")),
      selectors(view_array(view, missing, "selectors")) {
    if (selectors) {
        selector_list.reserve(selectors->size());
        for (const value::Value& selector : *selectors) selector_list.emplace_back(selector);
    }
}

ProjectionView::ProjectionView(const value::Value& request)
    : ProjectionView(request.find("view"), Error::invalid_request("missing view")) {}

ProjectionView ProjectionView::of_selectors(const value::Value& selectors) {
    ProjectionView view(nullptr, Error::invalid_request(""));
    view.clear_attachments();
    view.selectors_given = true;
    if (selectors.is_array()) {
        view.selectors = selectors.as_array();
        view.selector_list.reserve(selectors.size());
        for (const value::Value& selector : selectors.as_array()) view.selector_list.emplace_back(selector);
    } else {
        view.selectors = Error::invalid_request("selectors must be an array");
    }
    return view;
}

void ProjectionView::clear_attachments() {
    attachments_given = true;
    attachments = std::span<const value::Value>();
}

void ProjectionView::clear_selectors() {
    selectors_given = true;
    selectors = std::span<const value::Value>();
    selector_list.clear();
}

Result<render::Budgets> read_render_budget(const value::Value& v) {
    const std::uint64_t turn_chars = RZ_TRY(require_count_member(v, "turn_chars"));
    const std::uint64_t tool_chars = RZ_TRY(require_count_member(v, "tool_chars"));
    return render::Budgets{turn_chars, tool_chars};
}

NativeQuery::NativeQuery(const value::Value& query)
    : kind(require_string_member(query, "kind")),
      subagents([&] {
          const value::Value* subagents = query.find("subagents");
          return subagents != nullptr && subagents->is_bool() && subagents->as_bool();
      }()),
      name(require_member(query, "name")),
      name_text(require_string_member(query, "name")),
      errors(require_string_member(query, "errors")),
      input_regex(given_regex(query)),
      regex_flags(require_count_member(input_regex ? *input_regex : kAbsent, "flags")),
      regex_pattern(require_string_member(input_regex ? *input_regex : kAbsent, "pattern")),
      regex_field(require_string_member(input_regex ? *input_regex : kAbsent, "field")),
      order(require_string_member(query, "order")),
      pattern(require_string_member(query, "pattern")),
      values(require_string_array_member(query, "values")),
      names(require_string_array_member(query, "names")),
      token(require_string_member(query, "token")),
      invalidated_by(require_string_array_member(query, "invalidated_by")),
      role(require_string_member(query, "role")),
      budget([&]() -> Result<render::Budgets> {
          return read_render_budget(*RZ_TRY(require_member(query, "budget")));
      }()),
      tool_results(require_bool_member(query, "tool_results")),
      selection(require_string_member(query, "selection")),
      count(require_count_member(query, "count")),
      max_per_message(require_count_member(query, "max_per_message")),
      mode(require_string_member(query, "mode")),
      origin(require_string_member(query, "origin")),
      thinking(require_bool_member(query, "thinking")),
      window_current_turn(window_is_current_turn(query)),
      window_count(require_count_member(query, "window")) {}

CaptureAnchor::CaptureAnchor(const value::Value& anchor)
    : session_id(require_string_member(anchor, "session_id")),
      event_uuid(require_string_member(anchor, "event_uuid")) {
    if (const value::Value* tool = anchor.find("tool_use_id"); tool != nullptr && tool->is_string())
        tool_use_id = tool->as_string();
}

CaptureMembers::CaptureMembers(const value::Value& request)
    : anchors(require_array_member(request, "anchors")),
      before(require_count_member(request, "before")),
      after(require_count_member(request, "after")),
      preview_chars(require_count_member(request, "preview_chars")) {
    read_anchors();
}

void CaptureMembers::read_anchors() {
    if (!anchors) return;
    anchor_list.reserve(anchors->size());
    for (const value::Value& anchor : *anchors) anchor_list.emplace_back(anchor);
}

HydrateMembers::HydrateMembers(const value::Value& request)
    : windows_json(require_array_member(request, "windows_json")), render(read_hydration_budget(request)) {}

ActivityProbeRequest::ActivityProbeRequest(const value::Value& request)
    : waiting_tools(require_string_array_member(request, "waiting_tools")),
      human_facing_tools(require_string_array_member(request, "human_facing_tools")),
      tool_registry_generation(require_string_member(request, "tool_registry_generation")) {}

ProjectionRequest::ProjectionRequest(const value::Value& document)
    : operation(require_string_member(document, "operation")), view(document) {
    if (!operation) return;
    static constexpr std::pair<std::string_view, ProjectionOperationId> kNames[] = {
        {"query", ProjectionOperationId::query},
        {"capture", ProjectionOperationId::capture},
        {"hydrate", ProjectionOperationId::hydrate},
        {"activity_probe", ProjectionOperationId::activity_probe},
    };
    for (const auto& [name, named] : kNames) {
        if (name == *operation) id = named;
    }
    read_members(document);
}

ProjectionRequest::ProjectionRequest(const value::Value& document, std::string_view name, ProjectionOperationId named)
    : operation(name), id(named), view(document) {
    read_members(document);
}

void ProjectionRequest::read_members(const value::Value& document) {
    switch (id) {
        case ProjectionOperationId::query: query.emplace(read_query(document)); break;
        case ProjectionOperationId::capture: capture.emplace(document); break;
        case ProjectionOperationId::hydrate: hydrate.emplace(document); break;
        case ProjectionOperationId::activity_probe: probe.emplace(document); break;
        case ProjectionOperationId::unsupported: break;
    }
}

}  // namespace rz::core::snapshot_projection
