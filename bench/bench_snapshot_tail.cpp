// Benchmark of the snapshot tail: the last 50 events of a transcript of about 1 GB, read
// backwards from its end in steps of the owner's default 8 MiB, as one "tail" request to an
// owner of the default configuration (the whole round trip: admission, reply, exposure). The transcript is
// RZ_BENCH_TAIL_FILE when set, else generated under the temporary directory
// (RZ_BENCH_TAIL_MB, default 1024) and deleted afterwards. Prints the best and every run
// of RZ_BENCH_REPEAT (default 5) cold opens, the bytes each read and the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/value/value.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
using namespace rz::core;

// Lines of the usual shapes with a heavy tail: most a few hundred bytes, some tens of KB,
// one in a thousand a tool result of a few MB.
std::string generate(std::uint64_t target_bytes) {
    const std::string path = rz::bench::make_input_file("tail");
    if (path.empty()) return {};
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0;
    rz::bench::XorShift next;
    for (std::uint64_t i = 0; written < target_bytes; ++i) {
        const std::uint64_t r = next() % 1000;
        const std::size_t payload = r == 0 ? 2'000'000 + next() % 3'000'000 : r < 50 ? 20'000 + next() % 40'000 : 80 + next() % 600;
        char head[256];
        std::snprintf(head, sizeof head,
                      R"({"type":"%s","uuid":"u%llu","sessionId":"bench","timestamp":"2025-01-01T00:%02llu:%02llu.000Z","message":{"role":"%s","model":"m","content":)",
                      i % 2 ? "assistant" : "user", static_cast<unsigned long long>(i),
                      static_cast<unsigned long long>((i / 60) % 60), static_cast<unsigned long long>(i % 60),
                      i % 2 ? "assistant" : "user");
        std::string line = head;
        line += i % 2 ? R"([{"type":"text","text":")" : "\"";
        line.append(payload, 'a' + static_cast<char>(i % 26));
        line += i % 2 ? "\"}]}}\n" : "\"}}\n";
        out << line;
        written += line.size();
    }
    return path;
}

}  // namespace

int main() {
    const char* given = std::getenv("RZ_BENCH_TAIL_FILE");
    const char* mb = std::getenv("RZ_BENCH_TAIL_MB");
    const char* repeat_env = std::getenv("RZ_BENCH_REPEAT");
    const int repeat = repeat_env ? std::max(1, std::atoi(repeat_env)) : 5;
    const std::uint64_t size_mb = mb ? std::strtoull(mb, nullptr, 10) : 1024;
    const std::string path = given ? std::string(given) : generate(size_mb << 20);
    if (path.empty()) {
        std::fprintf(stderr, "bench_snapshot_tail: cannot write the transcript\n");
        return 1;
    }
    // An owner of the default configuration, its cache under a directory of its own.
    char dir[] = "/tmp/rz-bench-tail-owner-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    ::setenv("TMPDIR", dir, 1);
    auto opened = snapshot_service::open_snapshot_service(*value::parse_json_text("{}"));
    if (!opened.ok()) {
        std::fprintf(stderr, "bench_snapshot_tail: %s\n", opened.error().message.c_str());
        return 1;
    }
    snapshot_service::OwnerHandle owner = std::move(opened).value();
    const value::Value context = *value::parse_json_text(
        R"({"claimant":"bench","admission":"review","authority":{"kind":"user","effective_uid":")" +
        std::to_string(::geteuid()) + R"("},"registry_generation":")" + owner->default_registry_generation + "\"}");
    std::string quoted;
    value::append_compact_json(value::Value::string(path), quoted);
    const value::Value request = *value::parse_json_text(
        R"({"schema":"tc-transcript.snapshot/1","id":"b","operation":"tail","count":50,"path":)" + quoted +
        R"(,"deadline_unix_ms":18446744073709551615,"limits":{"max_read_bytes":1099511627776,"max_source_read_bytes":1099511627776,"max_events":256,"max_items":256,"max_output_bytes":16777216,"max_discovery_entries":0,"max_sources":1}})");
    const status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::vector<double> runs;
    std::uint64_t bytes_read = 0;
    std::size_t events = 0;
    for (int k = 0; k < repeat; ++k) {
        const Clock::time_point start = Clock::now();
        const value::Value reply = snapshot_service::serve_snapshot_request(*owner, request, context, cancel);
        runs.push_back(seconds_since(start) * 1000);
        if (reply.find("status")->as_string() != "ok") {
            std::fprintf(stderr, "bench_snapshot_tail: %s\n", std::string(reply.find("reason")->as_string()).c_str());
            owner.reset();
            std::filesystem::remove_all(dir);
            if (!given) std::filesystem::remove(path);
            return 1;
        }
        events = reply.find("data")->find("records_json")->as_array().size();
        bytes_read = reply.find("usage")->find("source_bytes_read")->as_u64();
    }
    const std::uint64_t file_size = std::filesystem::file_size(path);
    owner.reset();
    std::filesystem::remove_all(dir);
    if (!given) std::filesystem::remove(path);
    emit("snapshot.tail_last_50_events_ms", *std::min_element(runs.begin(), runs.end()), "ms", nullptr, 0, "< 20 ms",
         runs);
    emit("snapshot.tail_events_returned", static_cast<double>(events), "events");
    emit("snapshot.tail_bytes_read", static_cast<double>(bytes_read), "bytes");
    emit("snapshot.tail_file_bytes", static_cast<double>(file_size), "bytes");
    return 0;
}
