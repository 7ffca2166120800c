// Context windows: the neighbourhood of one anchor event told turn by turn (a few turns
// before the anchor's turn, that turn as the trigger, a few after), each turn reduced to
// its role, event references, a short text, its tool digests and its previews.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/context/elements.hpp"
#include "core/render/tool_text.hpp"
#include "core/support/result.hpp"

namespace rz::core::context {

struct ContextRef {
    std::string session_id;
    std::string event_uuid;
    std::optional<std::string> tool_use_id;
    bool operator==(const ContextRef&) const = default;
};

enum class ContextRole : std::uint8_t { user, assistant };
enum class ContextFidelity : std::uint8_t { full, summary };

using TurnPreview = PreviewPart;
using TextPreview = TextPart;
using ToolCallPreview = ToolCallPart;
using AskUserQuestionPreview = AskUserQuestionPart;
using PreviewQuestion = model::Question;

struct ContextTurn {
    ContextRole role = ContextRole::assistant;
    std::vector<ContextRef> refs;
    std::string preview;
    std::vector<std::string> tool_digests;
    std::optional<std::vector<TurnPreview>> previews;  // absent only on turns read without them
    bool operator==(const ContextTurn&) const = default;
};

inline constexpr std::string_view kContextSchema = "tc-transcript.context/2";
inline constexpr std::string_view kPreviewSchema = "tc-transcript.preview/1";

struct ContextWindow {
    ContextRef anchor;
    std::vector<ContextTurn> before;  // oldest first
    std::optional<ContextTurn> trigger;
    std::vector<ContextTurn> after;  // oldest first
    ContextFidelity fidelity = ContextFidelity::full;
    std::int64_t preview_chars = 0;  // as the caller gave it
    bool has_preview_schema = true;
    bool operator==(const ContextWindow&) const = default;
};

// The turn's context; fails when a tool input has no canonical form (so no digest).
support::Result<ContextTurn> build_context_turn(const activity::ActivityTurn& turn, const render::Budgets& budget);

// The window of the anchor among the lifted turns of the session named `session_id`:
// the first event whose uuid is the anchor's; "anchor {} not found in session {}".
support::Result<ContextWindow> find_anchor(const activity::ActivityLift& lift, std::string_view session_id,
                                           const ContextRef& anchor, std::uint64_t before, std::uint64_t after,
                                           std::int64_t preview_chars);

// The document of each anchor's window in anchor order; the first failing anchor fails
// the whole capture. Turns are lifted once per session id named by the anchors.
support::Result<std::vector<std::string>> capture_context_windows(activity::Events events,
                                                                  std::span<const ContextRef> anchors,
                                                                  std::uint64_t before, std::uint64_t after,
                                                                  std::int64_t preview_chars);

// The non-empty turn previews cut to `turn_chars`, oldest first, joined with blank lines;
// a summary window begins with a note that its transcript was unavailable.
std::string render_context_preview(const ContextWindow& window, std::uint64_t turn_chars);

}  // namespace rz::core::context
