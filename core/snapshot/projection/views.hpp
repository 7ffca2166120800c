// Views: the `view` member of a projection request narrows a leased snapshot's events to
// one window by its selectors, applied in order; a selector only ever narrows the window.
#pragma once

#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/projection/requests.hpp"

namespace rz::core::snapshot_projection {

// The window the view selects. The message-counting selectors charge the events they visit
// to the context; the tool selectors project the turns they search.
Result<Window> select_view_events(ProjectionContext& ctx, const ProjectionView& view);

}  // namespace rz::core::snapshot_projection
