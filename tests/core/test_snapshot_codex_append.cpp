// Appending Codex rollout lines to a kept source: at every step the events kept so far equal
// the lowering of the whole file (an outside oracle: the one-shot lowering), whether the
// append was incremental or forced a relower; and the work bounds, length check, partial
// lines and the kept-prefix cap.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/codex/append.hpp"
#include "core/codex/rollout.hpp"

namespace {

using namespace rz::core::codex;
namespace codex = rz::core::codex;
namespace model = rz::core::model;

// The payload is pasted in unquoted, so it must be JSON already. The closing newline makes the
// line complete; text without one counts as a partial line.
std::string L(const std::string& type, const std::string& payload) {
    return "{\"timestamp\":\"2025-01-01T00:00:00Z\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
}
std::string R(const std::string& p) { return L("response_item", p); }
std::string E(const std::string& p) { return L("event_msg", p); }

// A cached source as the owner keeps it, reduced to what the append reads and writes.
struct Kept {
    std::string file;
    // This moves only after a successful append, so bytes from a failed one stay beyond it and are
    // offered again next time.
    std::uint64_t lowered = 0;  // bytes of the file lowered so far
    std::shared_ptr<const std::string> prefix;
    std::shared_ptr<const CodexLoweringState> state;
    std::vector<model::TranscriptEvent> events;
    CodexAppendCounters counters;

    // The call acts as the owner of the source: it extends the file, hands over what is new, and
    // takes back the prefix and state for the next call.
    rz::core::status::Result<CodexAppend> append(const std::string& bytes,
                                                                std::uint64_t bound = 1'000'000) {
        file += bytes;
        CodexAppendInput in;
        in.raw_prefix = prefix;
        in.state = state;
        in.prefix_reusable = true;
        // Both parts are needed to go on from the last position. If either is null, as on the
        // first call, the whole file is handed over as pending.
        const bool reuse = prefix && state;
        const std::string pending = reuse ? file.substr(lowered) : file;
        in.pending = pending;
        // This is the length of the whole file, not of the pending bytes, so kept prefix and
        // pending must add up to it.
        in.observed_length = file.size();
        in.max_entry_bytes = 1 << 20;
        in.event_work_bound = bound;
        auto out = lower_codex_append(in, counters);
        if (!out.ok()) return out;
        // A relowering returns the events of the whole file, so the old ones have to go first or
        // they would appear twice. An incremental result holds just the new events.
        if (out->relowered) events.clear();
        for (auto& e : out->events) events.push_back(e);
        prefix = out->raw_prefix;
        state = out->state;
        lowered = file.size();
        return out;
    }
};

std::vector<model::TranscriptEvent> oracle(const std::string& file) {
    return codex::lower_rollout(codex::parse_rollout(file)).events;
}

// The tests pick lines by index, so the order matters: 0 opens the session, 1 brings a model, 2
// and 3 carry the same "hello" as response and as event, and 6 is a plain agent message.
const std::vector<std::string> kLines = {
    L("session_meta", R"({"id":"S","cwd":"/head"})"),
    L("turn_context", R"({"model":"m1","cwd":"/t1"})"),
    R(R"({"type":"message","role":"user","content":[{"text":"hello"}]})"),
    E(R"({"type":"user_message","message":"hello"})"),
    R(R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"c1"})"),
    R(R"({"type":"function_call_output","call_id":"c1","output":"ok"})"),
    E(R"({"type":"agent_message","message":"done"})"),
    L("inter_agent_communication_metadata", R"({"trigger_turn":true})"),
    R(R"({"type":"agent_message","content":[{"text":"hi"}]})"),
    L("turn_context", R"({"model":"m2","cwd":"/t2"})"),
    R(R"({"type":"message","role":"assistant","content":[{"text":"answer"}]})"),
    E(R"({"type":"user_message","message":"later"})"),
    R(R"({"type":"reasoning","summary":[{"text":"think"}]})"),
};

TEST(CodexAppend, EveryAppendEqualsTheWholeLowering) {
    // The fixed seed makes each run cut the lines into the same groups, so a failure can be
    // repeated from its round and position.
    std::mt19937_64 rng(111);
    std::uint64_t incremental = 0;
    for (int round = 0; round < 30; ++round) {
        Kept k;
        std::size_t i = 0;
        // At least 26 lines are appended from a list of 13, so each line comes up twice or more
        // and repeated messages and models are covered.
        while (i < kLines.size() * 2) {
            const std::size_t n = 1 + rng() % 3;
            std::string bytes;
            // Adding the round rotates the starting line, so the session line is not always first;
            // round 1, for example, begins with the turn context.
            for (std::size_t j = 0; j < n; ++j) bytes += kLines[(i + j + round) % kLines.size()];
            i += n;
            auto out = k.append(bytes);
            ASSERT_TRUE(out.ok()) << out.error().message;
            incremental += out->relowered ? 0 : 1;
            // The comparison runs after each append, so an error shows at the step that caused it
            // and cannot be hidden by a later relowering.
            ASSERT_EQ(k.events, oracle(k.file)) << "round " << round << " at " << i;
        }
        EXPECT_GE(k.counters.nonincremental_lowering_calls, 1u);  // the first lowering is whole
        EXPECT_GE(k.counters.events_parsed, k.events.size());
    }
    EXPECT_GT(incremental, 50u);  // most appends lower only their new lines
}

TEST(CodexAppend, WhatForcesARelower) {
    // A user response message equal to an earlier user-message event line.
    Kept k;
    ASSERT_TRUE(k.append(kLines[0] + kLines[1] + E(R"({"type":"user_message","message":"same"})")).ok());
    EXPECT_EQ(k.counters.nonincremental_lowering_calls, 1u);
    // The message repeats the text of an event that was already lowered, so new lines alone are
    // not enough and the counter of whole lowerings goes from 1 to 2.
    auto out = k.append(R(R"({"type":"message","role":"user","content":[{"text":"same"}]})"));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->relowered);
    EXPECT_EQ(k.counters.nonincremental_lowering_calls, 2u);
    EXPECT_EQ(k.events, oracle(k.file));
    // A model arriving after turns without one.
    Kept m;
    // Neither of these lines names a model, so the one in the next append arrives after events
    // were lowered without it.
    ASSERT_TRUE(m.append(kLines[0] + kLines[2]).ok());
    auto with_model = m.append(L("turn_context", R"({"model":"late"})"));
    ASSERT_TRUE(with_model.ok());
    EXPECT_TRUE(with_model->relowered);
    EXPECT_EQ(m.events, oracle(m.file));
    // An unforced append is incremental.
    auto plain = m.append(kLines[6]);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->relowered);
    EXPECT_EQ(m.events, oracle(m.file));
}

TEST(CodexAppend, PartialLinesAndTheKeptState) {
    Kept k;
    // The third line breaks off after a key. It counts toward the file's length but not toward
    // complete_length, which covers the first two lines only.
    const std::string partial = kLines[0] + kLines[2] + "{\"timestamp\":";
    auto out = k.append(partial);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->partial_line);
    EXPECT_EQ(out->complete_length, kLines[0].size() + kLines[2].size());
    // The fingerprint is the last 64 bytes before the partial line, so it ends in a newline and
    // none of the unfinished text enters it.
    EXPECT_EQ(out->tail_fingerprint, partial.substr(out->complete_length - 64, 64));
    EXPECT_EQ(out->tail_fingerprint.back(), '\n');
    EXPECT_FALSE(out->state->incremental);
    // Only the two finished lines are counted. A state is returned even though it is marked as not
    // incremental.
    EXPECT_EQ(out->state->base_line, 2u);
    EXPECT_EQ(out->session_id, std::optional<std::string>("S"));
    // Not incremental: the next append lowers the kept prefix with the new bytes.
    auto next = k.append("\"2025-01-01T00:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\"}}\n");
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->relowered);
    EXPECT_EQ(k.events, oracle(k.file));
}

TEST(CodexAppend, BoundsAndLengthChecks) {
    CodexAppendCounters counters;
    const std::string three = kLines[0] + kLines[2] + kLines[3];
    CodexAppendInput in;
    in.pending = three;
    in.observed_length = three.size();
    in.max_entry_bytes = 1 << 20;
    // Three lines exceed a work bound of 2. There is no prefix or state here, so this is the check
    // made for whole lowerings.
    in.event_work_bound = 2;
    auto over = lower_codex_append(in, counters);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "nonincremental provider lowering exceeds event work bound");
    EXPECT_EQ(counters.nonincremental_lowering_calls, 0u);  // refused before parsing
    // The work bound is raised so that it cannot fail first; each of the lines is longer than 20
    // bytes, which leaves the entry size as the cause.
    in.event_work_bound = 10;
    in.max_entry_bytes = 20;
    EXPECT_EQ(lower_codex_append(in, counters).error().message, "source entry exceeds owner bound");
    in.max_entry_bytes = 1 << 20;
    // The file is claimed to be one byte longer than the bytes supplied. That is reported as a
    // changed source, a kind of its own, and not as bad input.
    in.observed_length = three.size() + 1;
    auto changed = lower_codex_append(in, counters);
    EXPECT_EQ(changed.error().message, "codex source length changed during lowering");
    EXPECT_EQ(changed.error().kind, rz::core::status::ErrorKind::changed);
    // Incremental: more new items than the bound.
    Kept k;
    ASSERT_TRUE(k.append(kLines[0] + kLines[1]).ok());
    // The first append ran under the large default bound, so its state is kept and this one goes
    // on from there. Three new items exceed the bound of 2, and the message differs from that of a
    // whole lowering.
    auto many = k.append(kLines[4] + kLines[5] + kLines[6], 2);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message, "lowered provider entries exceed work bound");
}

TEST(CodexAppend, ThePrefixIsKeptUpTo64MiB) {
    auto run = [](std::uint64_t size) {
        std::string bytes = kLines[0];
        // The padding leaves room for the final newline, so the total is exactly the requested
        // size. max_entry_bytes is set to that size as well, or the long blank line would be
        // refused.
        bytes += std::string(size - bytes.size() - 1, ' ');  // blank padding, one line
        bytes += '\n';
        CodexAppendInput in;
        in.pending = bytes;
        in.observed_length = bytes.size();
        in.max_entry_bytes = size;
        in.event_work_bound = 10;
        CodexAppendCounters counters;
        return lower_codex_append(in, counters);
    };
    auto at = run(kKeptCodexPrefixBytes);
    ASSERT_TRUE(at.ok());
    EXPECT_NE(at->raw_prefix, nullptr);
    // One byte past the cap the lowering still succeeds, but neither prefix nor state comes back,
    // so an owner such as Kept has to hand over the whole file again next time.
    auto over = run(kKeptCodexPrefixBytes + 1);
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(over->raw_prefix, nullptr);
    EXPECT_EQ(over->state, nullptr);
}

}  // namespace
