// Reading a projection's members by their tables once, each holding its value or the
// refusal its step answers with.
#include "core/snapshot/projection/requests.hpp"

#include <utility>

namespace rz::core::snapshot_projection {

// Fills records from a request document through their tables and hands back a kept refusal when a
// step asks for the field. A ProjectionRequest checks its operation, turns the name into an id,
// and read_members then fills the one optional record that id calls for. The budget readers return
// the first refusal in their reading order. Values are views into the document, which has to
// outlive them.
Result<SignalWindow> require_signal_window(const value::Value& v, std::string_view name) {
    const value::Value* window = RZ_TRY(require_member(v, name));
    // Any other text falls through to the count reader, so "recent" is refused as a bad count.
    if (window->is_string() && window->as_string() == "current_turn") return SignalWindow{true, 0};
    return SignalWindow{false, RZ_TRY(require_count_member(v, name))};
}

ProjectionView ProjectionView::of_selectors(const value::Value& selectors) {
    ProjectionView view;
    view.selectors_given = &selectors;
    if (selectors.is_array()) {
        view.selectors.reserve(selectors.size());
        for (const value::Value& selector : selectors.as_array())
            codec::read_tree_into(selector, kViewSelector, view.selectors.emplace_back());
    } else {
        // The refusal is kept with the field and the view is still returned; the step that checks
        // selectors answers it.
        codec::refuse(kProjectionView, view, &ProjectionView::selectors, Error::invalid_request("selectors must be an array"));
    }
    return view;
}

void ProjectionView::clear_attachments() {
    codec::assign(kProjectionView, *this, &ProjectionView::attachments, std::span<const value::Value>());
}

void ProjectionView::clear_selectors() {
    codec::assign(kProjectionView, *this, &ProjectionView::selectors, std::vector<ViewSelector>());
}

Result<render::Budgets> render_budgets(const RenderBudgetMembers& budget) {
    const std::uint64_t turn_chars = RZ_TRY(codec::checked(kRenderBudget, budget, &RenderBudgetMembers::turn_chars));
    const std::uint64_t tool_chars = RZ_TRY(codec::checked(kRenderBudget, budget, &RenderBudgetMembers::tool_chars));
    return render::Budgets{turn_chars, tool_chars};
}

Result<RenderBudgets> HydrateMembers::budgets() const {
    RZ_TRY(reached(&HydrateRequestMembers::render));
    RenderBudgets out;
    // The order of this table is the order of refusals: with trigger and after both missing,
    // trigger is answered.
    const std::pair<RenderBudgetMembers HydrationBudget::*, render::Budgets RenderBudgets::*> parts[] = {
        {&HydrationBudget::before, &RenderBudgets::before},
        {&HydrationBudget::trigger, &RenderBudgets::trigger},
        {&HydrationBudget::after, &RenderBudgets::after},
    };
    for (const auto& [part, budgets] : parts) {
        // The part itself comes before its counts, so an absent part is not reported as a missing
        // turn_chars.
        RZ_TRY(codec::reached(kHydrationBudget, render, part));
        out.*budgets = RZ_TRY(render_budgets(render.*part));
    }
    return out;
}

ProjectionRequest::ProjectionRequest(const value::Value& document)
    : FromTree(document), operation_name(checked(&ProjectionMembers::operation)) {
    // Without a usable name the id stays unsupported and all four optional records stay empty;
    // operation_name holds the refusal.
    if (!operation_name) return;
    static constexpr std::pair<std::string_view, ProjectionOperationId> kNames[] = {
        {"query", ProjectionOperationId::query},
        {"capture", ProjectionOperationId::capture},
        {"hydrate", ProjectionOperationId::hydrate},
        {"activity_probe", ProjectionOperationId::activity_probe},
    };
    for (const auto& [name, named] : kNames) {
        if (name == *operation_name) id = named;
    }
    read_members(document);
}

// The name comes from the caller, so a refused or absent `operation` in the document does not stop
// the members from being read.
ProjectionRequest::ProjectionRequest(const value::Value& document, std::string_view name, ProjectionOperationId named)
    : FromTree(document), operation_name(name), id(named) {
    read_members(document);
}

void ProjectionRequest::read_members(const value::Value& document) {
    switch (id) {
        case ProjectionOperationId::query:
            // A question's members sit in the nested `query` object, while the other operations
            // read the document itself. The absent object keeps question engaged, so its members
            // answer with refusals.
            question.emplace(query != nullptr ? *query : snapshot_budget::request_absent_object());
            break;
        case ProjectionOperationId::capture: capture.emplace(document); break;
        case ProjectionOperationId::hydrate: hydrate.emplace(document); break;
        case ProjectionOperationId::activity_probe: probe.emplace(document); break;
        case ProjectionOperationId::unsupported: break;
    }
}

}  // namespace rz::core::snapshot_projection
