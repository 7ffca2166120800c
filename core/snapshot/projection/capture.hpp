// Capture and hydration: context windows ("tc-transcript.context/2" texts) written around
// anchor events of a view, and such texts turned back into rendered turns of the snapshot
// they name. Both page over their inputs with the record cursor.
#pragma once

#include <string_view>

#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/projection/requests.hpp"

namespace rz::core::snapshot_projection {

inline constexpr std::uint64_t kCaptureWindowBound = 1'048'576;

// {"kind": "captured", "windows_json": [...]}, one window per anchor of the page.
ReplyResult capture_windows(ProjectionContext& ctx, const ProjectionView& view, const CaptureMembers& request,
                            std::uint64_t cursor, std::string_view session_id);

// {"kind": "hydrated", "windows": [{input_index, availability, rendered}, ...]}.
ReplyResult hydrate_windows(ProjectionContext& ctx, const HydrateMembers& request, std::uint64_t cursor,
                            std::string_view session_id);

}  // namespace rz::core::snapshot_projection
