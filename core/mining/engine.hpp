// The detector engine: runs the detectors a mining spec enables over one session's events
// and returns the mined samples in the engine's fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>

#include "core/mining/spec.hpp"
#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/support/result.hpp"

namespace rz::core::mining {

// The output bounds of bounded mining: every sample is checked against them before it is
// built, and the request's liveness before every event a detector visits.
struct MiningBudget {
    status::CancellationToken cancellation;
    std::uint64_t max_samples = 0;
    std::uint64_t max_output_bytes = 0;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
    std::uint64_t samples_emitted = 0;
    std::uint64_t output_bytes_used = 0;
    // The check that ended a run: the run's error is its message, and this keeps its kind.
    std::optional<status::Error> failure;
};

// Liveness first, then room for one more sample of `needed` bytes; advances nothing.
// "mining output budget exceeded" (output_limit) when there is none.
status::Result<support::Unit> check_mining_output_budget(const MiningBudget& budget,
                                                                        std::uint64_t needed);

// The budgeted size of one sample: six times the bytes it carries, plus a fixed overhead.
std::uint64_t mining_sample_estimate(std::uint64_t carried_bytes);

struct MiningInput {
    std::span<const model::TranscriptEvent* const> events;
    std::span<const std::string> texts;  // event_text of each event
    MiningBudget* budget = nullptr;      // present only in bounded mining
};

// The text a detector reads for an event: a user entry's plain content or its text blocks
// joined with one space; empty for every other entry.
std::string event_text(const model::TranscriptEvent& event);

struct DenialEvidence {
    std::string tool;
    std::optional<std::string> file_path;
};

struct OptionPick {
    std::string question;
    std::optional<std::string> header;
    bool multi_select = false;
    bool option_pick = false;
    std::vector<std::string> picked_labels;
    bool recommended_pick = false;
    std::optional<std::string> preview;
    std::optional<std::string> notes;
    bool operator==(const OptionPick&) const = default;
};

struct ReviewEvidence {
    std::string format;
    std::optional<std::string> file;
    std::optional<std::int64_t> line_start;
    std::optional<std::int64_t> line_end;
    std::string_view provenance;  // "typed", "torvane" or "surfaced"
};

using Evidence = std::variant<std::monostate, DenialEvidence, OptionPick, ReviewEvidence>;

// The sample kinds and the names of the detectors that find them.
inline constexpr std::string_view kKindTranscriptMessage = "transcript_message";
inline constexpr std::string_view kKindPlanReview = "plan_review";
inline constexpr std::string_view kKindInterruptRejection = "interrupt_rejection";
inline constexpr std::string_view kKindReviewComment = "review_comment";
inline constexpr std::string_view kKindQuestionAnswer = "question_answer";
inline constexpr std::string_view kDetectorTranscriptMessage = "transcript_message";
inline constexpr std::string_view kDetectorExitPlanRejection = "exit_plan_rejection";
inline constexpr std::string_view kDetectorPlanReentry = "plan_reentry";
inline constexpr std::string_view kDetectorDenial = "denial";
inline constexpr std::string_view kDetectorInterrupt = "interrupt";
inline constexpr std::string_view kDetectorReviewComment = "review_comment";
inline constexpr std::string_view kDetectorAskUserQuestion = "ask_user_question";
// How an answer of a question tool's result marks its preview and notes, and an answer
// without a pick.
inline constexpr std::string_view kAnswerPreviewSep = " selected preview:\n";
inline constexpr std::string_view kAnswerNotesSep = " notes: ";
inline constexpr std::string_view kNoOptionSelected = "(no option selected)";
// Signal levels of samples found by structure alone.
inline constexpr double kLevelNone = 0.0;
inline constexpr double kLevelLow = 0.25;

struct MinedSample {
    std::string_view kind;
    std::string_view detector;
    std::size_t event_index = 0;
    const model::EntryMeta* anchor = nullptr;  // session id, uuid, timestamp and version
    std::string text;
    std::optional<std::size_t> trigger_index;
    MiningSignal signal;
    std::optional<std::size_t> lower_bound;
    Evidence evidence;
};

// One finding of a Python-defined review format.
struct CallableFinding {
    std::string comment;
    std::optional<std::string> file;
    std::optional<std::int64_t> line_start;
    std::optional<std::int64_t> line_end;
};

// Takes one finding of a callable format: budget-checks it and emits its sample.
using FindingSink = std::function<support::Status<>(CallableFinding)>;

// The review formats written in Python, run by the binding layer. A format hands each
// finding to the sink as soon as it is read, so a bounded run stops at the first one that
// does not fit. A failure leaves the Python exception set and returns callable_failed_error(); a
// bound that stops the scan is recorded in the budget's `failure` instead.
class CallableFormats {
public:
    virtual ~CallableFormats() = default;
    virtual std::size_t size() const = 0;
    virtual const std::string& name(std::size_t index) const = 0;
    virtual support::Status<> scan(std::size_t index, std::string_view text, MiningBudget* budget,
                                   const FindingSink& sink) = 0;
};
// A callable format's failure: "review format callback failed" (value), with its code.
inline constexpr support::ErrorCode kCallableFailed{"callable_failed"};
inline support::Error callable_failed_error() {
    return support::Error{"review format callback failed", support::ErrorKind::value, &kCallableFailed};
}

// Errors: the callable formats' (kCallableFailed), the regex engine's limits, "line value out
// of i64 range", "invalid line {}: {}"; in bounded mining the budget's failures (which bound
// what a pattern matching at every position yields), recorded in its `failure`.
support::Result<std::vector<MinedSample>> run_detectors(const MiningInput& input, const MiningSpec& spec,
                                                        CallableFormats* callables);

}  // namespace rz::core::mining
