// The least work a cold grep over a corpus (argv[1] or RZ_BENCH_CORPUS) cannot leave out,
// with nothing else, done by the components the scan itself uses.
//
// The first search of each pattern given after the corpus (default "cargo test"), one fused
// pass over each run of four prefix blocks of a source, read in pieces that stay in the
// second level cache while they are worked on:
// - every byte read and charged, and each 4 MiB prefix block digested with SipHash-1-3, the
//   four independent blocks of a run side by side (SipHash13x4);
// - every line's JSON validated by the line tokeniser and the line charged as a parsed
//   event: the events limit, the work of each content block, its slot's staging; its tool
//   uses' names kept for the checkpoint;
// - every line screened over its raw bytes by the patterns' piece literals, soundly (a line
//   with an escape that could write a literal's byte passes too); only a line the screen
//   passes has an event built (from the tokens already made), charged at its footprint and
//   matched as the scan matches, and each hit is rendered as its --scan-json line, charged
//   and written;
// - for the sources of 8 MiB or more, which the first search indexes, every line's index line
//   (its digest, its projected record encoded from the tokens, its distinct quadgrams) fed in
//   source order to the index writer, which folds, posts and writes the index files;
// - the sources found under the corpus and opened; every source's keys, its checkpoint looked
//   for, a large source's build lock, and its checkpoint saved (file, query and index layers)
//   into a scan state directory of the run's own.
// No event is built for a line that cannot match, but for a line of an indexed source that is
// not a user or assistant entry, whose projected record only its event gives.
//
// Then the per-byte work alone: read, digest and tokenise every line (`read_hash_tokenise`;
// no event built, nothing decided, charged or written), and each half (`read_tokenise`,
// `read_hash`).
//
// Work goes out a run of blocks at a time to a thread for every processor the process may
// run on; a source's runs are handed to its writer and checkpoint in order by the thread that
// finishes the next one. `bench/bench_grep.py --floor` prints it beside the cold grep.
// Prints one JSON object a figure (best of RZ_BENCH_REPEAT runs, default 3); asserts nothing.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "core/parse/driver.hpp"
#include "core/render/event_json.hpp"
#include "core/render/json_tree.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/scan/index/store.hpp"
#include "core/scan/index/writer.hpp"
#include "core/support/hash.hpp"
#include "core/support/platform.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace {

namespace scan = rz::core::scan;
namespace sidx = rz::core::scan_index;
namespace checkpoint = rz::core::scan_checkpoint;
using checkpoint::kPrefixBlockBytes;
using rz::core::support::SipHash13Stream;
using rz::core::support::SipHash13x4;

constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
// A prefix block's share of one read: four of them fill half of a core's second level cache
// (512 KiB on the machines this is measured on), so that a piece is still there when its
// lines are walked after its digest.
constexpr std::uint64_t kPieceBytes = 64 * 1024;
constexpr int kLanes = 4;

rz::core::status::Limits unbounded_limits() {
    return rz::core::status::Limits{kUnbounded, kUnbounded, kUnbounded, kUnbounded,
                                    kUnbounded, kUnbounded, kUnbounded};
}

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
    std::size_t room() const noexcept { return room_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t room_ = 0;
    std::size_t used_ = 0;
};

// ---- The first search ----

// A line of an indexed source, worked out where its run of blocks was.
struct IndexedOut {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;  // without its line feed
    std::array<std::uint8_t, 64> fence{};
    std::size_t fence_len = 0;
    scan::IndexedLine line;
};

// What one run of blocks gives its source, in the order of its lines.
struct RunOut {
    std::vector<checkpoint::PrefixPair> prefix;
    std::vector<std::pair<std::string, std::string>> names;  // tool-use id, name
    std::vector<IndexedOut> indexed;
    std::string hits;  // the rendered lines
    std::uint64_t events = 0;
    std::uint64_t matched = 0;
};

rz::core::scan::SourceIdentity identity_of(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return scan::source_identity_of(st);
}

struct Source {
    std::string path;
    int fd = -1;
    std::uint64_t size = 0;
    std::size_t runs = 0;
};

// One source of a first search: its keys, lock and index writer, and the runs of its blocks
// handed over in any order, taken in source order by one thread at a time, outside the lock.
class SourceScan {
public:
    SourceScan(const Source& s, const sidx::CheckpointStore& store, const scan::GrepQuery& query, int out)
        : source_(s),
          store_(store),
          out_(out),
          budget_(unbounded_limits(), rz::core::status::kNoDeadline, nullptr),
          identity_(identity_of(s.fd)),
          generation_(scan::stream_identity(identity_)),
          counts_(query.patterns.size(), 0) {
        auto keys = scan::build_grep_checkpoint_key(query, store, s.path, identity_, false);
        if (!keys.ok()) return;
        keys_ = std::move(*keys);
        (void)sidx::load_checkpoint(store, keys_->source_key, kUnbounded);
    }

    // Called by each thread that takes a run of the source before it walks its lines: the
    // first takes a large source's build lock, held until its checkpoint is saved.
    void begin() {
        std::call_once(begun_, [&] {
            if (!keys_ || source_.size < store_.lock_threshold) return;
            lock_ = sidx::lock_checkpoint(store_, keys_->source_key);
            indexed_.store(lock_.has_value());
        });
    }
    bool indexed() const noexcept { return indexed_.load(std::memory_order_relaxed); }
    const std::string& generation() const noexcept { return generation_; }

    void hand(std::size_t ordinal, RunOut run) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_.emplace(ordinal, std::move(run));
            if (feeding_) return;
            feeding_ = true;
        }
        for (;;) {
            RunOut next;
            bool last = false;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (done_.empty() || done_.begin()->first != next_) {
                    feeding_ = false;
                    return;
                }
                next = std::move(done_.begin()->second);
                done_.erase(done_.begin());
                last = ++next_ == source_.runs;
            }
            feed(next);
            if (last) finish();
        }
    }
    bool saved() const noexcept { return saved_; }

private:
    void feed(RunOut& run) {
        // The writer (and its thread of writes) is opened when its source is reached, as the
        // scan opens it, not with every source at the start.
        if (indexed_ && !writer_ && !opened_) {
            opened_ = true;
            auto opened = sidx::IndexWriter::open(sidx::checkpoint_index_path(store_, keys_->source_key), std::nullopt,
                                                  source_.size, budget_, scan::projected_record_texts);
            if (opened.ok() && *opened) writer_.emplace(std::move(**opened));
        }
        for (auto& l : run.indexed) {
            if (!writer_) break;
            const checkpoint::Span span{l.offset, l.len, true, l.line.digest};
            auto& il = l.line;
            (void)writer_->index_scan_line(span, il.digest,
                                           sidx::IndexedRecord{il.encoded, {}, il.content_bytes, &il.quadgrams,
                                                                il.quadgram_positions, &il.encoded});
            (void)writer_->commit_index_line(l.offset + l.len + 1, std::span(l.fence.data(), l.fence_len), true);
        }
        for (auto& [id, name] : run.names) {
            auto [it, fresh] = names_.try_emplace(std::move(id), scan::ToolUseName{name, false});
            if (!fresh) it->second.name = std::move(name);
        }
        prefix_.insert(prefix_.end(), run.prefix.begin(), run.prefix.end());
        events_ += run.events;
        counts_[0] += run.matched;
        if (!run.hits.empty()) (void)!::write(out_, run.hits.data(), run.hits.size());
    }

    // The source's layers saved as its checkpoint, with the index layer of a fresh index.
    void finish() {
        if (!keys_) return;
        checkpoint::SourceRecord record;
        record.key = keys_->source_key;
        record.size = source_.size;
        record.revision = scan::source_revision(identity_);
        auto& file = record.file;
        file.committed = source_.size;
        std::array<char, 64> tail{};
        const std::uint64_t keep = std::min<std::uint64_t>(source_.size, tail.size());
        const std::uint64_t got = rz::core::support::read_at(source_.fd, tail.data(), keep, source_.size - keep);
        file.fence.assign(tail.data(), tail.data() + got);
        file.sniffed = true;
        file.events = events_;
        const auto sorted = scan::sorted_tool_use_names(names_);
        file.names.reserve(sorted.size());
        for (const auto* e : sorted) file.names.emplace_back(e->first, e->second.name);
        file.prefix = std::move(prefix_);
        if (writer_) {
            auto layer = writer_->flush_index_writer();
            if (layer.ok()) file.index = std::move(layer).value();
        }
        checkpoint::QueryLayer q;
        q.key = keys_->query_key;
        q.committed = source_.size;
        q.parsed = q.decided = q.emitted = events_;
        q.reducer = checkpoint::ReducerState{counts_, counts_[0], true};
        record.queries.push_back(std::move(q));
        const bool fresh = file.index.has_value();
        saved_ = sidx::save_checkpoint(store_, std::move(record), fresh, nullptr, kUnbounded).ok();
        writer_.reset();  // its writes ended
        lock_.reset();
    }

    const Source& source_;
    const sidx::CheckpointStore& store_;
    int out_;
    scan::ScanBudget budget_;
    scan::SourceIdentity identity_;
    std::string generation_;
    std::optional<scan::GrepCheckpointKeys> keys_;
    std::optional<rz::core::support::UniqueFd> lock_;
    std::optional<sidx::IndexWriter> writer_;
    std::once_flag begun_;
    std::atomic<bool> indexed_{false};
    bool opened_ = false;
    std::mutex mutex_;
    std::map<std::size_t, RunOut> done_;
    std::size_t next_ = 0;
    bool feeding_ = false;
    scan::ToolUseNames names_;
    std::vector<checkpoint::PrefixPair> prefix_;
    std::uint64_t events_ = 0;
    std::vector<std::uint64_t> counts_;
    bool saved_ = false;
};

// Whether a line's raw bytes may hold a match of the pattern: one of its piece literals is
// there as it stands, or an escape of the line could write one of a literal's bytes. A
// pattern without piece literals, or with a literal that JSON's syntax could split or that
// case folding could change, passes every line.
class Screen {
public:
    explicit Screen(const scan::CompiledPattern& p, bool ignore_case) : literals_(p.piece_literals) {
        every_ = literals_.empty() || ignore_case;
        for (const auto& l : literals_)
            for (const unsigned char c : l) {
                if (c < 0x20 || c == '"' || c == '\\' || c == '{' || c == '}' || c == '[' || c == ']' || c == ':' ||
                    c == ',')
                    every_ = true;
                bytes_[c] = true;
                slash_ = slash_ || c == '/';
                high_ = high_ || c >= 0x80;
            }
    }

    bool passes(std::string_view raw) const {
        if (every_) return true;
        for (const auto& l : literals_)
            if (scan::contains_bytes(raw, l)) return true;
        // Only an escape can make a literal of the decoded text that the raw bytes lack: of
        // the short ones only \/ writes a byte a literal may hold, and a \u may write any
        // (an escaped backslash before a u or a slash passes the line too, soundly).
        if (slash_ && raw.find("\\/") != std::string_view::npos) return true;
        for (std::size_t at = raw.find("\\u"); at != std::string_view::npos; at = raw.find("\\u", at + 2)) {
            if (at + 6 > raw.size()) return true;
            unsigned v = 0;
            for (std::size_t k = at + 2; k < at + 6; ++k) {
                const char h = raw[k];
                v = v * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            }
            if (v >= 0x80 ? high_ : bytes_[v & 0x7f]) return true;
        }
        return false;
    }

private:
    std::vector<std::string> literals_;
    std::array<bool, 256> bytes_{};
    bool every_ = false;
    bool slash_ = false;
    bool high_ = false;
};

std::string_view text_of(rz::core::value::DomNode n) {
    return n && n.is_string() ? n.as_string() : std::string_view();
}

// One thread's share of a first search: its own budget, charged as the scan charges, its own
// copy of the compiled patterns and the line tokeniser of its thread.
class Search {
public:
    explicit Search(const std::string& pattern)
        : budget_(unbounded_limits(), rz::core::status::kNoDeadline, nullptr),
          query_(scan::compile_grep_patterns({scan::GrepPattern{0, pattern, std::nullopt}}, scan::GrepOptions{},
                                             budget_, budget_.cancel)
                     .value()) {
        for (const auto& p : query_.patterns) screens_.emplace_back(p, query_.options.ignore_case);
    }

    scan::ScanBudget& budget() noexcept { return budget_; }
    std::uint64_t hits() const noexcept { return hits_; }

    // One line without its line feed, `readable_after` bytes after it readable.
    void line(std::string_view bytes, std::size_t readable_after, std::uint64_t offset, bool terminated,
              SourceScan& source, const std::string& path, RunOut& out) {
        auto& cancel = budget_.cancel;
        if (!rz::core::status::check_request_live(cancel, budget_.deadline_unix_ms).ok()) return;
        if (scan::remaining_scan_budget(budget_).remaining.max_events == 0) return;
        budget_.counts.parsed_events += 1;
        simdjson::dom::element root;
        const auto kind = rz::core::value::tokenise_line(bytes, readable_after, root);
        if (kind == rz::core::value::LineTokens::skip) return;
        scan::EventBox event;
        std::optional<rz::core::value::DomNode> line;
        if (kind == rz::core::value::LineTokens::dom) {
            line.emplace(root);
        } else if (!(event = scan::parse_line_bytes(bytes, readable_after).event)) {
            return;
        }
        out.events += 1;
        // The charges of the line's content blocks, and the names of its tool uses.
        if (line) {
            const auto content = line->find("message").find("content");
            if (content && content.is_array()) {
                for (const auto b : content.elements()) {
                    std::uint64_t cost = 1;
                    const std::string_view t = text_of(b.find("type"));
                    if (t == "tool_use") {
                        const auto id = text_of(b.find("id")), name = text_of(b.find("name"));
                        cost += id.size() + name.size();
                        out.names.emplace_back(id, name);
                    } else if (t == "tool_result") {
                        cost += text_of(b.find("tool_use_id")).size();
                    }
                    (void)scan::charge_scan_work(budget_, cost, 0, cancel);
                }
            } else if (content) {
                (void)scan::charge_scan_work(budget_, 1, 0, cancel);
            }
        }
        bool candidate = false;
        for (const auto& s : screens_) candidate = candidate || s.passes(bytes);
        // A user or assistant entry's record is encoded from its tokens; any other line's
        // from its event.
        bool from_tokens = false;
        if (line) {
            const std::string_view type = text_of(line->find("type"));
            from_tokens = type == "user" || type == "assistant";
        }
        if ((candidate || (source.indexed() && terminated && !from_tokens)) && !event) {
            rz::core::value::RawValueTally tally;
            auto read = rz::core::parse::read_entry_value(*line, tally);
            if (!read.ok() || !*read) return;
            event = std::make_unique<rz::core::model::TranscriptEvent>(std::move(**read));
        }
        if (source.indexed() && terminated) {
            static const rz::core::model::TranscriptEvent kUnread{};
            IndexedOut& ix = out.indexed.emplace_back();
            ix.offset = offset;
            ix.len = bytes.size();
            const std::size_t keep = std::min<std::size_t>(bytes.size(), 63);
            std::memcpy(ix.fence.data(), bytes.data() + bytes.size() - keep, keep);
            ix.fence[keep] = '\n';
            ix.fence_len = keep + 1;
            const scan::LineJson json{line ? &*line : nullptr, nullptr};
            ix.line = scan::indexed_line(event ? *event : kUnread, bytes, texts_, line ? &json : nullptr);
        }
        if (!candidate) {
            // The slot of an event that cannot match, decided at once.
            auto slot = scan::reserve_staging_bytes(budget_, scan::kSlotBytes, cancel);
            (void)scan::charge_scan_work(budget_, 0, 1, cancel);
            return;
        }
        const std::uint64_t footprint = scan::event_footprint(*event);
        auto slot = scan::reserve_staging_bytes(budget_, footprint + scan::kSlotBytes, cancel);
        const scan::ToolNamesMap names;
        const scan::ToolResultsMap results;
        auto hit = scan::match_grep_event(query_, scan::SearchEvent{&*event}, footprint, names, results, budget_,
                                          cancel);
        if (!hit.ok() || !hit->has_value()) return;
        out.matched += 1;
        hits_ += 1;
        render(*event, out.events - 1, path, source.generation(), out.hits);
    }

private:
    // A hit's --scan-json line, held as staging while it is built, charged and kept to be
    // written.
    void render(const rz::core::model::TranscriptEvent& event, std::uint64_t ordinal, const std::string& path,
                const std::string& generation, std::string& out) {
        namespace render = rz::core::render;
        auto hold = scan::reserve_staging_bytes(budget_, 4'096 + 4 * scan::event_footprint(event), budget_.cancel);
        render::JsonTree object = render::render_event_json(ordinal, event);
        auto& members = object.as_object();
        members.insert(members.begin(), render::JsonMember("path", render::JsonTree::string(path)));
        members.emplace_back("generation", render::JsonTree::string(generation));
        members.emplace_back("pattern_ids", render::JsonTree::array({render::JsonTree::u64(0)}));
        std::string text;
        render::write_json_tree(object, text);
        budget_.counts.output_bytes += text.size() + 2;
        out += text;
        out += ",\n";
    }

    scan::ScanBudget budget_;
    scan::GrepQuery query_;
    std::vector<Screen> screens_;
    std::vector<scan::TextSpan> texts_;
    std::uint64_t hits_ = 0;
};

struct Run {
    std::size_t source = 0;
    std::uint64_t offset = 0;
    std::size_t ordinal = 0;  // within its source
};

// One run of up to four prefix blocks in one pass: read a piece of each block at a time, the
// pieces digested side by side and then the lines they finish walked while they are cached.
// A block's lines are those that start in it, the last one read on to its end.
void search_run(const Source& s, SourceScan& scan_of, const Run& r, Buffer& buffer, Search& search) {
    scan_of.begin();
    RunOut out;
    const std::uint64_t B = kPrefixBlockBytes;
    const std::uint64_t len = std::min<std::uint64_t>(kLanes * B, s.size - r.offset);
    const int lanes = static_cast<int>((len + B - 1) / B);
    const int whole = static_cast<int>(len / B);
    // One byte before the run, which tells whether a line starts at its first byte.
    const std::uint64_t lead = r.offset == 0 ? 0 : 1;
    char* base = buffer.reserve(static_cast<std::size_t>(lead + len));
    buffer.set_used(static_cast<std::size_t>(lead + len));
    auto& budget = search.budget();
    const auto lane_len = [&](int j) { return std::min<std::uint64_t>(B, len - static_cast<std::uint64_t>(j) * B); };
    // Where the next line of each lane starts (in run offsets), or where its search for its
    // first line start goes on.
    std::array<std::uint64_t, kLanes> at{};
    std::array<bool, kLanes> started{};
    std::array<std::uint64_t, kLanes> seek{};
    // How far each lane's line feed search has gone: a long line's search goes on from
    // there as its pieces come, never from the line's start again.
    std::array<std::uint64_t, kLanes> searched{};
    std::array<RunOut, kLanes> lane_out;
    const SipHash13Stream fresh[4];
    SipHash13x4 four(fresh);
    std::array<SipHash13Stream, kLanes> one;
    const bool side_by_side = whole >= 2;
    std::uint64_t have = 0;  // the run's bytes read, all lanes read up to `t`
    const auto walk = [&](int j, std::uint64_t upto, bool last) {
        char* data = base + lead;
        const std::uint64_t lane_start = static_cast<std::uint64_t>(j) * B, lane_end = lane_start + lane_len(j);
        if (!started[j]) {
            if (lane_start == 0 && lead == 0) {
                started[j] = true;
            } else {
                // A line starts right after a line feed: the search starts at the byte before
                // the lane (read with its first piece), in buffer positions.
                std::uint64_t& from = seek[static_cast<std::size_t>(j)];
                if (from == 0) from = lead + lane_start - 1;
                const void* nl = std::memchr(base + from, '\n', static_cast<std::size_t>(lead + upto - from));
                if (nl == nullptr) {
                    from = lead + upto;
                    if (!last && upto < lane_end) return;
                    at[j] = lane_end;  // no line starts in this lane
                } else {
                    at[j] = static_cast<std::uint64_t>(static_cast<const char*>(nl) - base) - lead + 1;
                }
                started[j] = true;
            }
        }
        while (at[j] < lane_end) {
            std::uint64_t& done = searched[static_cast<std::size_t>(j)];
            const std::uint64_t from = std::max(at[j], done);
            const void* nl = std::memchr(data + from, '\n', static_cast<std::size_t>(std::max(upto, from) - from));
            std::uint64_t end = 0;
            bool terminated = nl != nullptr;
            if (nl == nullptr) {
                done = std::max(upto, from);
                if (!last) return;
                // The last line of the run reads on past it to its end.
                std::uint64_t total = len;
                while (nl == nullptr && r.offset + total < s.size) {
                    const std::uint64_t n =
                        std::min<std::uint64_t>(std::max<std::uint64_t>(total, 1 << 20), s.size - r.offset - total);
                    base = buffer.reserve(static_cast<std::size_t>(lead + total + n));
                    data = base + lead;
                    const std::uint64_t got = rz::core::support::read_at(s.fd, data + total, n, r.offset + total);
                    if (got == 0) break;
                    (void)scan::charge_source_bytes(budget, got);
                    nl = std::memchr(data + total, '\n', static_cast<std::size_t>(got));
                    total += got;
                    buffer.set_used(static_cast<std::size_t>(lead + total));
                }
                terminated = nl != nullptr;
                end = nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) : total;
                upto = total;
            } else {
                end = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data);
            }
            const std::string_view line(data + at[j], static_cast<std::size_t>(end - at[j]));
            const std::size_t after = buffer.room() - static_cast<std::size_t>(lead + end);
            search.line(line, after, r.offset + at[j], terminated, scan_of, s.path,
                        lane_out[static_cast<std::size_t>(j)]);
            at[j] = end + 1;
        }
    };
    for (std::uint64_t t = 0; t < B && t < len; t += kPieceBytes) {
        const char* piece[4];
        std::uint64_t n = 0;
        for (int j = 0; j < lanes; ++j) {
            const std::uint64_t lane_start = static_cast<std::uint64_t>(j) * B;
            if (t >= lane_len(j)) continue;
            const std::uint64_t m = std::min<std::uint64_t>(kPieceBytes, lane_len(j) - t);
            // The first piece of a lane brings the byte before it.
            const std::uint64_t back = t == 0 && (j > 0 || lead) ? 1 : 0;
            char* to = base + lead + lane_start + t - back;
            const std::uint64_t got = rz::core::support::read_at(s.fd, to, m + back, r.offset + lane_start + t - back);
            (void)scan::charge_source_bytes(budget, got);
            piece[j] = base + lead + lane_start + t;
            if (j < whole) n = m;
            if (!side_by_side || j >= whole) one[static_cast<std::size_t>(j)].update(std::string_view(piece[j], m));
        }
        if (side_by_side) {
            for (int j = whole; j < 4; ++j) piece[j] = piece[0];
            four.update(piece, static_cast<std::size_t>(n));
        }
        have = std::min<std::uint64_t>(t + kPieceBytes, B);
        for (int j = 0; j < lanes; ++j) {
            const std::uint64_t lane_start = static_cast<std::uint64_t>(j) * B;
            walk(j, lane_start + std::min(have, lane_len(j)), false);
        }
    }
    for (int j = 0; j < lanes; ++j) walk(j, len, true);
    for (int j = 0; j < lanes; ++j) {
        const std::uint64_t end = r.offset + static_cast<std::uint64_t>(j) * B + lane_len(j);
        const auto lane =
            side_by_side && j < whole ? four.lane(static_cast<std::size_t>(j)) : one[static_cast<std::size_t>(j)];
        out.prefix.emplace_back(end, lane.digest());
        auto& lo = lane_out[static_cast<std::size_t>(j)];
        out.events += lo.events;
        out.matched += lo.matched;
        out.hits += lo.hits;
        for (auto& n : lo.names) out.names.push_back(std::move(n));
        for (auto& ix : lo.indexed) out.indexed.push_back(std::move(ix));
    }
    scan_of.hand(r.ordinal, std::move(out));
}

// The non-empty .jsonl files under the corpus, opened.
std::vector<Source> discover(const char* corpus) {
    std::vector<Source> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::uint64_t size = entry.file_size();
        if (size == 0) {
            ::close(fd);
            continue;
        }
        const std::uint64_t run_bytes = kLanes * kPrefixBlockBytes;
        sources.push_back(
            Source{entry.path().string(), fd, size, static_cast<std::size_t>((size + run_bytes - 1) / run_bytes)});
    }
    return sources;
}

// The first search of `pattern` over the sources found under the corpus (found and opened
// again, as a search finds them): the seconds it took.
double first_search(const char* corpus, const std::string& pattern, unsigned threads) {
    // A scan state directory of the run's own, removed once the time is taken.
    std::string dir = (std::filesystem::temp_directory_path() / "rz-bench-grep-floor-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a scan state directory\n");
        std::exit(1);
    }
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = rz::bench::Clock::now();
    const std::vector<Source> sources = discover(corpus);
    sidx::CheckpointStore store{dir, "bench-grep-floor"};
    std::vector<Run> runs;
    std::vector<std::unique_ptr<SourceScan>> scans;
    {
        scan::ScanBudget budget(unbounded_limits(), rz::core::status::kNoDeadline, nullptr);
        auto query = scan::compile_grep_patterns({scan::GrepPattern{0, pattern, std::nullopt}}, scan::GrepOptions{},
                                                 budget, budget.cancel)
                         .value();
        for (std::size_t i = 0; i < sources.size(); ++i) {
            scans.push_back(std::make_unique<SourceScan>(sources[i], store, query, out));
            for (std::size_t k = 0; k < sources[i].runs; ++k)
                runs.push_back(Run{i, k * kLanes * kPrefixBlockBytes, k});
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> events{0}, hits{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Buffer buffer;
            Search search(pattern);
            for (std::size_t i = next++; i < runs.size(); i = next++) {
                const Run& r = runs[i];
                search_run(sources[r.source], *scans[r.source], r, buffer, search);
            }
            events += search.budget().counts.parsed_events;
            hits += search.hits();
        });
    for (auto& t : pool) t.join();
    std::size_t saved = 0, indexed = 0;
    for (auto& s : scans) {
        saved += s->saved() ? 1 : 0;
        indexed += s->indexed() ? 1 : 0;
    }
    scans.clear();
    for (const auto& s : sources) ::close(s.fd);
    const double seconds = rz::bench::seconds_since(start);
    ::close(out);
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    std::filesystem::remove_all(dir);
    std::fprintf(stderr,
                 "first search of %s: %llu lines, %llu hits, %zu checkpoints saved, %zu indexed, %.1f MiB of state\n",
                 pattern.c_str(), static_cast<unsigned long long>(events.load()),
                 static_cast<unsigned long long>(hits.load()), saved, indexed, static_cast<double>(bytes) / (1 << 20));
    return seconds;
}

// ---- The per-byte work alone ----

struct Block {
    std::size_t source = 0;
    std::uint64_t offset = 0;
};

struct Work {
    bool hash = true;
    bool tokenise = true;
};

// Reads [at, at + n) of `fd` into the buffer after its first `have` bytes; the bytes read.
std::uint64_t read_more(int fd, Buffer& buffer, std::uint64_t have, std::uint64_t at, std::uint64_t n) {
    char* data = buffer.reserve(static_cast<std::size_t>(have + n));
    const std::uint64_t got = rz::core::support::read_at(fd, data + have, n, at);
    buffer.set_used(static_cast<std::size_t>(have + got));
    return got;
}

// One prefix block: its digest, and every line that starts inside it tokenised (the last one
// read on to its end).
std::uint64_t bytes_block(const Source& s, const Block& b, const Work& w, Buffer& buffer) {
    const std::uint64_t len = std::min<std::uint64_t>(kPrefixBlockBytes, s.size - b.offset);
    std::uint64_t have = read_more(s.fd, buffer, 0, b.offset, len);
    const char* data = buffer.reserve(static_cast<std::size_t>(have));
    std::uint64_t kept = w.hash ? checkpoint::prefix_block_digest(std::string_view(data, have)) : 0;
    if (!w.tokenise || have == 0) return kept;
    std::uint64_t at = 0;
    if (b.offset != 0) {
        // A line that started in an earlier block is that block's.
        const void* nl = std::memchr(data, '\n', static_cast<std::size_t>(have));
        if (nl == nullptr) return kept;
        at = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) + 1;
    }
    while (at < len) {
        const void* nl = std::memchr(data + at, '\n', static_cast<std::size_t>(have - at));
        while (nl == nullptr && b.offset + have < s.size) {
            const std::uint64_t from = have;
            const std::uint64_t n =
                std::min<std::uint64_t>(std::max<std::uint64_t>(have, 1 << 20), s.size - b.offset - have);
            const std::uint64_t got = read_more(s.fd, buffer, have, b.offset + have, n);
            if (got == 0) break;
            have += got;
            data = buffer.reserve(static_cast<std::size_t>(have));
            nl = std::memchr(data + from, '\n', static_cast<std::size_t>(have - from));
        }
        const std::uint64_t end = nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) : have;
        simdjson::dom::element root;
        kept += rz::core::value::tokenise_line(std::string_view(data + at, end - at), simdjson::SIMDJSON_PADDING,
                                               root) == rz::core::value::LineTokens::dom;
        at = end + 1;
    }
    return kept;
}

double per_byte(const std::vector<Source>& sources, const Work& w, unsigned threads) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < sources.size(); ++i)
        for (std::uint64_t o = 0; o < sources[i].size; o += kPrefixBlockBytes) blocks.push_back(Block{i, o});
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> kept{0};  // so that none of the work is optimised away
    const auto start = rz::bench::Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Buffer buffer;
            for (std::size_t i = next++; i < blocks.size(); i = next++)
                kept += bytes_block(sources[blocks[i].source], blocks[i], w, buffer);
        });
    for (auto& t : pool) t.join();
    const double seconds = rz::bench::seconds_since(start);
    if (kept.load() == 1) std::fprintf(stderr, " ");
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
    const std::vector<Source> sources = discover(corpus);
    std::uint64_t total = 0;
    for (const auto& s : sources) total += s.size;
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned threads =
        ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
    const char* repeat_text = std::getenv("RZ_BENCH_REPEAT");
    const int repeat = std::max(1, repeat_text ? std::atoi(repeat_text) : 3);
    std::fprintf(stderr, "%zu files, %.0f MiB, %u threads\n", sources.size(), static_cast<double>(total) / (1 << 20),
                 threads);
    const auto emit = [&](const std::string& name, auto&& once) {
        std::vector<double> runs;
        for (int i = 0; i < repeat; ++i) runs.push_back(once());
        rz::bench::emit(name, *std::min_element(runs.begin(), runs.end()), "s", nullptr, 0, nullptr, runs);
    };
    for (std::size_t i = 0; i < patterns.size(); ++i)
        emit("grep_floor.first_search_" + std::to_string(i + 1),
             [&] { return first_search(corpus, patterns[i], threads); });
    const struct {
        const char* name;
        Work work;
    } bytes[] = {{"grep_floor.read_hash_tokenise", {true, true}},
                 {"grep_floor.read_tokenise", {false, true}},
                 {"grep_floor.read_hash", {true, false}}};
    for (const auto& f : bytes) emit(f.name, [&] { return per_byte(sources, f.work, threads); });
    return 0;
}
