// Where a Codex session stands, worked out from its parsed rollout: the lifecycle of its
// latest turn, the tool calls still waiting for output, and the time of the latest line.
// Pure functions of the rollout; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codex/rollout.hpp"

namespace rz::core::codex {

enum class TurnState : std::uint8_t { open, completed, aborted };

struct CodexTurn {
    OptText turn_id;
    TurnState state = TurnState::open;
    OptText abort_reason;  // only for aborted
    bool operator==(const CodexTurn&) const = default;
};

// A tool call without output; Python reports `call_id` as `tool_use_id`.
struct PendingCall {
    std::string name;
    std::string call_id;
    bool operator==(const PendingCall&) const = default;
};

enum class LifecycleState : std::uint8_t { uninitialized, no_instrumentation, open, completed, aborted };
// "uninitialized", "no_instrumentation", "open", "completed", "aborted".
std::string_view lifecycle_state_name(LifecycleState state) noexcept;

struct CodexLifecycle {
    LifecycleState state = LifecycleState::uninitialized;
    OptText turn_id;  // open, completed, aborted
    OptText reason;   // aborted
    bool operator==(const CodexLifecycle&) const = default;
};

struct CodexSessionInfo {
    OptInt last_event_epoch;  // whole seconds since the Unix epoch
    std::vector<PendingCall> pending;
    CodexLifecycle lifecycle;
    bool operator==(const CodexSessionInfo&) const = default;
};

// The reduced form the session-activity probe uses.
struct CodexProbeSummary {
    OptInt last_event_epoch;
    std::vector<PendingCall> pending;
    bool waiting = false;  // a pending call named exactly "wait_agent" or "wait"
    bool has_pending = false;
    bool operator==(const CodexProbeSummary&) const = default;
};

// The turns of a rollout in order of first appearance.
std::vector<CodexTurn> codex_turns(std::span<const RolloutItem> items);

CodexSessionInfo summarize_codex_session(const Rollout& rollout);
CodexProbeSummary codex_summary_for_probe(const Rollout& rollout);

}  // namespace rz::core::codex
