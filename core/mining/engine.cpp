// The detectors over one session's events, each a pass of one engine that checks the
// request's liveness before every event and the output budget before every sample.
#include "core/mining/engine.hpp"

#include <unordered_map>
#include <unordered_set>

#include "core/model/entry_text.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/support/unicode.hpp"
#include "core/toolcall/names.hpp"
#include "core/value/value.hpp"
#include "core/value/helpers.hpp"
#include "core/value/size_estimate.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::mining {

namespace {

using model::AssistantEntry;
using model::ContentBlock;
using model::ModeEntry;
using model::ToolResultBlock;
using model::ToolUseBlock;
using model::UserEntry;
using support::Error;
using value::Kind;
using value::Value;

// Null means the event has no block list at all, as for a user entry holding plain text; an entry
// with an empty list gives a non-null pointer.
const std::vector<ContentBlock>* block_list(const model::TranscriptEvent& event) {
    if (const auto* user = std::get_if<UserEntry>(&event)) return std::get_if<std::vector<ContentBlock>>(&user->content);
    if (const auto* assistant = std::get_if<AssistantEntry>(&event)) return &assistant->blocks;
    return nullptr;
}

// Narrower than block_list: assistant events give null here, since the detectors look for tool
// results in user events alone.
const std::vector<ContentBlock>* user_blocks(const model::TranscriptEvent& event) {
    const auto* user = std::get_if<UserEntry>(&event);
    return user ? std::get_if<std::vector<ContentBlock>>(&user->content) : nullptr;
}

bool is_blank(std::string_view text) { return support::trim_start(text).empty(); }

// The starting signal of the detectors that use the calibrated stages: one reason naming why the
// text was found, and a middle level of 0.5 for evaluate_stages to work from.
MiningSignal calibrated_start(std::string reason) { return MiningSignal{{std::move(reason)}, 0.5, true}; }

// Runs the selected detectors over one session and gathers their samples in `out_`. It borrows the
// input, the spec and the callables, and its index holds views into the events, so all of them
// must outlive it. An engine serves a single run, because run() moves the samples out.
class Engine {
public:
    Engine(const MiningInput& input, const MiningSpec& spec, CallableFormats* callables)
        : in_(input), spec_(spec), callables_(callables) {
        // The index is complete before any detector starts, so a tool result finds its call
        // wherever the call stands in the session. When an id repeats, the last call wins.
        for (const model::TranscriptEvent* event : in_.events) {
            if (const auto* blocks = block_list(*event)) {
                for (const ContentBlock& block : *blocks)
                    if (const auto* use = std::get_if<ToolUseBlock>(&block)) index_.insert_or_assign(use->id, use);
            }
        }
        // follow_up needs one pattern for structural messages. The first NoiseIfStructural stage
        // of the user-message stages supplies it, and the interrupt pattern serves when there is
        // none.
        structural_ = &agent_texts::interrupt_regex();
        for (const ConfidenceStage& stage : spec_.user_message) {
            if (const auto* noise = std::get_if<NoiseIfStructural>(&stage)) {
                structural_ = &noise->groups;
                break;
            }
        }
    }

    // Detectors run in this fixed order, so samples come out grouped by detector and not in
    // session order. The first error ends the run, and samples collected before it are not
    // returned.
    support::Result<std::vector<MinedSample>> run() {
        if (spec_.detectors.empty()) return std::move(out_);
        auto on = [&](std::string_view name) { return spec_.detectors.contains(name); };
        if (on(kDetectorTranscriptMessage)) RZ_TRY(transcript_message());
        if (on(kDetectorExitPlanRejection)) RZ_TRY(exit_plan_rejection());
        if (on(kDetectorPlanReentry)) RZ_TRY(plan_reentry());
        if (on(kDetectorDenial)) RZ_TRY(denial());
        if (on(kDetectorInterrupt)) RZ_TRY(interrupt());
        if (on(kDetectorReviewComment)) RZ_TRY(review_comment());
        if (on(kDetectorAskUserQuestion)) RZ_TRY(ask_user_question());
        return std::move(out_);
    }

private:
    const MiningInput& in_;
    const MiningSpec& spec_;
    CallableFormats* callables_;
    std::unordered_map<std::string_view, const ToolUseBlock*> index_;
    const support::Regex* structural_ = nullptr;
    std::vector<MinedSample> out_;

    std::size_t size() const { return in_.events.size(); }
    const model::TranscriptEvent& event(std::size_t i) const { return *in_.events[i]; }
    bool is_user(std::size_t i) const { return std::holds_alternative<UserEntry>(event(i)); }

    // Null means no call with this id was indexed; each detector decides for itself whether such a
    // result still counts.
    const ToolUseBlock* tool_use(std::string_view id) const {
        auto it = index_.find(id);
        return it == index_.end() ? nullptr : it->second;
    }

    // Records a bound that ended the run; the run's error carries its message.
    Error stop(status::Error failure) {
        // The message is copied before `failure` is moved into the budget. The budget pointer is
        // not tested here: the callers, live() and room_for(), return early when there is no
        // budget.
        Error error = Error::value(failure.message);
        in_.budget->failure = std::move(failure);
        return error;
    }

    // Bounded mining checks the request's liveness before every event a detector visits.
    support::Status<> live() {
        // Without a budget the run is unbounded, and neither cancellation nor a deadline is looked
        // at.
        if (in_.budget == nullptr) return support::ok_status();
        auto alive = status::check_request_live(in_.budget->cancellation, in_.budget->deadline_unix_ms);
        if (!alive) return stop(std::move(alive).error());
        return support::ok_status();
    }

    // Asks whether an estimate would fit but reserves nothing. Scanners call it before copying
    // text out of large input, and emit() calls it again with the sample's own estimate before
    // advancing the counters.
    support::Status<> room_for(std::uint64_t needed) {
        if (in_.budget == nullptr) return support::ok_status();
        auto fits = check_mining_output_budget(*in_.budget, needed);
        if (!fits) return stop(std::move(fits).error());
        return support::ok_status();
    }

    // Every tool result of a user event's block list, in event and block order.
    template <class F>
    support::Status<> for_each_user_result(F&& visit) {
        // Liveness is checked once per event, not per block. An error from the visitor stops the
        // walk and is passed on, which is how a refused sample ends the detector.
        for (std::size_t i = 0; i < size(); ++i) {
            RZ_TRY(live());
            const auto* blocks = user_blocks(event(i));
            if (!blocks) continue;
            for (const ContentBlock& block : *blocks)
                if (const auto* result = std::get_if<ToolResultBlock>(&block)) RZ_TRY(visit(i, *result));
        }
        return support::ok_status();
    }

    // Finds the nearest assistant event strictly before `a`. With an assistant at 0 and users at 1
    // and 2, both users get 0, while position 0 itself gets none. Counting with j - 1 lets the
    // unsigned index reach 0 without wrapping.
    std::optional<std::size_t> trigger_of(std::size_t a) const {
        for (std::size_t j = a; j > 0; --j)
            if (std::holds_alternative<AssistantEntry>(event(j - 1))) return j - 1;
        return std::nullopt;
    }

    // Emits one sample after its estimate passed the budget, which it then advances. The
    // estimate counts the signal's reasons, the text, the anchor's ids and version, the
    // detector's own extra bytes and its constant.
    support::Status<> emit(std::string_view kind, std::string_view detector, std::size_t anchor, std::string text,
                           MiningSignal signal, std::uint64_t constant, std::uint64_t extra,
                           std::optional<std::size_t> lower_bound = std::nullopt, Evidence evidence = {}) {
        if (in_.budget != nullptr) {
            // The dereference relies on the anchor being an event that carries metadata; every
            // detector here anchors its samples at a user event.
            const model::EntryMeta& meta = *model::meta_of(event(anchor));
            std::uint64_t carried = support::saturating_add(constant, extra);
            for (const std::string& reason : signal.reasons) carried = support::saturating_add(carried, reason.size());
            carried = support::saturating_add(carried, text.size());
            carried = support::saturating_add(carried, meta.session_id.size());
            carried = support::saturating_add(carried, meta.uuid.size());
            carried = support::saturating_add(carried, meta.version ? meta.version->size() : 0);
            // With a constant of 36, no reasons, a 100-byte text, two 36-byte ids and no version,
            // 208 bytes are carried and the estimate is 6 * 208 + 4096 = 5344.
            const std::uint64_t estimate = mining_sample_estimate(carried);
            RZ_TRY(room_for(estimate));
            // The counters move only after the check has passed, so a refused sample uses up no
            // budget.
            in_.budget->samples_emitted += 1;
            in_.budget->output_bytes_used = support::saturating_add(in_.budget->output_bytes_used, estimate);
        }
        MinedSample s;
        s.kind = kind;
        s.detector = detector;
        s.event_index = anchor;
        s.anchor = model::meta_of(event(anchor));
        s.text = std::move(text);
        s.trigger_index = trigger_of(anchor);
        s.signal = std::move(signal);
        s.lower_bound = lower_bound;
        s.evidence = std::move(evidence);
        out_.push_back(std::move(s));
        return support::ok_status();
    }

    support::Status<> transcript_message() {
        for (std::size_t i = 0; i < size(); ++i) {
            RZ_TRY(live());
            if (!is_user(i)) continue;
            // `texts` runs parallel to `events`: the same index gives an event and its text.
            const std::string& t = in_.texts[i];
            if (is_blank(t) || agent_texts::is_bare_interrupt(t)) continue;
            auto trigger = trigger_of(i);
            // Unlike the calibrated detectors, this one starts with no reasons at kLevelNone, so
            // whatever the signal gains comes from the stages. The stages also receive the
            // message's position and that of its trigger.
            MiningSignal signal = evaluate_stages(spec_.user_message, t, MiningSignal{{}, kLevelNone, true},
                                                  Proximity{i, trigger ? std::optional<std::uint64_t>(*trigger)
                                                                       : std::nullopt});
            RZ_TRY(emit(kKindTranscriptMessage, kDetectorTranscriptMessage, i, t, std::move(signal), 36, 0));
        }
        return support::ok_status();
    }

    support::Status<> exit_plan_rejection() {
        // With no tool calls indexed, the lookup below could not succeed, so the walk is skipped.
        if (index_.empty()) return support::ok_status();
        return for_each_user_result([&](std::size_t i, const ToolResultBlock& result) -> support::Status<> {
            if (result.denial_kind != agent_texts::kDenialKindUserRejected) return support::ok_status();
            const ToolUseBlock* use = tool_use(result.tool_use_id);
            // The call must be known, because its name decides whether the rejected tool was a
            // plan tool.
            if (!use || !toolcall::tool_name_in_set(use->name, spec_.plan_tools)) return support::ok_status();
            auto said = agent_texts::extract_user_said(result.content);
            // An absent text ends the matter here: unlike denial(), this detector does not look
            // for a later message instead.
            if (!said) return support::ok_status();
            // The signal is computed while `said` still holds its text; the next statement moves
            // it away.
            MiningSignal signal = evaluate_stages(spec_.calibrated, *said, calibrated_start("embedded_text"), {});
            return emit(kKindPlanReview, kDetectorExitPlanRejection, i, std::move(*said), std::move(signal), 30, 0);
        });
    }

    bool holds_edit(std::size_t v) const {
        const model::TranscriptEvent& e = event(v);
        const std::vector<ContentBlock>* blocks = block_list(e);
        if (!blocks) return false;
        for (const ContentBlock& block : *blocks) {
            const auto* use = std::get_if<ToolUseBlock>(&block);
            if (use && toolcall::tool_name_in_set(use->name, spec_.edit_tools)) return true;
        }
        return false;
    }

    // Starts from each switch into plan mode, takes the next user message with text, and looks
    // back from that message for an edit. The message becomes a sample when an edit lies within
    // the lookback window.
    support::Status<> plan_reentry() {
        // Several plan switches can lead to the same next message; its uuid is remembered so that
        // it is emitted once.
        std::unordered_set<std::string_view> seen;
        const std::uint64_t lookback = spec_.reentry_lookback;
        for (std::size_t m = 0; m < size(); ++m) {
            RZ_TRY(live());
            const auto* mode = std::get_if<ModeEntry>(&event(m));
            if (!mode || mode->value != "plan") continue;
            std::optional<std::size_t> u;
            for (std::size_t j = m; j < size(); ++j) {
                if (is_user(j) && !is_blank(in_.texts[j])) {
                    u = j;
                    break;
                }
            }
            // No later user message has text, so this switch has nothing to report.
            if (!u) continue;
            const std::string_view uuid = model::meta_of(event(*u))->uuid;
            if (seen.contains(uuid)) continue;
            if (agent_texts::is_bare_interrupt(in_.texts[*u])) continue;
            // The window is clamped at the start of the session. With a lookback of 5, message 20
            // searches events 19 down to 15; with a lookback of 10, message 3 searches 2 down to
            // 0.
            const std::size_t lo = *u - static_cast<std::size_t>(std::min<std::uint64_t>(lookback, *u));
            // The message comes after the mode event and so is never at position 0; the window is
            // therefore empty just when the lookback is 0.
            if (lo == *u) continue;
            std::optional<std::size_t> edit;
            // Searching backwards finds the edit nearest to the message. The window hangs from the
            // message and not from the switch, so an edit made between the two counts as well.
            for (std::size_t v = *u; v > lo; --v) {
                if (holds_edit(v - 1)) {
                    edit = v - 1;
                    break;
                }
            }
            if (!edit) continue;
            seen.insert(uuid);
            MiningSignal signal =
                evaluate_stages(spec_.calibrated, in_.texts[*u], calibrated_start("reentry_after_edit"), {});
            // The edit's position travels as the sample's lower bound, while the anchor is the
            // user message.
            RZ_TRY(emit(kKindPlanReview, kDetectorPlanReentry, *u, in_.texts[*u], std::move(signal), 23, 0, edit));
        }
        return support::ok_status();
    }

    struct Reply {
        std::string text;
        MiningSignal signal;
    };

    // Finds the user message that best explains a rejection or interruption at `a`. The first pass
    // wants a message that is not structural; the second settles for the first usable one at a
    // weaker level. With a structural message at 5 and "use tabs" at 7, the result is 7 as
    // "bare_marker"; with 5 alone, it is 5 as "structural_only".
    std::optional<Reply> follow_up(std::size_t a) const {
        auto candidate = [&](std::size_t j) {
            return is_user(j) && !is_blank(in_.texts[j]) && !agent_texts::is_bare_interrupt(in_.texts[j]);
        };
        for (std::size_t j = a + 1; j < size(); ++j) {
            if (!candidate(j)) continue;
            auto structural = structural_->is_match(in_.texts[j]);
            // A match that fails, for instance by reaching an engine limit, does not count as
            // structural, so the message is kept.
            if (structural.ok() && structural.value()) continue;
            return Reply{in_.texts[j], MiningSignal{{"bare_marker"}, kLevelLow, true}};
        }
        for (std::size_t j = a + 1; j < size(); ++j) {
            if (candidate(j)) return Reply{in_.texts[j], MiningSignal{{"structural_only"}, kLevelNone, true}};
        }
        return std::nullopt;
    }

    // Reports each tool result the user rejected. Text embedded in the result is preferred;
    // without it, the next suitable user message stands in, and if there is none the rejection is
    // dropped.
    support::Status<> denial() {
        return for_each_user_result([&](std::size_t i, const ToolResultBlock& result) -> support::Status<> {
            if (result.denial_kind != agent_texts::kDenialKindUserRejected) return support::ok_status();
            const ToolUseBlock* use = tool_use(result.tool_use_id);
            // Exclusion needs the tool's name, so a result whose call is unknown is not excluded
            // and yields a sample without evidence.
            if (use && toolcall::tool_name_in_set(use->name, spec_.denial_excluded_tools)) return support::ok_status();
            std::string text;
            MiningSignal signal;
            auto said = agent_texts::extract_user_said(result.content);
            // An empty embedded text is treated like a missing one and sends the search on to
            // later messages.
            if (said && !said->empty()) {
                signal = evaluate_stages(spec_.calibrated, *said, calibrated_start("embedded_text"), {});
                text = std::move(*said);
            } else {
                auto reply = follow_up(i);
                if (!reply) return support::ok_status();
                text = std::move(reply->text);
                signal = std::move(reply->signal);
            }
            Evidence evidence;
            std::uint64_t extra = 0;
            if (use) {
                // The evidence stores the tool name and file path, so their bytes are counted
                // towards the sample's estimate.
                extra = support::saturating_add(use->name.size(), use->file_path ? use->file_path->size() : 0);
                evidence = DenialEvidence{use->name, use->file_path};
            }
            return emit(kKindInterruptRejection, kDetectorDenial, i, std::move(text), std::move(signal), 25, extra,
                        std::nullopt, std::move(evidence));
        });
    }

    // Works from the marker in the result's text, not from `denial_kind`, and needs no matching
    // tool call. An event that denial() has already reported can therefore be reported again under
    // this detector.
    support::Status<> interrupt() {
        for (std::size_t i = 0; i < size(); ++i) {
            RZ_TRY(live());
            const auto* blocks = user_blocks(event(i));
            if (!blocks || blocks->empty()) continue;
            // One marked result is enough: an event with several gives a single sample, since all
            // of them would lead to the same follow-up message.
            bool marked = false;
            for (const ContentBlock& block : *blocks) {
                const auto* result = std::get_if<ToolResultBlock>(&block);
                if (result && agent_texts::find_interrupt_marker(result->content)) {
                    marked = true;
                    break;
                }
            }
            if (!marked) continue;
            auto reply = follow_up(i);
            if (!reply) continue;
            RZ_TRY(emit(kKindInterruptRejection, kDetectorInterrupt, i, std::move(reply->text), std::move(reply->signal),
                        28, 0));
        }
        return support::ok_status();
    }

    // ---- review comments ----

    struct Source {
        // The views point into the event's text or a tool result's content and are used only while
        // that source is being scanned.
        std::string_view text;
        std::string_view provenance;
        std::size_t anchor;
        bool typed;
    };

    // The common exit of the regex, callable and structured scanners: each finding is graded,
    // priced and emitted here, so all three give samples of the same form.
    support::Status<> emit_finding(const Source& source, const std::string& format, std::string comment,
                                   std::optional<std::string> file, std::optional<std::int64_t> line_start,
                                   std::optional<std::int64_t> line_end) {
        MiningSignal signal = evaluate_stages(spec_.calibrated, comment, calibrated_start("format_match"), {});
        // On success emit() appends exactly one sample, so this is its position. An index is used
        // because push_back may move the vector's elements.
        const std::size_t before = out_.size();
        // The file's size must be read before `file` is moved into the evidence below.
        std::uint64_t extra = support::saturating_add(format.size(), file ? file->size() : 0);
        extra = support::saturating_add(extra, source.provenance.size());
        RZ_TRY(emit(kKindReviewComment, kDetectorReviewComment, source.anchor, std::move(comment), std::move(signal), 28,
                    extra, std::nullopt, ReviewEvidence{format, std::move(file), line_start, line_end, source.provenance}));
        if (!source.typed) out_[before].trigger_index.reset();  // tool-result sources have no trigger
        return support::ok_status();
    }

    // None covers two cases: the format names no such group, or the group took no part in this
    // match.
    static std::optional<std::string_view> group_text(const support::RegexCaptures& caps, std::string_view text,
                                                      std::optional<std::uint64_t> group) {
        if (!group) return std::nullopt;
        auto span = caps.group(static_cast<std::size_t>(*group));
        if (!span) return std::nullopt;
        return span->in(text);
    }

    static std::optional<std::int64_t> capture_line_number(const support::RegexCaptures& caps, std::string_view text,
                                                           std::optional<std::uint64_t> group) {
        auto g = group_text(caps, text, group);
        if (!g) return std::nullopt;
        // Text that does not parse as a number leaves the line unset and the finding is still
        // emitted, whereas read_lines can fail the run over a bad line.
        return support::parse_i64(support::trim(*g));
    }

    support::Status<> scan_regex(const Source& source, const RegexFormat& f) {
        support::RegexMatches matches(f.regex, source.text);
        support::RegexCaptures caps;
        // A matching error ends the whole run instead of passing for the end of the matches, so
        // findings are not silently lost.
        while (RZ_TRY(matches.next(caps))) {
            if (in_.budget != nullptr) {
                // Priced before anything is copied, and on the high side: untrimmed groups, and a
                // separator for every comment group. Groups of 5 and 7 bytes with a 1-byte
                // separator count as 14, although the joined comment has at most 13. The exact
                // text is priced again in emit().
                std::uint64_t carried = f.name.size();
                for (std::uint64_t n : f.comment_groups) {
                    if (auto g = group_text(caps, source.text, n)) carried = support::saturating_add(carried, g->size());
                    carried = support::saturating_add(carried, f.join.size());
                }
                if (auto g = group_text(caps, source.text, f.file_group))
                    carried = support::saturating_add(carried, g->size());
                RZ_TRY(room_for(mining_sample_estimate(carried)));
            }
            std::optional<std::string> file;
            if (auto g = group_text(caps, source.text, f.file_group)) file = std::string(*g);
            auto line_start = capture_line_number(caps, source.text, f.line_start_group);
            auto line_end = capture_line_number(caps, source.text, f.line_end_group);
            std::string comment;
            // `first` tracks whether a part has been written, not the group's position, so empty
            // leading groups leave no stray separator. Groups "", " fix " and "now" joined by ": "
            // give "fix: now".
            bool first = true;
            for (std::uint64_t n : f.comment_groups) {
                auto g = group_text(caps, source.text, n);
                if (!g) continue;
                std::string_view part = support::trim(*g);
                if (part.empty()) continue;
                if (!first) comment += f.join;
                comment += part;
                first = false;
            }
            RZ_TRY(emit_finding(source, f.name, std::move(comment), std::move(file), line_start, line_end));
        }
        return support::ok_status();
    }

    // Rust-style integer parsing, whose messages the line errors quote.
    static support::Result<std::int64_t> parse_line_side(std::string_view side) {
        // Accepts surrounding whitespace, one optional sign and ASCII digits. Error texts quote
        // the side as given, before trimming.
        std::string_view t = support::trim(side);
        auto fail = [&](std::string_view why) {
            return Error::value("invalid line " + std::string(side) + ": " + std::string(why));
        };
        if (t.empty()) return fail("cannot parse integer from empty string");
        bool negative = false;
        std::string_view digits = t;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (digits.empty()) return fail("invalid digit found in string");
        // 128 bits leave room for a magnitude of 2^63, which fits std::int64_t only as a negative
        // number, and for the step that first exceeds it.
        unsigned __int128 value = 0;
        bool overflow = false;
        for (char c : digits) {
            if (c < '0' || c > '9') return fail("invalid digit found in string");
            // After an overflow the value is no longer updated but the digits are still checked,
            // so "99999999999999999999x" is reported as an invalid digit and not as too large.
            if (!overflow) {
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > (static_cast<unsigned __int128>(1) << 63)) overflow = true;
            }
        }
        if (negative) {
            if (overflow) return fail("number too small to fit in target type");
            // Negating in 128 bits keeps -9223372036854775808 valid; its magnitude has no positive
            // std::int64_t form.
            return static_cast<std::int64_t>(-static_cast<__int128>(value));
        }
        // A magnitude of exactly 2^63 passes the loop's overflow test, so the positive case needs
        // this tighter limit.
        if (overflow || value > static_cast<unsigned __int128>(INT64_MAX)) {
            return fail("number too large to fit in target type");
        }
        return static_cast<std::int64_t>(value);
    }

    struct Lines {
        std::optional<std::int64_t> start, end;
    };

    // Separates three outcomes: a line or range, no line information, and an error that ends the
    // run. Absent values and those of an unsuitable kind count as no information; integers too
    // large for std::int64_t are errors.
    static support::Result<Lines> read_lines(const Value* lv) {
        if (lv == nullptr) return Lines{};
        // A single number is both start and end. One written as 12.0 fails this test and the next
        // two, and ends up with no lines.
        if (lv->kind() == Kind::i64 && !lv->has_fraction_or_exponent()) return Lines{lv->as_i64(), lv->as_i64()};
        if (lv->kind() == Kind::u64 && !lv->has_fraction_or_exponent()) {
            if (lv->as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return Error::value("line value out of i64 range");
            auto n = static_cast<std::int64_t>(lv->as_u64());
            return Lines{n, n};
        }
        if (lv->kind() == Kind::f64 && !lv->has_fraction_or_exponent()) {
            return Error::value("line value out of i64 range");  // an integer beyond 64 bits
        }
        if (!lv->is_string()) return Lines{};
        const std::string_view s = lv->as_string();
        // A dash anywhere makes the string a range: "10-14" gives 10 and 14. Both sides must then
        // parse, so "-5" fails on its empty left side and is not read as a negative line.
        if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
            std::int64_t start = RZ_TRY(parse_line_side(s.substr(0, dash)));
            std::int64_t end = RZ_TRY(parse_line_side(s.substr(dash + 1)));
            return Lines{start, end};
        }
        std::string_view t = support::trim(s);
        if (t.empty()) return Lines{};
        // Without a dash, text such as "L12" is taken as no line information, not as an error.
        for (char c : t)
            if (c < '0' || c > '9') return Lines{};
        auto n = support::parse_i64(t);
        // Only digits remain at this point, so a failed parse can only mean that the number is too
        // large.
        if (!n) return Error::value("invalid line " + std::string(s) + ": number too large to fit in target type");
        return Lines{n, n};
    }

    // Locates the findings inside a parsed document and returns pointers into it, so `doc` must
    // outlive the result. The elements are not filtered: the caller skips those that are not
    // objects.
    static std::vector<const Value*> candidates(const Value& doc, const StructuredFormat& f) {
        std::vector<const Value*> out;
        const Value* v = &doc;
        while (true) {
            if (v->is_array()) {
                for (const Value& e : v->as_array()) out.push_back(&e);
                return out;
            }
            if (!v->is_object()) return out;
            // The format's own keys take precedence over a "result" wrapper and over "confirmed"
            // lists. If their first non-null member is not an array, the search goes on to those.
            if (const Value* w = first_non_null_member(*v, f.finding_keys); w && w->is_array()) {
                for (const Value& e : w->as_array()) out.push_back(&e);
                return out;
            }
            if (const Value* r = v->find("result"); r && r->is_object()) {
                // Unwraps one level and starts over, so {"result": {"result": [...]}} is followed
                // one level down. Each round goes deeper into a finite document, which ends the
                // loop.
                v = r;
                continue;
            }
            // The last resort gathers every matching array instead of stopping at the first:
            // "confirmed_a": [x] and "confirmed_b": [y] give x and y in member order.
            for (const value::Member& m : v->members()) {
                if (m.key().starts_with("confirmed") && m.value().is_array()) {
                    for (const Value& e : m.value().as_array()) out.push_back(&e);
                }
            }
            return out;
        }
    }

    support::Status<> scan_structured(const Source& source) {
        if (spec_.review.structured_formats.empty()) return support::ok_status();
        RZ_TRY(live());
        std::optional<Value> doc = value::parse_json_text(source.text, {.keep_number_text = true});
        // Text that is not JSON is no error; it just holds no structured findings.
        if (!doc) return support::ok_status();
        // The document is parsed once and offered to every format, so an object that suits two
        // formats yields a finding from each.
        for (const StructuredFormat& f : spec_.review.structured_formats) {
            for (const Value* x : candidates(*doc, f)) {
                if (!x->is_object()) continue;
                const Value* cv = first_non_null_member(*x, f.comment_keys);
                // The comment is the one required member; file, line and fix are optional.
                if (!cv) continue;
                // The size of the whole object stands in for the text about to be copied out of
                // it, so an oversized finding is refused before its strings are built.
                RZ_TRY(room_for(mining_sample_estimate(
                    support::saturating_add(value::estimate_value_bytes(*x), f.name.size()))));
                Lines lines = RZ_TRY(read_lines(first_non_null_member(*x, f.line_keys)));
                std::optional<std::string> file;
                if (const Value* fv = first_non_null_member(*x, f.file_keys)) file = json_value_text(*fv);
                std::string comment = json_value_text(*cv);
                // The fix is appended to the comment after a space: "Unused import" and "Remove
                // it" become "Unused import Remove it".
                if (const Value* fix = first_non_null_member(*x, f.fix_keys)) comment += " " + json_value_text(*fix);
                RZ_TRY(emit_finding(source, f.name, std::move(comment), std::move(file), lines.start, lines.end));
            }
        }
        return support::ok_status();
    }

    // Regex formats run first, then callables, then structured formats, which fixes the sample
    // order within a source. The scanners do not exclude one another, so one passage can be
    // reported by several.
    support::Status<> scan_source(const Source& source) {
        for (const RegexFormat& f : spec_.review.regex_formats) RZ_TRY(scan_regex(source, f));
        if (callables_ != nullptr) {
            for (std::size_t k = 0; k < callables_->size(); ++k) {
                // The sink returns emit_finding's status, which tells the callable format when a
                // finding was refused. It captures `k` and `source` by reference and so is valid
                // only within this iteration.
                const FindingSink sink = [&](CallableFinding c) {
                    return emit_finding(source, callables_->name(k), std::move(c.comment), std::move(c.file),
                                        c.line_start, c.line_end);
                };
                RZ_TRY(callables_->scan(k, source.text, in_.budget, sink));
            }
        }
        return scan_structured(source);
    }

    // Scans up to two surfaces of each user event: its own text first, then its tool results.
    // Which are scanned depends on the names in `surfaces`.
    support::Status<> review_comment() {
        const StringSet& surfaces = spec_.review.surfaces;
        if (surfaces.empty()) return support::ok_status();
        for (std::size_t i = 0; i < size(); ++i) {
            RZ_TRY(live());
            const auto* user = std::get_if<UserEntry>(&event(i));
            if (!user) continue;
            if (surfaces.contains("typed") && !support::trim(in_.texts[i]).empty()) {
                RZ_TRY(scan_source(Source{in_.texts[i], "typed", i, true}));
            }
            const auto* blocks = std::get_if<std::vector<ContentBlock>>(&user->content);
            // Tool results are used only when their call is known, so an empty index rules them
            // all out.
            if (!blocks || index_.empty()) continue;
            for (const ContentBlock& block : *blocks) {
                const auto* result = std::get_if<ToolResultBlock>(&block);
                if (!result) continue;
                const ToolUseBlock* use = tool_use(result->tool_use_id);
                if (!use) continue;
                // Provenance depends on the event and the calling tool: a sidechain entry or a
                // call of a subagent tool changes it. The same string is then looked up in
                // `surfaces` and recorded in the evidence.
                std::string_view provenance = "surfaced";
                if (user->meta.is_sidechain || toolcall::tool_name_in_set(use->name, spec_.subagent_tools)) {
                    provenance = "torvane";
                }
                if (surfaces.contains(provenance)) RZ_TRY(scan_source(Source{result->content, provenance, i, false}));
            }
        }
        return support::ok_status();
    }

    // ---- answered questions ----

    struct Answer {
        // Borrowed from the list of questions, which must stay alive until the answers have been
        // resolved.
        const model::Question* question;
        std::optional<std::string> answer, preview, notes;
    };

    // Looks answers and annotations up by the full question text. Each question gets an entry even
    // when nothing was found for it; ask_user_question later drops those with neither an answer
    // nor notes.
    static std::vector<Answer> structured_answers(const Value& payload, const std::vector<model::Question>& questions) {
        std::vector<Answer> out;
        const Value* answers = payload.find("answers");
        const Value* annotations = payload.find("annotations");
        for (const model::Question& q : questions) {
            Answer a{&q, std::nullopt, std::nullopt, std::nullopt};
            if (answers && answers->is_object()) a.answer = value::optional_str_member(*answers, q.question);
            const Value* note = annotations && annotations->is_object() ? annotations->find(q.question) : nullptr;
            if (note) {
                a.preview = value::optional_str_member(*note, "preview");
                a.notes = value::optional_str_member(*note, "notes");
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    // Recovers answers from the text of the result when there is no structured payload. It first
    // locates every `"question"=` marker, then cuts the text between neighbouring markers into
    // answer, preview and notes.
    static std::vector<Answer> text_answers(const ToolResultBlock& b, const ToolUseBlock& use) {
        constexpr std::string_view kPrefix = agent_texts::kAnsweredPrefix;
        constexpr std::string_view kSuffix = agent_texts::kAnsweredTrailer;
        std::vector<Answer> out;
        const std::string_view content = b.content;
        // An error result, text without both the fixed opening and the fixed ending, or a call
        // without questions gives no answers.
        if (b.is_error || !content.starts_with(kPrefix) || !content.ends_with(kSuffix) || content.size() < 85 ||
            !use.questions) {
            return out;
        }
        const std::string_view middle = content.substr(kPrefix.size(), content.size() - kPrefix.size() - kSuffix.size());
        struct Located {
            const model::Question* q;
            std::size_t needle_start, value_start;
        };
        std::vector<Located> located;
        // The search only moves forward, so questions are expected in their asked order. One that
        // is not found leaves `pos` alone and does not hide those after it.
        std::size_t pos = 0;
        for (const model::Question& q : *use.questions) {
            const std::string needle = "\"" + q.question + "\"=";
            std::size_t from = pos;
            while (true) {
                std::size_t at = middle.find(needle, from);
                if (at == std::string_view::npos) break;
                // A marker counts only at the very start or after ", ", so a question quoted in
                // the middle of an answer is passed over. Testing at >= 2 first keeps `at - 2`
                // from wrapping.
                if (at == 0 || (at >= 2 && middle.substr(at - 2, 2) == ", ")) {
                    located.push_back({&q, at, at + needle.size()});
                    pos = at + needle.size();
                    break;
                }
                from = at + 1;
            }
        }
        for (std::size_t k = 0; k < located.size(); ++k) {
            const bool followed = k + 1 < located.size();
            // A value runs to the next located marker, not to the next comma, because answers may
            // contain commas. In `"A?"="x", "B?"="y"` the first value spans offsets 5 to 10 and
            // loses its trailing ", " below, leaving `"x"`.
            const std::size_t end = followed ? located[k + 1].needle_start : middle.size();
            std::string_view value =
                end > located[k].value_start ? middle.substr(located[k].value_start, end - located[k].value_start)
                                             : std::string_view{};
            if (followed && value.size() > 1 && value.ends_with(", ")) value.remove_suffix(2);
            std::string_view part = value;
            std::optional<std::string> preview, notes;
            constexpr std::string_view kPreview = kAnswerPreviewSep;
            constexpr std::string_view kNotes = kAnswerNotesSep;
            // The preview comes before the notes, so the notes separator is looked for in what
            // follows the preview separator. Without a preview, it is looked for in the whole
            // value.
            if (std::size_t p = value.find(kPreview); p != std::string_view::npos) {
                part = value.substr(0, p);
                std::string_view rest = value.substr(p + kPreview.size());
                if (std::size_t n = rest.find(kNotes); n != std::string_view::npos) {
                    preview = std::string(rest.substr(0, n));
                    notes = std::string(rest.substr(n + kNotes.size()));
                } else {
                    preview = std::string(rest);
                }
            } else if (std::size_t n = value.find(kNotes); n != std::string_view::npos) {
                part = value.substr(0, n);
                notes = std::string(value.substr(n + kNotes.size()));
            }
            if (part.empty()) continue;
            Answer a{located[k].q, std::nullopt, std::move(preview), std::move(notes)};
            if (part.front() == '"') {
                std::string_view inner = part.substr(1);
                // A missing closing quote is tolerated, and the text is then taken to its end.
                if (inner.ends_with('"')) inner.remove_suffix(1);
                a.answer = std::string(inner);
            } else if (part.size() >= 20 && part.starts_with(kNoOptionSelected)) {
                // With no option selected the answer stays unset, but preview and notes are kept:
                // notes alone are enough for a sample.
                a.answer.reset();
            } else {
                // Other unquoted text is not in the answer format, so the question is skipped.
                continue;
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    // Maps an answer back to the labels it picks. It tries exact labels first and a leading option
    // number second; an answer that fits neither keeps no labels and is treated as free text.
    static OptionPick resolve(const Answer& a) {
        const model::Question& q = *a.question;
        OptionPick pick{q.question, q.header, q.multi_select, false, {}, false, a.preview, a.notes};
        if (a.answer) {
            const std::string& answer = *a.answer;
            std::vector<std::string_view> parts;
            for (std::size_t from = 0;;) {
                std::size_t at = answer.find(", ", from);
                parts.push_back(std::string_view(answer).substr(from, at == std::string::npos ? std::string::npos : at - from));
                if (at == std::string::npos) break;
                from = at + 2;
            }
            std::size_t cursor = 0;
            std::optional<std::string> pending;
            for (std::string_view part : parts) {
                // A label may itself contain ", ", so an unmatched part is carried over and joined
                // to the next. With labels "Tabs" and "Red, blue", the answer "Tabs, Red, blue"
                // matches "Tabs", holds "Red", then matches "Red, blue".
                std::string candidate = pending ? *pending + ", " + std::string(part) : std::string(part);
                bool found = false;
                // Matching goes forward through the labels, so each entry is picked at most once
                // and in the question's order. For labels A and B, the answer "B, A" leaves A
                // unmatched.
                for (std::size_t l = cursor; l < q.labels.size(); ++l) {
                    if (q.labels[l] == candidate) {
                        pick.picked_labels.push_back(q.labels[l]);
                        cursor = l + 1;
                        pending.reset();
                        found = true;
                        break;
                    }
                }
                if (!found) pending = std::move(candidate);
            }
            // The labels must account for the whole answer. Leftover text means the user wrote
            // something of their own, and the partial matches are discarded.
            if (!pick.picked_labels.empty() && !pending) {
                pick.option_pick = true;
            } else {
                pick.picked_labels.clear();
                std::size_t run = 0;
                while (run < answer.size() && answer[run] >= '0' && answer[run] <= '9') ++run;
                // At most 19 digits always fit in 64 unsigned bits, so std::stoull cannot throw
                // for being out of range.
                if (run > 0 && run <= 19) {
                    const std::uint64_t n = std::stoull(answer.substr(0, run));
                    const bool whole = run == answer.size();
                    const char next = whole ? '\0' : answer[run];
                    // The number is one-based and must stand alone or be followed by a separator:
                    // "2) but smaller" picks the second label, while "2nd" picks none.
                    if (n >= 1 && n <= q.labels.size() &&
                        (whole || next == ',' || next == '.' || next == ')' || next == ' ')) {
                        pick.picked_labels.push_back(q.labels[n - 1]);
                        // Only a bare number is a pure option pick. When more text follows, the
                        // label is recorded but the answer is still graded as free text.
                        pick.option_pick = whole;
                    }
                }
            }
        }
        for (const std::string& label : pick.picked_labels)
            if (label.find("(Recommended)") != std::string::npos) pick.recommended_pick = true;
        return pick;
    }

    // The bytes an answered question carries before its labels are resolved.
    static std::uint64_t answer_bytes(const Answer& a) {
        // Counts all labels, since which of them will be picked is not known until resolve() has
        // run; pick_bytes counts just the picked ones.
        const model::Question& q = *a.question;
        std::uint64_t n = support::saturating_add(q.header ? q.header->size() : 0, q.question.size());
        for (const std::string& label : q.labels) n = support::saturating_add(n, label.size());
        n = support::saturating_add(n, a.answer ? a.answer->size() : 0);
        n = support::saturating_add(n, a.notes ? a.notes->size() : 0);
        return support::saturating_add(n, a.preview ? a.preview->size() : 0);
    }

    static std::uint64_t pick_bytes(const OptionPick& pick) {
        std::uint64_t n = support::saturating_add(pick.question.size(), pick.header ? pick.header->size() : 0);
        for (const std::string& label : pick.picked_labels) n = support::saturating_add(n, label.size());
        n = support::saturating_add(n, pick.preview ? pick.preview->size() : 0);
        return support::saturating_add(n, pick.notes ? pick.notes->size() : 0);
    }

    support::Status<> ask_user_question() {
        if (index_.empty()) return support::ok_status();
        return for_each_user_result([&](std::size_t i, const ToolResultBlock& result) -> support::Status<> {
            const ToolUseBlock* use = tool_use(result.tool_use_id);
            if (!use || use->name != "AskUserQuestion") return support::ok_status();
            std::vector<Answer> answers;
            // Declared outside the branch because the answers point into this list and are read in
            // the loop below.
            std::optional<std::vector<model::Question>> read;
            const Value* payload = result.tool_use_result ? &*result.tool_use_result : nullptr;
            // A structured payload is preferred to the text. Once chosen, it is final: if no
            // question list can be found for it, the result yields nothing and the text is not
            // tried.
            if (payload && !result.is_error && payload->is_object() && payload->find("answers")) {
                read = parse::read_questions(*payload);
                const std::vector<model::Question>* questions =
                    read ? &*read : use->questions ? &*use->questions : nullptr;
                if (questions) answers = structured_answers(*payload, *questions);
            } else {
                answers = text_answers(result, *use);
            }
            for (const Answer& a : answers) {
                // Checked before resolve() copies the question, labels and notes into a pick.
                RZ_TRY(room_for(mining_sample_estimate(answer_bytes(a))));
                OptionPick pick = resolve(a);
                std::string text;
                MiningSignal signal;
                // Notes replace the answer as the sample's text, even when empty. An option pick
                // with empty notes therefore gives an empty text, and the chosen label is found in
                // the evidence.
                if (pick.notes) {
                    text = *pick.notes;
                    if (pick.option_pick && text.empty()) {
                        signal = MiningSignal{{"option_pick"}, kLevelLow, true};
                    } else {
                        signal = evaluate_stages(spec_.calibrated, text, calibrated_start("freeform_answer"), {});
                    }
                } else if (!a.answer) {
                    // With neither notes nor an answer the question was left open; a preview alone
                    // gives no sample.
                    continue;
                } else {
                    text = *a.answer;
                    signal = pick.option_pick
                                 ? MiningSignal{{"option_pick"}, kLevelLow, true}
                                 : evaluate_stages(spec_.calibrated, text, calibrated_start("freeform_answer"), {});
                }
                // The size must be taken before `pick` is moved into the evidence.
                const std::uint64_t extra = pick_bytes(pick);
                RZ_TRY(emit(kKindQuestionAnswer, kDetectorAskUserQuestion, i, std::move(text), std::move(signal), 32,
                            extra, std::nullopt, std::move(pick)));
            }
            return support::ok_status();
        });
    }
};

}  // namespace

// Non-user events give an empty string, which the detectors' blank tests then skip. A user entry
// holds either plain text or blocks, and std::get would throw for anything else.
std::string event_text(const model::TranscriptEvent& event) {
    const auto* user = std::get_if<UserEntry>(&event);
    if (!user) return {};
    if (const auto* plain = std::get_if<model::Text>(&user->content)) return *plain;
    return model::blocks_text(std::get<std::vector<ContentBlock>>(user->content));
}

status::Result<support::Unit> check_mining_output_budget(const MiningBudget& budget,
                                                                        std::uint64_t needed) {
    // Liveness comes first, so a cancelled or expired request is reported as such even when the
    // output budget is used up too.
    RZ_TRY(status::check_request_live(budget.cancellation, budget.deadline_unix_ms));
    const std::uint64_t room =
        budget.max_output_bytes > budget.output_bytes_used ? budget.max_output_bytes - budget.output_bytes_used : 0;
    // The count must leave room for one more sample, and an estimate that exactly fills the room
    // still fits. With a limit of 10000 and 6000 used, the room is 4000, and even the smallest
    // estimate of 4096 is refused.
    if (budget.samples_emitted < budget.max_samples && needed <= room) return support::Unit{};
    return status::Error::output_limit("mining output budget exceeded");
}

std::uint64_t mining_sample_estimate(std::uint64_t carried_bytes) {
    // 100 carried bytes give 4696. Saturation makes an enormous input come out as the largest
    // value, not as a small one that would pass the budget.
    return support::saturating_add(support::saturating_mul(6, carried_bytes), 4096);
}

support::Result<std::vector<MinedSample>> run_detectors(const MiningInput& input, const MiningSpec& spec,
                                                        CallableFormats* callables) {
    // A fresh engine for each call means that no index or samples carry over between sessions;
    // only the budget keeps its counters, through the caller's pointer.
    return Engine(input, spec, callables).run();
}

}  // namespace rz::core::mining
