// Probe of how often one request takes the owner's state lock: a "tail" of the last 50
// events, a first "acquire" and a "describe" of a small transcript, each served whole
// (admission, dispatch, reply bounds, exposure, counters) by an owner of an 8 GiB cap (the
// defaults otherwise). The probe stands in for the C library's mutex lock in this executable
// and counts the calls on the state's mutex; it prints each request's count (the same on
// every repeat, checked) and how long the request took. RZ_BENCH_LOCKS_ONLY=tail serves
// tails alone (for a profiler that lists what a tail runs).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "bench/lock_probe.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/value/value.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::probed;
using rz::bench::seconds_since;
using rz::bench::taken;
using namespace rz::core;

// Writes s.jsonl in the given directory, replacing one already there. The stream closes as the
// function returns, so the lines are on file before a request names the path.
std::string write_transcript(const std::string& dir, int turns) {
    const std::string path = dir + "/s.jsonl";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < turns; ++i) {
        char line[512];
        // Even turns are the user's and odd ones the assistant's, so 200 turns make 100 of each.
        // The timestamp counts one second a turn: turn 125 is stamped 00:02:05.
        if (i % 2 == 0)
            std::snprintf(line, sizeof line,
                          R"({"type":"user","uuid":"u%d","sessionId":"bench","timestamp":"2025-01-01T00:%02d:%02d.000Z","message":{"role":"user","content":"turn %d of the probe"}})"
                          "\n",
                          i, (i / 60) % 60, i % 60, i);
        else
            std::snprintf(line, sizeof line,
                          R"({"type":"assistant","uuid":"u%d","sessionId":"bench","timestamp":"2025-01-01T00:%02d:%02d.000Z","message":{"model":"m","role":"assistant","content":[{"type":"text","text":"answer %d"}]}})"
                          "\n",
                          i, (i / 60) % 60, i % 60, i);
        out << line;
    }
    return path;
}

// The result includes its surrounding quotes and escapes, so callers splice it into a request
// without adding any.
std::string json_text(std::string_view text) {
    std::string out;
    value::append_compact_json(value::Value::string(text), out);
    return out;
}

// A fragment without braces, to be put after a comma inside a request object. Its bounds exceed
// what a 200-event transcript needs: 100,000 events, 256 items against the 50 a tail asks for, and
// 2^40 bytes of reading.
constexpr const char* kLimits =
    R"("deadline_unix_ms":18446744073709551615,"limits":{"max_read_bytes":1099511627776,"max_source_read_bytes":1099511627776,"max_events":100000,"max_items":256,"max_output_bytes":1000000,"max_discovery_entries":0,"max_sources":1})";

}  // namespace

int main() {
    const char* repeat_env = std::getenv("RZ_BENCH_REPEAT");
    // atoi gives 0 for text that isn't a number, and the clamp turns that into one run.
    const int repeat = repeat_env ? std::max(1, std::atoi(repeat_env)) : 5;
    const char* only = std::getenv("RZ_BENCH_LOCKS_ONLY");
    char dir[] = "/tmp/rz-bench-locks-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    ::setenv("TMPDIR", dir, 1);
    // TMPDIR is set before the owner opens, so what it places under that directory is removed with
    // it at the end. The cap is 8 × 2^30 bytes.
    auto opened = snapshot_service::open_snapshot_service(*value::parse_json_text(R"({"max_retained_bytes":8589934592})"));
    if (!opened.ok()) {
        std::fprintf(stderr, "bench_snapshot_locks: %s\n", opened.error().message.c_str());
        return 1;
    }
    snapshot_service::OwnerHandle owner = std::move(opened).value();
    // Has to come before the first request is served, and the address is good only while the owner
    // lives.
    probed.store(&owner->state);
    // Built after the owner is opened because it repeats the owner's own registry generation.
    const value::Value context = *value::parse_json_text(
        R"({"claimant":"bench","admission":"review","authority":{"kind":"user","effective_uid":")" +
        std::to_string(::geteuid()) + R"("},"registry_generation":")" + owner->default_registry_generation + "\"}");
    const status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Raised by both report and refused; it stops the later phases and decides the exit status.
    int failed = 0;

    // Entry k of both lists belongs to the same request.
    struct Probed {
        std::vector<double> counts;
        std::vector<double> runs;
    };
    // One request served, its lock count and time kept.
    auto serve = [&](Probed& into, const value::Value& request) {
        // The counter is cleared right before the request and read right after it, so locks taken
        // between two probed requests are left out.
        taken.store(0);
        const Clock::time_point start = Clock::now();
        value::Value reply = snapshot_service::serve_snapshot_request(*owner, request, context, cancel);
        // Seconds become microseconds, the unit report prints. The time is taken before the count
        // is stored.
        into.runs.push_back(seconds_since(start) * 1e6);
        into.counts.push_back(static_cast<double>(taken.load()));
        return reply;
    };
    auto report = [&](const char* name, const Probed& probe) {
        // A phase that never ran prints nothing, and min_element below is not dereferenced on an
        // empty list.
        if (probe.counts.empty()) return;
        // Smallest and largest differ exactly when the counts are not all the same: 7, 7, 8 fails,
        // 7, 7, 7 passes. A varying count still prints its figures, but the program ends with
        // status 1.
        if (*std::min_element(probe.counts.begin(), probe.counts.end()) !=
            *std::max_element(probe.counts.begin(), probe.counts.end())) {
            std::fprintf(stderr, "bench_snapshot_locks: %s: the lock count varies\n", name);
            ++failed;
        }
        emit(std::string("snapshot.locks.") + name, probe.counts.back(), "state locks", nullptr, 0, nullptr,
             probe.counts);
        emit(std::string("snapshot.locks.") + name + "_us", *std::min_element(probe.runs.begin(), probe.runs.end()),
             "us", nullptr, 0, nullptr, probe.runs);
    };
    // Returns true, and counts a failure, for a status the caller can't go on from. "incomplete"
    // passes only where the caller can resume, which here is the acquire.
    auto refused = [&](const char* name, const value::Value& reply, bool incomplete_ok) {
        const std::string_view status = reply.find("status")->as_string();
        if (status == "ok" || (incomplete_ok && status == "incomplete")) return false;
        std::string why;
        // The reason is written out as JSON, so it prints whatever type of value it is.
        value::append_compact_json(*reply.find("reason"), why);
        // The status is a view without a promised terminating zero, hence the explicit length.
        std::fprintf(stderr, "bench_snapshot_locks: %s: %.*s %s\n", name, static_cast<int>(status.size()),
                     status.data(), why.c_str());
        ++failed;
        return true;
    };

    const std::string path = write_transcript(dir, 200);
    const value::Value tail = *value::parse_json_text(
        R"({"schema":"tc-transcript.snapshot/1","id":"t","operation":"tail","count":50,"path":)" + json_text(path) +
        "," + kLimits + "}");
    Probed tails;
    // serve stores its figures before refused looks at the reply, so a refused tail is still among
    // the counts when the loop stops.
    for (int k = 0; k < repeat; ++k)
        if (refused("tail", serve(tails, tail), false)) break;
    report("tail", tails);
    if (only == nullptr || std::strcmp(only, "tail") != 0) {
        // Each acquire is a first one, of a source of its own; its preparation steps run
        // unprobed until the lease comes back, and the last lease is described.
        Probed acquires;
        Probed describes;
        value::Value handle;
        // An earlier failure, even one of the tails, skips this loop; the report after it then has
        // nothing to print.
        for (int k = 0; k < repeat && failed == 0; ++k) {
            // A directory for each repeat (a0, a1 and so on) gives each transcript its own path,
            // as both would otherwise be the same s.jsonl.
            const std::string own = std::string(dir) + "/a" + std::to_string(k);
            std::filesystem::create_directory(own);
            const value::Value acquire = *value::parse_json_text(
                R"({"schema":"tc-transcript.snapshot/1","id":"a","operation":"acquire","path":)" +
                json_text(write_transcript(own, 200)) + R"(,"classifier":{"id":"native","version":"1"},)" + kLimits +
                "}");
            // Just this first request goes through serve. The resumes below call the service
            // directly, so their locks and time enter neither list.
            value::Value reply = serve(acquires, acquire);
            // The refusal check runs first, so a failed reply ends the loop before its cursor is
            // asked for. Each incomplete reply supplies the cursor of the next resume, for at most
            // 1000 steps.
            for (int step = 0; step < 1000 && !refused("acquire", reply, true) &&
                               reply.find("status")->as_string() == "incomplete";
                 ++step) {
                const value::Value resume = *value::parse_json_text(
                    R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":)" +
                    json_text(reply.find("cursor")->as_string()) + "}");
                reply = snapshot_service::serve_snapshot_request(*owner, resume, context, cancel);
            }
            // Copied out because the reply ends with this iteration; each repeat overwrites it.
            if (failed == 0) handle = *reply.find("data")->find("description")->find("handle");
        }
        report("acquire", acquires);
        if (failed == 0) {
            // The handle goes back as the JSON value it came as, without the probe reading its
            // fields.
            std::string text;
            value::append_compact_json(handle, text);
            const value::Value describe = *value::parse_json_text(
                R"({"schema":"tc-transcript.snapshot/1","id":"d","operation":"describe","handle":)" + text + "}");
            for (int k = 0; k < repeat; ++k)
                if (refused("describe", serve(describes, describe), false)) break;
            report("describe", describes);
        }
    }
    // The probe is detached before the owner is destroyed, since its pointer leads into the owner.
    // The directory goes last, once the owner no longer uses it.
    probed.store(nullptr);
    owner.reset();
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
