// The least work a cold grep over a corpus (argv[1] or RZ_BENCH_CORPUS) cannot leave out,
// with nothing else: read every byte, digest it in prefix blocks with SipHash-1-3 (what a
// checkpoint keeps) and tokenise every line with the tokeniser the scan parses lines with.
// No event is built, nothing is decided, charged or written. And the same with every line's
// event built as the scan builds it, and for the sources of 8 MiB or more (those the first
// search indexes) its index line worked out (line digest, projected record, distinct
// quadgrams): what a first search does per line, with no scan thread in between. Work goes out a prefix block
// at a time to a thread for every processor the process may run on, so nothing waits on
// anything but that work; `bench/bench_grep.py --floor` prints it beside ripgrep's time.
// Prints one JSON object a figure (best of RZ_BENCH_REPEAT runs, default 3); asserts nothing.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/support/platform.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace {

using rz::core::scan_checkpoint::kPrefixBlockBytes;

struct Source {
    int fd = -1;
    std::uint64_t size = 0;
};

struct Block {
    std::size_t source = 0;
    std::uint64_t offset = 0;
};

// A read buffer that keeps the tokeniser's padding readable past its bytes and grows
// without zeroing what it will overwrite.
class Buffer {
public:
    char* reserve(std::size_t n) {
        const std::size_t need = n + simdjson::SIMDJSON_PADDING;
        if (need > room_) {
            auto bigger = std::make_unique_for_overwrite<char[]>(need);
            std::memcpy(bigger.get(), data_.get(), used_);
            data_ = std::move(bigger);
            room_ = need;
        }
        return data_.get();
    }
    void set_used(std::size_t n) { used_ = n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t room_ = 0;
    std::size_t used_ = 0;
};

struct Work {
    bool hash = true;
    bool tokenise = true;
    bool build = false;  // the event of every line, and the index line of a large source's
};

// The sources the first search indexes: at least the checkpoint store's lock threshold.
constexpr std::uint64_t kIndexedSourceBytes = 8'388'608;

// What the work gives, kept so that none of it is optimised away.
struct Totals {
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> digests{0};
};

// Reads [at, at + n) of `fd` into the buffer after its first `have` bytes; the bytes read.
std::uint64_t read_more(int fd, Buffer& buffer, std::uint64_t have, std::uint64_t at, std::uint64_t n) {
    char* data = buffer.reserve(static_cast<std::size_t>(have + n));
    const std::uint64_t got = rz::core::support::read_at(fd, data + have, n, at);
    buffer.set_used(static_cast<std::size_t>(have + got));
    return got;
}

// One prefix block: its digest, and every line that starts inside it tokenised (the last
// one read on to its end).
void run_block(const Source& s, const Block& b, const Work& w, Buffer& buffer, Totals& totals) {
    const std::uint64_t len = std::min<std::uint64_t>(kPrefixBlockBytes, s.size - b.offset);
    std::uint64_t have = read_more(s.fd, buffer, 0, b.offset, len);
    const char* data = buffer.reserve(static_cast<std::size_t>(have));
    if (w.hash) totals.digests += rz::core::scan_checkpoint::sip13_digest(std::string_view(data, have));
    if (!w.tokenise || have == 0) return;
    std::uint64_t at = 0;
    if (b.offset != 0) {
        // A line that started in an earlier block is that block's.
        const void* nl = std::memchr(data, '\n', static_cast<std::size_t>(have));
        if (nl == nullptr) return;
        at = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) + 1;
    }
    std::uint64_t lines = 0;
    while (at < len) {
        const void* nl = std::memchr(data + at, '\n', static_cast<std::size_t>(have - at));
        while (nl == nullptr && b.offset + have < s.size) {
            const std::uint64_t from = have;
            const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(have, 1 << 20), s.size - b.offset - have);
            const std::uint64_t got = read_more(s.fd, buffer, have, b.offset + have, n);
            if (got == 0) break;
            have += got;
            data = buffer.reserve(static_cast<std::size_t>(have));
            nl = std::memchr(data + from, '\n', static_cast<std::size_t>(have - from));
        }
        const std::uint64_t end = nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) : have;
        const std::string_view line(data + at, end - at);
        if (w.build) {
            thread_local std::vector<rz::core::scan::TextSpan> texts;
            auto parsed = rz::core::scan::parse_line_bytes(line, simdjson::SIMDJSON_PADDING);
            if (parsed.event) {
                ++lines;
                if (s.size >= kIndexedSourceBytes)
                    totals.digests += rz::core::scan::indexed_line(*parsed.event, line, texts).quadgrams.size();
            }
        } else {
            simdjson::dom::element root;
            const auto kind = rz::core::value::tokenise_line(line, simdjson::SIMDJSON_PADDING, root);
            lines += kind == rz::core::value::LineTokens::dom ? 1 : 0;
        }
        at = end + 1;
    }
    totals.lines += lines;
}

double run(const std::vector<Source>& sources, const std::vector<Block>& blocks, const Work& w, unsigned threads) {
    Totals totals;
    std::atomic<std::size_t> next{0};
    const auto start = rz::bench::Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Buffer buffer;
            for (std::size_t i = next++; i < blocks.size(); i = next++)
                run_block(sources[blocks[i].source], blocks[i], w, buffer, totals);
        });
    for (auto& t : pool) t.join();
    return rz::bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const char* corpus = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (corpus == nullptr) {
        std::fprintf(stderr, "usage: bench_grep_floor CORPUS_DIR\n");
        return 2;
    }
    std::vector<Source> sources;
    std::vector<Block> blocks;
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::uint64_t size = entry.file_size();
        for (std::uint64_t o = 0; o < size; o += kPrefixBlockBytes) blocks.push_back(Block{sources.size(), o});
        sources.push_back(Source{fd, size});
        total += size;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned threads =
        ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    const char* repeat_text = std::getenv("RZ_BENCH_REPEAT");
    const int repeat = std::max(1, repeat_text ? std::atoi(repeat_text) : 3);
    struct Figure {
        const char* name;
        Work work;
    };
    const Figure figures[] = {{"grep_floor.read_hash_build_index", {true, true, true}},
                              {"grep_floor.read_hash_tokenise", {true, true}},
                              {"grep_floor.read_tokenise", {false, true}},
                              {"grep_floor.read_hash", {true, false}}};
    std::fprintf(stderr, "%zu files, %.0f MiB, %u threads\n", sources.size(), static_cast<double>(total) / (1 << 20),
                 threads);
    for (const auto& f : figures) {
        std::vector<double> runs;
        for (int i = 0; i < repeat; ++i) runs.push_back(run(sources, blocks, f.work, threads));
        rz::bench::emit(f.name, *std::min_element(runs.begin(), runs.end()), "s", nullptr, 0, nullptr, runs);
    }
    return 0;
}
