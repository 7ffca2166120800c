// The detector engine under an output budget: every sample is estimated and checked before
// it is built, the counters advance only for samples that passed, and a set cancellation
// flag stops the run at the first event a detector visits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/mining/engine.hpp"
#include "core/mining/spec.hpp"
#include "core/parse/driver.hpp"

namespace rz::core::mining {
namespace {

// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters. The closing newline lets calls be concatenated into a transcript.
std::string user_line(int n, std::string_view text) {
    return R"({"type":"user","uuid":"u)" + std::to_string(n) +
           R"(","sessionId":"s1","timestamp":"2025-01-02T03:04:05Z","version":"2.0.1","message":{"role":"user","content":")" +
           std::string(text) + "\"}}\n";
}

// Takes the detector list as JSON array text and fills in the other settings, mostly with empty
// lists. The one review pattern captures the word after "fix", so a Session message such as "fix
// item0" yields the comment "item0".
MiningSpec spec_of(std::string_view detectors) {
    auto spec = parse_mining_spec(std::string(R"({"detectors":)") + std::string(detectors) +
                                  R"j(,"reentry_lookback":3,"edit_tools":[],"plan_tools":[],"denial_excluded_tools":[],
                                     "provenance":{"subagent_tools":[]},"user_message":{"stages":[]},
                                     "calibrated":{"stages":[]},"review":{"surfaces":["typed"],
                                     "regex_formats":[{"name":"rx","groups":[["g","fix (\\w+)"]],"comment_groups":[1]}]}})j");
    EXPECT_TRUE(spec.ok()) << (spec.ok() ? "" : spec.error().message);
    return std::move(spec).value();
}

// Holds the events together with the rows that point into them, so a copy of a Session would still
// point at the events of the original, which has to outlive it.
struct Session {
    std::vector<model::TranscriptEvent> events;
    std::vector<const model::TranscriptEvent*> rows;
    std::vector<std::string> texts;

    explicit Session(int messages) {
        std::string lines;
        for (int i = 0; i < messages; ++i) lines += user_line(i, "fix item" + std::to_string(i));
        auto parsed = parse::parse_entry_lines(lines);
        EXPECT_TRUE(parsed.ok());
        events = std::move(parsed).value();
        // The pointers are taken once events has its final contents; adding an event later could
        // reallocate the vector and leave rows dangling.
        for (const auto& e : events) {
            rows.push_back(&e);
            texts.push_back(event_text(e));
        }
    }
    // A null budget makes the run unbounded. Otherwise the run writes its counters and its failure
    // into the caller's object, which the tests read afterwards.
    MiningInput input(MiningBudget* budget) const { return MiningInput{rows, texts, budget}; }
};

// transcript_message: reasons none, constant 36, text "fix itemN" (9), session "s1", uuid
// "uN", version "2.0.1".
constexpr std::uint64_t kMessageEstimate = 6 * (36 + 9 + 2 + 2 + 5) + 4096;

// Creates a fresh cancellation flag per budget, with 0 meaning not cancelled, so a test that
// stores 1 affects that budget alone. The usage counters and the deadline keep their initial
// values.
MiningBudget budget(std::uint64_t samples, std::uint64_t bytes) {
    MiningBudget b;
    b.cancellation = std::make_shared<std::atomic<std::uint8_t>>(0);
    b.max_samples = samples;
    b.max_output_bytes = bytes;
    return b;
}

TEST(MiningBudget, OutputCheckNeedsASampleSlotAndRoom) {
    MiningBudget b = budget(2, 100);
    // The byte limit is inclusive: 100 of 100 fits, 101 does not.
    EXPECT_TRUE(check_mining_output_budget(b, 100).ok());
    EXPECT_EQ(check_mining_output_budget(b, 101).error(),
              status::Error::output_limit("mining output budget exceeded"));
    b.output_bytes_used = 150;  // past the budget: no room for any sample
    EXPECT_FALSE(check_mining_output_budget(b, 1).ok());
    // With usage past the limit the remaining room counts as zero and must not wrap around as 100
    // - 150 would in unsigned arithmetic. A size of 0 still fits.
    EXPECT_TRUE(check_mining_output_budget(b, 0).ok());
    b = budget(2, 100);
    // Both slots are taken, so even a sample of zero bytes is refused.
    b.samples_emitted = 2;
    EXPECT_FALSE(check_mining_output_budget(b, 0).ok());
    b = budget(2, 100);
    b.cancellation->store(1);
    // Cancellation has its own error kind, reported although a slot and room are still free.
    EXPECT_EQ(check_mining_output_budget(b, 0).error().kind, status::ErrorKind::cancelled);
    // The estimate multiplies and adds, so the largest input has to saturate; a wrapped result
    // would look small and slip under the limit.
    EXPECT_EQ(mining_sample_estimate(~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(MiningBudget, AnUnboundedRunAndAWideBudgetFindTheSameSamples) {
    Session session(4);
    const MiningSpec spec = spec_of(R"(["transcript_message","review_comment"])");
    auto free = run_detectors(session.input(nullptr), spec, nullptr);
    ASSERT_TRUE(free.ok());
    MiningBudget wide = budget(1000, 1 << 30);
    auto bounded = run_detectors(session.input(&wide), spec, nullptr);
    ASSERT_TRUE(bounded.ok());
    // Four messages give one sample for each of the two detectors.
    ASSERT_EQ(free->size(), 8u);
    ASSERT_EQ(bounded->size(), free->size());
    // Comparing by index also pins the order: a budget must not change which samples are found or
    // how they are sorted.
    for (std::size_t i = 0; i < free->size(); ++i) EXPECT_EQ((*bounded)[i].text, (*free)[i].text);
    EXPECT_EQ(wide.samples_emitted, 8u);
    EXPECT_FALSE(wide.failure.has_value());
}

// Pairs the two limits with the counters expected once the run has stopped.
struct Stop {
    std::uint64_t samples, bytes, emitted, used;
};

TEST(MiningBudget, TheRunStopsAtTheFirstSampleThatDoesNotFit) {
    Session session(5);
    const MiningSpec spec = spec_of(R"(["transcript_message"])");
    // One message costs 6 * 54 + 4096 = 4420. The cases are a cap of 3 samples, a cap of 0, 8841
    // bytes, which hold two samples with 1 byte over, and 4419 bytes, which are one short of the
    // first.
    for (const Stop& c : {Stop{3, 1 << 30, 3, 3 * kMessageEstimate}, Stop{0, 1 << 30, 0, 0},
                          Stop{100, 2 * kMessageEstimate + 1, 2, 2 * kMessageEstimate},
                          Stop{100, kMessageEstimate - 1, 0, 0}}) {
        MiningBudget b = budget(c.samples, c.bytes);
        auto run = run_detectors(session.input(&b), spec, nullptr);
        ASSERT_FALSE(run.ok()) << c.samples << " " << c.bytes;
        EXPECT_EQ(run.error().message, "mining output budget exceeded");
        // The error comes back from the run and is also left in the budget, so both places are
        // checked.
        ASSERT_TRUE(b.failure.has_value());
        EXPECT_EQ(b.failure->kind, status::ErrorKind::output_limit);
        // The refused sample is not counted, so usage stays a whole multiple of the estimate.
        EXPECT_EQ(b.samples_emitted, c.emitted);
        EXPECT_EQ(b.output_bytes_used, c.used);
    }
    // Limits met exactly are not exceeded: five samples use 22100 bytes and the fifth slot.
    MiningBudget exact = budget(5, 5 * kMessageEstimate);
    auto fits = run_detectors(session.input(&exact), spec, nullptr);
    ASSERT_TRUE(fits.ok());
    EXPECT_EQ(fits->size(), 5u);
}

TEST(MiningBudget, ReviewFindingsArePreCheckedBeforeTheirSampleIsBuilt) {
    Session session(3);
    const MiningSpec spec = spec_of(R"(["review_comment"])");
    // Regex pre-check: 6 * ("item0" + "rx" + one join " ") + 4096 = 4144; the sample needs
    // 6 * (28 + "format_match" + comment + "rx" + "typed" + "s1" + "u0" + "2.0.1") + 4096.
    constexpr std::uint64_t kSample = 6 * (28 + 12 + 5 + 2 + 5 + 2 + 2 + 5) + 4096;
    // A sample costs 6 * 61 + 4096 = 4462. After the first one 4143 bytes remain, one less than
    // the 4144 the next pre-check asks for.
    MiningBudget b = budget(100, kSample + 4143);  // the second pre-check fails
    auto run = run_detectors(session.input(&b), spec, nullptr);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(b.samples_emitted, 1u);
    EXPECT_EQ(b.output_bytes_used, kSample);
    // Three samples fit into exactly three estimates, which shows that a pre-check only tests for
    // room and is not charged itself.
    MiningBudget room = budget(100, 3 * kSample);
    ASSERT_TRUE(run_detectors(session.input(&room), spec, nullptr).ok());
}

TEST(MiningBudget, ACancelledRunStopsAtTheFirstEventEvenWithoutSamples) {
    Session session(2);
    MiningBudget b = budget(100, 1 << 30);
    b.cancellation->store(1);
    // This detector makes no sample from plain messages, so the stop has to come from the check on
    // visiting an event and not from the output check.
    auto run = run_detectors(session.input(&b), spec_of(R"(["interrupt"])"), nullptr);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(b.failure, (status::Error{"request cancelled", status::ErrorKind::cancelled}));
    MiningBudget late = budget(100, 1 << 30);
    // One millisecond after the epoch has long passed. The flag is still 0 here, so the reported
    // kind is deadline and not cancelled.
    late.deadline_unix_ms = 1;
    ASSERT_FALSE(run_detectors(session.input(&late), spec_of(R"(["transcript_message"])"), nullptr).ok());
    EXPECT_EQ(late.failure->kind, status::ErrorKind::deadline);
    // No enabled detector, no event visited: nothing to stop.
    MiningBudget idle = budget(0, 0);
    idle.cancellation->store(1);
    EXPECT_TRUE(run_detectors(session.input(&idle), spec_of("[]"), nullptr).ok());
}

TEST(MiningBudget, AnsweredQuestionsAreEstimatedWithTheirPick) {
    const std::string meta = R"("sessionId":"s1","timestamp":"2025-01-02T03:04:05Z","version":"2.0.1")";
    // The assistant entry asks the question under id "k" and the user entry answers it through the
    // same tool_use_id; the detector needs both rows to name the option picked.
    const std::string lines =
        R"({"type":"assistant","uuid":"a1",)" + meta +
        R"(,"message":{"role":"assistant","model":"m","content":[{"type":"tool_use","id":"k","name":"AskUserQuestion",)"
        R"("input":{"questions":[{"question":"Color?","header":"C","multiSelect":false,"options":[{"label":"Green"}]}]}}]}})"
        "\n" R"({"type":"user","uuid":"a2",)" + meta +
        R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"k","content":)"
        R"("Your questions have been answered: \"Color?\"=\"Green\". You can now continue with these answers in mind."}]}})"
        "\n";
    auto parsed = parse::parse_entry_lines(lines);
    ASSERT_TRUE(parsed.ok());
    std::vector<const model::TranscriptEvent*> rows;
    std::vector<std::string> texts;
    // The rows point into parsed, which therefore has to stay alive until the last run below.
    for (const auto& e : parsed.value()) {
        rows.push_back(&e);
        texts.push_back(event_text(e));
    }
    const MiningSpec spec = spec_of(R"(["ask_user_question"])");
    // 32 + the pick (question, header, label) + "option_pick" + the text + ids and version.
    constexpr std::uint64_t kPick = 6 * (32 + 6 + 1 + 5 + 11 + 5 + 2 + 2 + 5) + 4096;
    MiningBudget wide = budget(10, 1 << 20);
    auto found = run_detectors(MiningInput{rows, texts, &wide}, spec, nullptr);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    // The sum is 6 * 69 + 4096 = 4510 bytes, and the run is charged for this one sample alone.
    EXPECT_EQ(wide.output_bytes_used, kPick);
    MiningBudget none = budget(0, 1 << 20);  // the answer's pre-check already fails
    ASSERT_FALSE(run_detectors(MiningInput{rows, texts, &none}, spec, nullptr).ok());
    EXPECT_EQ(none.failure->message, "mining output budget exceeded");
}

}  // namespace
}  // namespace rz::core::mining
