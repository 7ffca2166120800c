// Text answers of projections: a text is a list of parts whose concatenation it is, so
// that pieces of messages are measured without being copied. The JSON cost of a text
// bounds every text reply: a single text, a page of texts, the rendered view turns.
#pragma once

#include <string_view>
#include <vector>

#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/projection/requests.hpp"

namespace rz::core::snapshot_projection {

using TextParts = std::vector<std::string_view>;

// The payload bytes of a scalar text reply and of a strings page without their texts.
inline constexpr std::uint64_t kScalarTextOverhead = 26;
inline constexpr std::uint64_t kStringsPageOverhead = 30;
inline constexpr std::uint64_t kRenderReserve = 64;

Error projection_text_budget_error();

// The bytes of the concatenation as a JSON string, quotes included; "projection text
// exceeds output budget" (output_limit) when that passes `budget`.
Result<std::uint64_t> projection_text_cost(const TextParts& parts, std::uint64_t budget);

std::string concat(const TextParts& parts);

ReplyResult text_scalar_reply(const TextParts& parts, const snapshot_budget::Limits& limits);

// One page of texts from `cursor` on: {"kind": "strings", "values": [...]}.
ReplyResult strings_page(const std::vector<TextParts>& texts, std::uint64_t cursor, const snapshot_budget::Limits& limits,
                         const status::CancellationToken& token);

// The newest part of the window that fits (max_output_bytes - 64) / 16 bytes of the
// events' JSON, rendered turn by turn, after a marker counting the events left out.
ReplyResult render_view_turns(ProjectionContext& ctx, Window w, const NativeQuery& query);

}  // namespace rz::core::snapshot_projection
