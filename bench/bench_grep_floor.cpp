// The least work a cold grep over a corpus (argv[1] or RZ_BENCH_CORPUS) cannot leave out,
// with nothing else: read every byte, digest it in prefix blocks with SipHash-1-3 (what a
// checkpoint keeps) and tokenise every line with the tokeniser the scan parses lines with.
// No event is built, nothing is decided, charged or written. And the first search of each
// pattern given after the corpus (default "cargo test"): every line read and digested in
// its prefix block, validated, charged as a parsed event, and screened by the patterns over
// its raw bytes; a line the screen passes has its event built and matched as the scan
// matches it (its haystack charged and held as staging). The sources of 8 MiB or more, which
// the first search indexes, also have every line's index line worked out (line digest,
// projected record, distinct quadgrams, from the line's event as the index is built today)
// and written by the index writer in source order: the open block's distinct quadgrams
// folded, the postings of every 64 blocks and the proj, events and segment files written.
// A block of lines is worked out on whichever thread takes it; a source's blocks are fed to
// its writer in order by the thread that finishes the next one. Work goes out a prefix
// block at a time to a thread for every processor the process may run on, so nothing waits
// on anything but that work; `bench/bench_grep.py --floor` prints it beside ripgrep's time.
// The screen passes only lines whose raw bytes match, fewer than a sound screen must (one
// that also keeps the lines whose escapes could make their haystack match): a floor.
// Prints one JSON object a figure (best of RZ_BENCH_REPEAT runs, default 3); asserts nothing.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/scan/index/writer.hpp"
#include "core/support/platform.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace {

namespace scan = rz::core::scan;
using rz::core::scan_checkpoint::kPrefixBlockBytes;

// The sources the first search indexes: at least the checkpoint store's lock threshold.
constexpr std::uint64_t kIndexedSourceBytes = 8'388'608;
constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

rz::core::status::Limits unbounded_limits() {
    return rz::core::status::Limits{kUnbounded, kUnbounded, kUnbounded, kUnbounded,
                                    kUnbounded, kUnbounded, kUnbounded};
}

struct Block {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    std::size_t ordinal = 0;  // within its source
};

// A line of an indexed source, worked out where its block was.
struct IndexedOut {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;  // without its line feed
    scan::IndexedLine line;
};

// The index a first search writes for one source: its blocks' lines handed over in any
// order, fed to the writer in source order by one thread at a time, outside the lock.
class SourceIndex {
public:
    SourceIndex(const std::string& dir, std::uint64_t size, std::size_t blocks)
        : budget_(unbounded_limits(), rz::core::status::kNoDeadline, nullptr), blocks_(blocks) {
        auto opened = rz::core::scan_index::IndexWriter::open(dir, std::nullopt, size, budget_,
                                                                scan::projected_record_texts);
        if (opened.ok() && *opened) writer_.emplace(std::move(**opened));
    }

    void hand(std::size_t ordinal, std::vector<IndexedOut> lines) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_.emplace(ordinal, std::move(lines));
            if (feeding_) return;
            feeding_ = true;
        }
        for (;;) {
            std::vector<IndexedOut> batch;
            bool last = false;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (done_.empty() || done_.begin()->first != next_) {
                    feeding_ = false;
                    return;
                }
                batch = std::move(done_.begin()->second);
                done_.erase(done_.begin());
                last = ++next_ == blocks_;
            }
            feed(batch);
            if (last && writer_) flushed_ = writer_->flush_index_writer().ok();
        }
    }
    bool flushed() const { return flushed_; }

private:
    void feed(std::vector<IndexedOut>& lines) {
        if (!writer_) return;
        for (auto& l : lines) {
            const rz::core::scan_checkpoint::Span span{l.offset, l.len, true, l.line.digest};
            auto& il = l.line;
            (void)writer_->index_scan_line(span, il.digest,
                                           rz::core::scan_index::IndexedRecord{il.encoded, {}, il.content_bytes,
                                                                               &il.quadgrams, il.quadgram_positions,
                                                                               &il.encoded});
            (void)writer_->commit_index_line(l.offset + l.len + 1, {}, true);
        }
    }

    scan::ScanBudget budget_;
    std::optional<rz::core::scan_index::IndexWriter> writer_;
    std::mutex mutex_;
    std::map<std::size_t, std::vector<IndexedOut>> done_;
    std::size_t next_ = 0;
    std::size_t blocks_ = 0;
    bool feeding_ = false;
    bool flushed_ = false;
};

struct Source {
    int fd = -1;
    std::uint64_t size = 0;
    std::size_t blocks = 0;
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
    const std::string* pattern = nullptr;  // the first search of this pattern
};

// What the work gives, kept so that none of it is optimised away.
struct Totals {
    std::atomic<std::uint64_t> lines{0};
    std::atomic<std::uint64_t> digests{0};
    std::atomic<std::uint64_t> hits{0};
};

// One thread's share of a first search: its own budget, charged as the scan charges, and
// its own copy of the compiled patterns.
struct Search {
    explicit Search(const std::string& pattern)
        : budget(unbounded_limits(), rz::core::status::kNoDeadline, nullptr),
          query(scan::compile_grep_patterns({scan::GrepPattern{0, pattern, std::nullopt}}, scan::GrepOptions{},
                                            budget, budget.cancel)
                    .value()) {}

    // The line's event charged, its raw bytes screened, and a line the screen passes
    // built (unless `event` already is) and matched.
    void line(std::string_view bytes, const scan::EventBox* event, Totals& totals) {
        (void)scan::charge_scan_work(budget, 0, 1, budget.cancel);
        bool candidate = false;
        for (const auto& p : query.patterns) {
            auto found = p.regex.find(bytes);
            candidate = candidate || (found.ok() && found->has_value());
        }
        if (!candidate) return;
        scan::LineParse parsed;
        if (event == nullptr) {
            parsed = scan::parse_line_bytes(bytes, simdjson::SIMDJSON_PADDING);
            event = &parsed.event;
        }
        if (!*event) return;
        const scan::ToolNamesMap names;
        const scan::ToolResultsMap results;
        auto hit = scan::match_grep_event(query, scan::SearchEvent{&**event}, scan::event_footprint(**event), names,
                                          results, budget, budget.cancel);
        if (hit.ok() && hit->has_value()) totals.hits += 1;
    }

    scan::ScanBudget budget;
    scan::GrepQuery query;
};

// Reads [at, at + n) of `fd` into the buffer after its first `have` bytes; the bytes read.
std::uint64_t read_more(int fd, Buffer& buffer, std::uint64_t have, std::uint64_t at, std::uint64_t n) {
    char* data = buffer.reserve(static_cast<std::size_t>(have + n));
    const std::uint64_t got = rz::core::support::read_at(fd, data + have, n, at);
    buffer.set_used(static_cast<std::size_t>(have + got));
    return got;
}

// One prefix block: its digest, and every line that starts inside it tokenised (the last
// one read on to its end); for a first search, searched and, in an indexed source, its
// index lines handed to the source's index.
void run_block(const Source& s, const Block& b, const Work& w, Buffer& buffer, Totals& totals, Search* search,
               SourceIndex* index) {
    std::vector<IndexedOut> indexed;
    struct Hand {
        SourceIndex* index;
        std::size_t ordinal;
        std::vector<IndexedOut>& lines;
        ~Hand() {
            if (index) index->hand(ordinal, std::move(lines));
        }
    } hand{index, b.ordinal, indexed};
    const std::uint64_t len = std::min<std::uint64_t>(kPrefixBlockBytes, s.size - b.offset);
    std::uint64_t have = read_more(s.fd, buffer, 0, b.offset, len);
    const char* data = buffer.reserve(static_cast<std::size_t>(have));
    if (w.hash) totals.digests += rz::core::scan_checkpoint::sip13_digest(std::string_view(data, have));
    if (search) search->budget.counts.source_bytes += have;
    if (!w.tokenise || have == 0) return;
    std::uint64_t at = 0;
    if (b.offset != 0) {
        // A line that started in an earlier block is that block's.
        const void* nl = std::memchr(data, '\n', static_cast<std::size_t>(have));
        if (nl == nullptr) return;
        at = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) + 1;
    }
    std::uint64_t lines = 0;
    thread_local std::vector<scan::TextSpan> texts;
    while (at < len) {
        const void* nl = std::memchr(data + at, '\n', static_cast<std::size_t>(have - at));
        while (nl == nullptr && b.offset + have < s.size) {
            const std::uint64_t from = have;
            const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(have, 1 << 20), s.size - b.offset - have);
            const std::uint64_t got = read_more(s.fd, buffer, have, b.offset + have, n);
            if (got == 0) break;
            if (search) search->budget.counts.source_bytes += got;
            have += got;
            data = buffer.reserve(static_cast<std::size_t>(have));
            nl = std::memchr(data + from, '\n', static_cast<std::size_t>(have - from));
        }
        const std::uint64_t end = nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) : have;
        const std::string_view line(data + at, end - at);
        if (index != nullptr) {
            auto parsed = scan::parse_line_bytes(line, simdjson::SIMDJSON_PADDING);
            if (parsed.event) {
                ++lines;
                if (nl != nullptr)
                    indexed.push_back(IndexedOut{b.offset + at, end - at, scan::indexed_line(*parsed.event, line, texts)});
            }
            search->line(line, &parsed.event, totals);
        } else {
            simdjson::dom::element root;
            const auto kind = rz::core::value::tokenise_line(line, simdjson::SIMDJSON_PADDING, root);
            lines += kind == rz::core::value::LineTokens::dom ? 1 : 0;
            if (search) search->line(line, nullptr, totals);
        }
        at = end + 1;
    }
    totals.lines += lines;
}

double run(const std::vector<Source>& sources, const std::vector<Block>& blocks, const Work& w, unsigned threads) {
    Totals totals;
    std::atomic<std::size_t> next{0};
    // A first search writes the indexes of the large sources into a directory of its own,
    // removed once the time is taken.
    std::string dir;
    std::vector<std::unique_ptr<SourceIndex>> indexes(sources.size());
    if (w.pattern) {
        std::string pattern = (std::filesystem::temp_directory_path() / "rz-bench-grep-floor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a directory for the indexes\n");
            std::exit(1);
        }
        dir = pattern;
    }
    const auto start = rz::bench::Clock::now();
    for (std::size_t i = 0; w.pattern && i < sources.size(); ++i) {
        if (sources[i].size < kIndexedSourceBytes) continue;
        const std::string at = dir + "/" + std::to_string(i) + ".idx";
        ::mkdir(at.c_str(), 0700);
        indexes[i] = std::make_unique<SourceIndex>(at, sources[i].size, sources[i].blocks);
    }
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Buffer buffer;
            std::optional<Search> search;
            if (w.pattern) search.emplace(*w.pattern);
            for (std::size_t i = next++; i < blocks.size(); i = next++) {
                const Block& b = blocks[i];
                run_block(sources[b.source], b, w, buffer, totals, search ? &*search : nullptr, indexes[b.source].get());
            }
        });
    for (auto& t : pool) t.join();
    std::size_t flushed = 0;
    for (auto& index : indexes) {
        flushed += index && index->flushed() ? 1 : 0;
        index.reset();  // its writes ended
    }
    const double seconds = rz::bench::seconds_since(start);
    if (!dir.empty()) {
        std::uintmax_t bytes = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.is_regular_file()) bytes += e.file_size();
        std::filesystem::remove_all(dir);
        std::fprintf(stderr, "first search of %s: %llu lines, %llu hits, %zu indexes of %.0f MiB written\n",
                     w.pattern->c_str(), static_cast<unsigned long long>(totals.lines.load()),
                     static_cast<unsigned long long>(totals.hits.load()), flushed, static_cast<double>(bytes) / (1 << 20));
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const char* corpus = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (corpus == nullptr) {
        std::fprintf(stderr, "usage: bench_grep_floor CORPUS_DIR [PATTERN]...\n");
        return 2;
    }
    std::vector<std::string> patterns;
    for (int i = 2; i < argc; ++i) patterns.emplace_back(argv[i]);
    if (patterns.empty()) patterns.emplace_back("cargo test");
    std::vector<Source> sources;
    std::vector<Block> blocks;
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        Source s{fd, entry.file_size(), 0};
        for (std::uint64_t o = 0; o < s.size; o += kPrefixBlockBytes) blocks.push_back(Block{sources.size(), o, s.blocks++});
        sources.push_back(s);
        total += s.size;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned threads =
        ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    const char* repeat_text = std::getenv("RZ_BENCH_REPEAT");
    const int repeat = std::max(1, repeat_text ? std::atoi(repeat_text) : 3);
    struct Figure {
        std::string name;
        Work work;
    };
    std::vector<Figure> figures;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        figures.push_back({"grep_floor.first_search_" + std::to_string(i + 1), {true, true, &patterns[i]}});
    figures.push_back({"grep_floor.read_hash_tokenise", {true, true}});
    figures.push_back({"grep_floor.read_tokenise", {false, true}});
    figures.push_back({"grep_floor.read_hash", {true, false}});
    std::fprintf(stderr, "%zu files, %.0f MiB, %u threads\n", sources.size(), static_cast<double>(total) / (1 << 20),
                 threads);
    for (const auto& f : figures) {
        std::vector<double> runs;
        for (int i = 0; i < repeat; ++i) runs.push_back(run(sources, blocks, f.work, threads));
        rz::bench::emit(f.name, *std::min_element(runs.begin(), runs.end()), "s", nullptr, 0, nullptr, runs);
    }
    return 0;
}
