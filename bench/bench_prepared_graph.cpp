// Benchmark of a registered prepared graph over 1,000 generated sources: a root transcript
// located by its session id plus 999 direct paths, each a short session with tool calls.
// Prints, through one owner of the default configuration:
//   - warm_registered from the files (every member acquired and its facts computed), the
//     whole run of requests until the membership is complete;
//   - prepare_graph over the warm membership;
//   - query_graph of a predicate no member satisfies (every member visited, all pages),
//     with every member's facts in memory;
//   - the same query after the in-memory facts were dropped, so that every member is read
//     back from its disk entry;
//   - the retained bytes the owner charges a source once the graph is made.
// The sources are generated under the temporary directory and deleted afterwards.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/warm_ops.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
using namespace rz::core;
using namespace rz::core::snapshot_service;
using value::Value;

// Counts the root transcript as well as the direct paths, and divides the totals into the
// per-source figures.
constexpr int kSources = 1'000;

// Writes five turns of three lines each: a prompt, an assistant tool call and its result, 15 lines
// a file. The turn number fills the last digit of the seconds, so the loop must stay at ten turns
// or fewer for the timestamps to keep their form.
void write_session(const std::filesystem::path& path, const std::string& session, int i) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (int turn = 0; turn < 5; ++turn) {
        // Joins the tool call to its result within one file; the same five ids recur in the other
        // sessions.
        const std::string id = "t" + std::to_string(turn);
        out << R"({"type":"user","uuid":")" << session << "-u" << turn << R"(","sessionId":")" << session
            << R"(","timestamp":"2025-01-01T00:00:0)" << turn << R"(.000Z","message":{"role":"user","content":"look at file )"
            << i << "\"}}\n";
        // Read is the only tool name in the generated sources, which is why the query for WebFetch
        // further down matches no member and has to go through them all.
        out << R"({"type":"assistant","uuid":")" << session << "-a" << turn << R"(","sessionId":")" << session
            << R"(","timestamp":"2025-01-01T00:00:0)" << turn
            << R"(.500Z","message":{"model":"m","content":[{"type":"tool_use","id":")" << id
            << R"(","name":"Read","input":{"file_path":"/src/f)" << i << "_" << turn << R"(.py"}}]}})" << "\n";
        out << R"({"type":"user","uuid":")" << session << "-r" << turn << R"(","sessionId":")" << session
            << R"(","timestamp":"2025-01-01T00:00:0)" << turn
            << R"(.700Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" << id
            << R"(","content":"ok"}]}})" << "\n";
    }
}

// Dereferences the parse result unchecked, so it is only for text this program builds itself and
// knows to be well-formed.
Value parse(const std::string& text) { return *value::parse_json_value(text); }

// Starts with a comma and closes only the limits object, so it goes after an existing field and
// the caller still adds the request's own closing brace.
std::string limits(std::uint64_t deadline) {
    return R"(,"deadline_unix_ms":)" + std::to_string(deadline) +
           R"(,"limits":{"max_read_bytes":100000000000,"max_source_read_bytes":100000000000,"max_events":100000000,"max_items":256,"max_output_bytes":1000000,"max_discovery_entries":1000000,"max_sources":100000})";
}

}  // namespace

int main() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // is read only after the call.
    char tmpl[] = "/tmp/rz-bench-prepgraph-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir = tmpl;
    ::setenv("TMPDIR", tmpl, 1);
    // Built from an empty set of tool definitions and held until main returns, so it outlives the
    // owner opened below.
    const toolcall::ScopedToolRegistry scope(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));

    const std::string root_session = "0b6c5a34-root-session";
    const std::filesystem::path projects = dir / "projects";
    // The file is named after the session id. The requests pass only that id and the projects
    // directory, not this path.
    const std::filesystem::path root = projects / "p" / (root_session + ".jsonl");
    write_session(root, root_session, 0);
    std::string direct = "[";
    // Starts at 1 because source 0 is the root written above, which leaves 999 direct paths. The
    // comma is put before each entry but the first.
    for (int i = 1; i < kSources; ++i) {
        const std::filesystem::path path = dir / "members" / ("m" + std::to_string(i) + ".jsonl");
        write_session(path, "m" + std::to_string(i), i);
        direct += std::string(i > 1 ? "," : "") + "\"" + path.string() + "\"";
    }
    direct += "]";

    auto opened = open_snapshot_service(parse("{}"));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 1;
    }
    // The first dereference opens the result, the second the handle inside it. The reference is
    // good only until opened->reset() near the end.
    SnapshotOwner& owner = **opened;
    const std::string generation = support::sha256_hex("{}");
    const Value context = parse(R"({"claimant":"bench","admission":"review","work_class":"background","authority":{"kind":"user","effective_uid":")" +
                                std::to_string(::geteuid()) + R"("},"registry_generation":")" + generation + "\"}");
    // Starts at zero and is not written again here, so no request is cancelled from this program.
    const status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    // One absolute deadline, an hour ahead (3,600,000 ms), is shared by all the requests, so it
    // has to cover the whole benchmark and not a single call.
    const std::uint64_t deadline = now_unix_ms() + 3'600'000;
    // The warming and prepare_graph requests both splice in this same fragment, so they name the
    // same membership.
    const std::string members = R"(,"thread_ids":[")" + root_session + R"("],"roots":[")" + projects.string() +
                                R"("],"direct_paths":)" + direct;

    // Warming from the files.
    Clock::time_point start = Clock::now();
    std::uint64_t next = 0;
    // Holds JSON text and not a plain string: the bare word null for the first request, a quoted
    // string afterwards.
    std::string revision = "null";
    int requests = 0;
    // A request may cover only part of the membership. Its reply then gives the index to go on
    // from and the membership revision, and both go into the next request. The loop ends on a
    // reply marked complete or on an error.
    while (true) {
        snapshot_budget::OwnerCounters usage;
        const Value request = parse(R"({"schema":"tc-transcript.snapshot/1","id":"w","operation":"warm_registered","classifier":{"id":"native","version":"1"},"start_index":)" +
                                    std::to_string(next) + R"(,"membership_revision":)" + revision + members +
                                    limits(deadline) + "}");
        OperationOutcome got = run_warm_registered(owner, request, context, cancel, usage);
        ++requests;
        if (!got) {
            std::fprintf(stderr, "warm_registered: %s\n", got.error().message.c_str());
            return 1;
        }
        if (got->data.encode().find("complete")->as_bool()) break;
        next = got->data.encode().find("next_index")->as_u64();
        // The quotes are added here because the text is pasted unquoted into the next request.
        revision = "\"" + std::string(got->data.encode().find("membership_revision")->as_string()) + "\"";
    }
    // Covers building and parsing the request texts as well as the calls themselves.
    const double warm_seconds = seconds_since(start);
    emit("prepared_graph.warm_registered_cold_ms", warm_seconds * 1000, "ms");
    // Seconds to microseconds, shared among the sources: 2 s in all comes out as 2000 us each.
    emit("prepared_graph.warm_registered_per_source_us", warm_seconds * 1e6 / kSources, "us");
    emit("prepared_graph.warm_registered_requests", requests, "requests");

    // The graph over the warm membership.
    std::string handle_text;
    {
        snapshot_budget::OwnerCounters usage;
        const std::string acquire = R"({"schema":"tc-transcript.snapshot/1","id":"a","operation":"acquire","path":")" +
                                    root.string() + R"(","classifier":{"id":"native","version":"1"})" + limits(deadline) + "}";
        OperationOutcome got = acquire_snapshot(owner, parse(acquire), context, cancel, usage);
        // A reason in the outcome means the snapshot isn't ready yet: each step takes the cursor
        // of the previous outcome and returns a new one, until the reason is gone or the step
        // fails.
        while (got && got->reason) {
            ReservationEntry working;
            got = run_preparation_steps(owner, *got->cursor, working, std::nullopt, cancel, usage);
        }
        if (!got) return 1;
        // Turned back into compact JSON, so that the handle can be pasted whole into the view of
        // prepare_graph.
        value::append_compact_json(*got->data.encode().find("description")->find("handle"), handle_text);
    }
    // Restarted here so that acquiring the root's handle doesn't count towards the prepare_graph
    // figure.
    start = Clock::now();
    snapshot_budget::OwnerCounters prepare_usage;
    OperationOutcome prepared = run_prepare_graph(
        owner,
        parse(R"({"schema":"tc-transcript.snapshot/1","id":"p","operation":"prepare_graph","view":{"attachments":[],"handle":)" +
              handle_text + R"(,"classifier":{"id":"native","version":"1"}})" + members + limits(deadline) + "}"),
        context, cancel, prepare_usage);
    if (!prepared) {
        std::fprintf(stderr, "prepare_graph: %s\n", prepared.error().message.c_str());
        return 1;
    }
    emit("prepared_graph.prepare_registered_ms", seconds_since(start) * 1000, "ms");
    std::string graph_handle;
    value::append_compact_json(*prepared->data.encode().find("handle"), graph_handle);

    // Runs one query through to its last page and emits its figures under the given name. The same
    // usage object goes to each call, and its count of disk reads is reported once at the end.
    auto query_all = [&](const char* name) {
        const Clock::time_point t = Clock::now();
        snapshot_budget::OwnerCounters usage;
        OperationOutcome got = run_query_graph(
            owner,
            parse(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph","handle":)" + graph_handle +
                  R"(,"query":{"kind":"has_tool","pattern":"WebFetch"},"selectors":[])" + limits(deadline) + "}"),
            context, cancel, usage);
        // The first call already returns a page, so counting starts at one; each cursor that comes
        // back means one more.
        int pages = 1;
        while (got && got->cursor) {
            got = *resume_prepared_query(owner, *got->cursor, context, cancel, usage);
            ++pages;
        }
        if (!got) {
            std::fprintf(stderr, "query_graph: %s\n", got.error().message.c_str());
            std::exit(1);
        }
        const double s = seconds_since(t);
        emit(std::string("prepared_graph.query_") + name + "_ms", s * 1000, "ms");
        emit(std::string("prepared_graph.query_") + name + "_per_source_us", s * 1e6 / kSources, "us");
        emit(std::string("prepared_graph.query_") + name + "_pages", pages, "pages");
        emit(std::string("prepared_graph.query_") + name + "_disk_reads", static_cast<double>(usage.prepared_cache_reads), "reads");
    };
    // Has to come before the eviction below, while the facts are still in memory.
    query_all("warm_memory");
    {
        // The enclosing braces release this lock before the next query runs against the same
        // owner.
        StateLock state = lock_snapshot_state(owner);
        // Taken before the eviction, so the retained bytes still include the cached facts.
        const auto gauges = owner_gauges(*state);
        emit("prepared_graph.retained_bytes_per_source",
             static_cast<double>(gauges.retained_total_accounted_bytes) / kSources, "bytes");
        // Facts the graph does not hold leave memory; the disk entries stay.
        std::vector<ledger::SourceKey> keys;
        // The keys are collected first and evicted in a second loop, so the table isn't changed
        // while for_each is walking it.
        state->prepared_facts.table.for_each(
            [&](const ledger::SourceKey& key, const snapshot_prepared::CachedFacts&) { keys.push_back(key); });
        for (const ledger::SourceKey& key : keys)
            snapshot_prepared::evict_cached_facts(state->prepared_facts, state->ledger, key);
    }
    // Same request as before, so the difference between the two sets of figures comes from where
    // the facts are found.
    query_all("warm_disk");

    // Closes the owner before its directory is deleted; the owner reference must not be used after
    // this.
    opened->reset();
    std::error_code ec;
    // The error_code overload doesn't throw when removal fails, and the exit status stays 0.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
