// Native queries: one question about the view window of a leased snapshot (counts, tool
// use, edited files, records of events, turns and calls, texts), answered by a scalar, a
// page of records or texts. The call questions reuse the session-query selections over
// the window's view turns.
#pragma once

#include <deque>

#include "core/activity/turns.hpp"
#include "core/query/selection.hpp"
#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/projection/requests.hpp"
#include "core/support/regex.hpp"

namespace rz::core::snapshot_projection {

// Activity turns rebuilt from the view turns of a selection, for the session-query
// selections and the context windows: the events in place when they lie side by side in
// one chunk, else copied with the calls' event identities moved to the copies; the calls
// copied.
class QueryTurns {
public:
    explicit QueryTurns(const TurnSelection& selection);
    QueryTurns(const QueryTurns&) = delete;
    QueryTurns& operator=(const QueryTurns&) = delete;

    const query::TurnSelection& selection() const { return selection_; }
    // The rebuilt turns, in selection order.
    const std::deque<activity::ActivityTurn>& turns() const { return turns_; }

private:
    std::deque<std::vector<model::TranscriptEvent>> copies_;
    std::deque<activity::ActivityTurn> turns_;
    query::TurnSelection selection_;
};

// The body of the projection operation "query" over the snapshot of the session
// `session_id`, which every tool-use ref of its pages names.
ReplyResult run_native_query(ProjectionContext& ctx, const ProjectionRequest& request, std::uint64_t cursor,
                             std::string_view session_id);

// The Python `re` flag bits a caller pattern may carry: 2 ignore case, 8 multi-line, 16
// dot matches newline, 64 verbose, 32 (Unicode) accepted without effect. Any other bit:
// "unsupported regular expression flags" (invalid_request).
Result<support::RegexOptions> regex_options_of_flags(std::uint64_t flags);

// A caller's pattern compiled with the given options and a time limit that ends each match
// by the request's deadline; the engine's text (invalid_request) when it does not compile.
Result<support::Regex> compile_caller_regex(std::string_view pattern, support::RegexOptions options,
                                                    std::uint64_t deadline_unix_ms);

// Whether the expression matches the text. A match the engine gives up on is the request's
// deadline when that has passed, else "regex match limit exceeded" (invalid_request).
Result<bool> caller_regex_matches(const support::Regex& regex, std::string_view text,
                                          const ProjectionContext& ctx);

}  // namespace rz::core::snapshot_projection
