// The Codex session summary: turn list, lifecycle, pending calls and last event time, each
// a pass over the items in line order.
#include "core/codex/summary.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace rz::core::codex {

namespace {

// Folds a rollout's items into a list of turns and derives from it the lifecycle, the calls
// without output and the latest timestamp. The order of the passes matters: codex_turns runs
// first, then the answered call ids and the line of the last turn end are collected, then the
// lifecycle is decided, and the pending-call pass reads that finished lifecycle. The intermediate
// views borrow text from the rollout, while the results hold their own strings.
const EventMsg* event_of(const RolloutItem& item) { return std::get_if<EventMsg>(&item.body); }
const ResponseItem* response_of(const RolloutItem& item) { return std::get_if<ResponseItem>(&item.body); }

template <class T>
const T* event_as(const RolloutItem& item) {
    const EventMsg* e = event_of(item);
    return e ? std::get_if<T>(&e->body) : nullptr;
}

// Borrowed views, valid only while the rollout they were taken from lives unchanged.
struct CallKey {
    std::string_view name;
    std::string_view call_id;
};

std::optional<CallKey> call_key(const ResponseItem& r) {
    if (auto* f = std::get_if<response::FunctionCall>(&r.body)) return CallKey{f->name, f->call_id};
    if (auto* c = std::get_if<response::CustomToolCall>(&r.body)) return CallKey{c->name, c->call_id};
    // A search call without an id gives no key, because nothing could match it to an output. The
    // item has no name to copy here, so a fixed one is used.
    if (auto* s = std::get_if<response::ToolSearchCall>(&r.body); s && s->call_id) {
        return CallKey{"tool_search", *s->call_id};
    }
    return std::nullopt;
}

// The state of the turn `turn_id` names, or of the last open turn without an id.
void set_turn_state(std::vector<CodexTurn>& turns, const OptText& turn_id, TurnState state, const OptText& reason) {
    CodexTurn* target = nullptr;
    // The first match is enough: codex_turns adds an id only when no entry has it yet, so ids are
    // unique in the list. Entries without an id may repeat.
    if (turn_id) {
        for (CodexTurn& t : turns) {
            if (t.turn_id == turn_id) {
                target = &t;
                break;
            }
        }
    } else {
        // Searching from the back closes the newest open turn, whether or not that turn has an id.
        // With A and B both open, a first end without an id closes B and a second closes A.
        for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
            if (it->state == TurnState::open) {
                target = &*it;
                break;
            }
        }
    }
    // An end that matches nothing still becomes a turn, so a rollout holding only a completion for
    // X yields one completed turn X.
    if (target == nullptr) {
        turns.push_back(CodexTurn{turn_id, state, std::nullopt});
        target = &turns.back();
    }
    target->state = state;
    // Clearing the reason for other states keeps a turn that was aborted and later completed from
    // carrying a stale reason.
    target->abort_reason = state == TurnState::aborted ? reason : std::nullopt;
}

const CodexTurn* turn_with_id(const std::vector<CodexTurn>& turns, const OptText& id) {
    // Two empty optionals compare equal, so without this test an item without an id would match a
    // turn without one.
    if (!id) return nullptr;
    for (const CodexTurn& t : turns) {
        if (t.turn_id == id) return &t;
    }
    return nullptr;
}

}  // namespace

std::string_view lifecycle_state_name(LifecycleState state) noexcept {
    switch (state) {
        case LifecycleState::uninitialized: return "uninitialized";
        case LifecycleState::no_instrumentation: return "no_instrumentation";
        case LifecycleState::open: return "open";
        case LifecycleState::completed: return "completed";
        case LifecycleState::aborted: return "aborted";
    }
    // Reached only by a value outside the enumerators.
    return "uninitialized";
}

std::vector<CodexTurn> codex_turns(std::span<const RolloutItem> items) {
    std::vector<CodexTurn> turns;
    for (const RolloutItem& item : items) {
        if (auto* s = event_as<event::TaskStarted>(item)) {
            CodexTurn* known = nullptr;
            // A start without an id skips the lookup and so adds a new turn each time.
            if (s->turn_id) {
                for (CodexTurn& t : turns) {
                    if (t.turn_id == s->turn_id) {
                        known = &t;
                        break;
                    }
                }
            }
            // A repeated start reopens the entry where it stands. After starts of A, B and A again
            // the list is A, B, and the summary still takes B as the last turn.
            if (known) {
                known->state = TurnState::open;
                known->abort_reason.reset();
            } else {
                turns.push_back(CodexTurn{s->turn_id, TurnState::open, std::nullopt});
            }
        } else if (auto* c = event_as<event::TaskComplete>(item)) {
            set_turn_state(turns, c->turn_id, TurnState::completed, std::nullopt);
        } else if (auto* a = event_as<event::TurnAborted>(item)) {
            set_turn_state(turns, a->turn_id, TurnState::aborted, a->reason);
        }
    }
    return turns;
}

CodexSessionInfo summarize_codex_session(const Rollout& rollout) {
    const std::span<const RolloutItem> items(rollout.items);
    CodexSessionInfo out;
    const std::vector<CodexTurn> turns = codex_turns(items);

    // Filled before the pending pass, so it does not matter where an output stands relative to its
    // call. The three output kinds share one set: the id alone decides.
    std::unordered_set<std::string_view> answered;
    for (const RolloutItem& item : items) {
        const ResponseItem* r = response_of(item);
        if (r == nullptr) continue;
        if (auto* o = std::get_if<response::FunctionCallOutput>(&r->body)) answered.insert(o->call_id);
        if (auto* o = std::get_if<response::CustomToolCallOutput>(&r->body)) answered.insert(o->call_id);
        if (auto* o = std::get_if<response::ToolSearchOutput>(&r->body); o && o->call_id) answered.insert(*o->call_id);
    }

    std::optional<std::uint64_t> last_end;
    for (const RolloutItem& item : items) {
        if (event_as<event::TaskComplete>(item) || event_as<event::TurnAborted>(item)) {
            // The maximum makes the result independent of item order; the 0 serves only the first
            // end found.
            last_end = std::max(last_end.value_or(0), item.line);
        }
    }
    auto after_end = [&](const RolloutItem& item) { return !last_end || item.line > *last_end; };

    // Lifecycle.
    CodexLifecycle& life = out.lifecycle;
    bool decided = false;
    // Activity after the last end that no known turn explains overrides the state of the last
    // turn.
    if (last_end) {
        bool started_after = false;
        bool unattributed = false;
        for (const RolloutItem& item : items) {
            if (item.line <= *last_end) continue;
            if (event_as<event::TaskStarted>(item)) started_after = true;
            if (event_as<event::UserMessage>(item)) unattributed = true;
            if (const ResponseItem* r = response_of(item)) {
                const auto* m = std::get_if<response::Message>(&r->body);
                const bool activity = (m && m->role == "user") || call_key(*r).has_value();
                // An item carrying the id of a listed turn is explained by that turn, even a
                // finished one; a missing or unknown id is not.
                if (activity && turn_with_id(turns, r->turn_id) == nullptr) unattributed = true;
            }
        }
        if (!started_after && unattributed) {
            life.state = LifecycleState::no_instrumentation;
            decided = true;
        }
    }
    if (!decided && !turns.empty()) {
        const CodexTurn& last = turns.back();
        life.turn_id = last.turn_id;
        switch (last.state) {
            case TurnState::open: life.state = LifecycleState::open; break;
            case TurnState::completed: life.state = LifecycleState::completed; break;
            case TurnState::aborted:
                life.state = LifecycleState::aborted;
                life.reason = last.abort_reason;
                break;
        }
        decided = true;
    }
    // Only an empty turn list gets here, since any start or end leaves a turn behind.
    if (!decided) {
        const bool any = std::any_of(items.begin(), items.end(), [](const RolloutItem& item) {
            return std::holds_alternative<ResponseItem>(item.body) || std::holds_alternative<EventMsg>(item.body) ||
                   std::holds_alternative<Compacted>(item.body);
        });
        life.state = any ? LifecycleState::no_instrumentation : LifecycleState::uninitialized;
    }

    // Start of the open turn.
    std::optional<std::uint64_t> open_start;
    if (life.state == LifecycleState::open) {
        for (const RolloutItem& item : items) {
            const auto* s = event_as<event::TaskStarted>(item);
            if (s == nullptr) continue;
            if (life.turn_id) {
                if (s->turn_id == life.turn_id && (!open_start || item.line < *open_start)) open_start = item.line;
            } else if (!s->turn_id && (!open_start || item.line > *open_start)) {
                open_start = item.line;
            }
        }
    }

    // Pending calls.
    for (const RolloutItem& item : items) {
        const ResponseItem* r = response_of(item);
        if (r == nullptr) continue;
        const std::optional<CallKey> key = call_key(*r);
        if (!key) continue;
        bool candidate = false;
        // A call with a known id follows its own turn, whatever the lifecycle says about the last
        // one. A call without an id is judged by line, and is not a candidate when the lifecycle
        // is completed, aborted or uninitialized.
        if (r->turn_id) {
            if (const CodexTurn* t = turn_with_id(turns, r->turn_id)) {
                candidate = t->state == TurnState::open;
            } else {
                candidate = life.state == LifecycleState::no_instrumentation && after_end(item);
            }
        } else if (life.state == LifecycleState::open) {
            candidate = open_start && item.line > *open_start;
        } else if (life.state == LifecycleState::no_instrumentation) {
            candidate = after_end(item);
        }
        if (candidate && !answered.contains(key->call_id)) {
            // The views are copied here because the result may outlive the rollout. Repeated calls
            // with one id are each listed.
            out.pending.push_back(PendingCall{std::string(key->name), std::string(key->call_id)});
        }
    }

    for (const RolloutItem& item : items) {
        if (!item.timestamp) continue;
        const std::int64_t s = item.timestamp->unix_seconds;
        // Keeps the largest time rather than the last one read; it stays empty when no item has a
        // timestamp.
        if (!out.last_event_epoch || s > *out.last_event_epoch) out.last_event_epoch = s;
    }
    return out;
}

CodexProbeSummary codex_summary_for_probe(const Rollout& rollout) {
    CodexSessionInfo info = summarize_codex_session(rollout);
    CodexProbeSummary out;
    out.last_event_epoch = info.last_event_epoch;
    // The list is moved out of info, so the two flags below must be computed from out.pending.
    out.pending = std::move(info.pending);
    out.has_pending = !out.pending.empty();
    out.waiting = std::any_of(out.pending.begin(), out.pending.end(),
                              [](const PendingCall& c) { return c.name == "wait_agent" || c.name == "wait"; });
    return out;
}

}  // namespace rz::core::codex
