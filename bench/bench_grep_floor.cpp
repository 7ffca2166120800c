// The least work a cold grep over a corpus (argv[1] or RZ_BENCH_CORPUS, a projects root)
// cannot leave out, with nothing else, done by the components the scan itself uses.
//
// The first search of each pattern given after the corpus (default "cargo test"):
// - the sources found as the grep finds them (its discovery, every source, newest first) and
//   opened; empty ones left out;
// - each source scanned from open to its index's flush by the one worker that takes it, as a
//   grep's worker scans it (the largest first, so that no worker is left with a long one at
//   the end): its keys made, its checkpoint looked for and, for a source of 8 MiB or more, its
//   build lock taken (held until its checkpoint is saved) and its index writer opened;
// - every byte read once and charged, in runs of four 4 MiB prefix blocks, read in order a
//   64 KiB piece at a time, every line worked on as the pieces that hold it come, while they
//   are cached, in source order (a block's lines are those that start in it; the last line
//   of a run read on, a piece and then as much again, to its end); then the run's four blocks
//   digested side by side with SipHash-1-3 (SipHash13x4), a source's lone or last block on
//   its own;
// - every line charged as a parsed event, validated by the line tokeniser, each content block
//   charged as the scan charges it, its tool uses' names kept for the checkpoint (the names'
//   hold grown by the new ones);
// - every line's facts worked out as the scan works them out (`event_facts_for`): a user or
//   assistant entry that no pattern's literal can be found in is walked (`walk_entry_line`:
//   its footprint, its haystack's length and, in an indexed source, its projected record
//   encoded from the tokens, its digest and distinct quadgrams), and decided at once, its
//   slot's, the names' and deciding's holds taken and given back in one step as the scan
//   takes them; any other line has its event read from its tokens (or its value tree where
//   the tokeniser gives none) and its facts worked out from it, its slot charged at its
//   footprint and the slot's own bytes;
// - a line not walked matched as the scan matches, and each hit rendered as its --scan-json
//   line (with its ordinal), charged and kept for its source;
// - for the sources of 8 MiB or more, which the first search indexes, every terminated line's
//   index line fed to the source's index writer as the line is worked on, with the fence the
//   line leaves, as the scan feeds it: the writer folds, posts and writes the index files
//   (on the thread the writers share), and is flushed once the source's last run is done;
// - then, on the run's own thread, in source order, each source committed once its worker is
//   done with it: its hits written (to /dev/null) and its checkpoint saved (file, query and
//   index layers) into a scan state directory of the run's own, through one store for the
//   run, so that every save's sweep keeps the listing the run's own saves left, and its build
//   lock let go of.
// Nothing is held but what the grep holds: no line's index line waits for the lines before
// it, and a buffer that must grow grows by half again at least.
// Left out: the window of slots and its context (the bench's searches show none), the
// staging of reads ahead, budgets that can bind (every limit is unbounded, so no source is
// re-run), the tool names and results maps of a hit's rendering (empty here), the command
// line's start and its outcome document.
// The walk is the scan's own component for these facts: it measures the entry's members
// where the tokens hold them and builds no event.
//
// Then the per-byte work alone: read, digest and tokenise every line (`read_hash_tokenise`;
// no event built, nothing decided, charged or written), and each half (`read_tokenise`,
// `read_hash`).
//
// The work goes out a source at a time to a worker for every processor the process may run
// on, beside the run's own thread, which commits. `--first-only` times the first
// searches alone, `--bytes-only` the per-byte work alone. Prints one JSON object a figure
// (best of RZ_BENCH_REPEAT runs, default 3), followed by `NAME_cpu` (the CPU seconds of the
// process over that run, every thread's) and `NAME_steal` (the CPU seconds stolen from the
// machine meanwhile); asserts nothing. `bench/bench_grep.py --floor` prints it beside the
// cold grep.
#include <fcntl.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "core/scan/engine/discovery.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/line_parse.hpp"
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
// One read of the run: its lines are walked as the pieces come, each piece small enough
// (four of them fill half of a 512 KiB second level cache) to be still there as they are.
constexpr std::uint64_t kPieceBytes = 64 * 1024;
constexpr int kLanes = 4;

rz::core::status::Limits unbounded_limits() {
    return rz::core::status::Limits{kUnbounded, kUnbounded, kUnbounded, kUnbounded,
                                    kUnbounded, kUnbounded, kUnbounded};
}

// A read buffer that keeps the tokeniser's padding readable past its bytes and grows
// without zeroing what it will overwrite. A thread's buffer holds a run of blocks (16 MiB and
// a long line's more): mapped in large pages where the kernel gives them, so that filling it
// costs a fault every 2 MiB rather than every 4 KiB, and grown in place by the system, by
// half as much again at least, so that a long line's few bytes more are no new memory
// faulted in and handed back again and again.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (data_ != nullptr) ::munmap(data_, room_);
    }

    char* reserve(std::size_t n) {
        const std::size_t need = n + simdjson::SIMDJSON_PADDING;
        if (need > room_) {
            constexpr std::size_t kLarge = std::size_t{2} << 20;
            const std::size_t room = (std::max(need, room_ + room_ / 2) + kLarge - 1) / kLarge * kLarge;
            void* at = data_ == nullptr ? ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : ::mremap(data_, room_, room, MREMAP_MAYMOVE);
            if (at == MAP_FAILED) {
                std::fprintf(stderr, "cannot map a read buffer of %zu bytes\n", room);
                std::exit(1);
            }
            (void)::madvise(at, room, MADV_HUGEPAGE);
            data_ = static_cast<char*>(at);
            room_ = room;
        }
        return data_;
    }
    std::size_t room() const noexcept { return room_; }

private:
    char* data_ = nullptr;
    std::size_t room_ = 0;
};

// ---- The first search ----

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

// Where the run's thread waits for the next source, in source order, to be ready to commit.
struct Commits {
    std::mutex mutex;
    std::condition_variable ready;
};

class Search;

// One source of a first search, scanned from open to its index's flush by the one worker that
// takes it, as a grep's worker scans it: its keys, checkpoint and (for a source of 8 MiB or
// more) build lock and index writer, its runs of blocks in order, and what each line leaves
// (its event counted, its tool uses' names, its hit, its index line fed to the writer and
// committed, the fence) kept as the line is worked on, in the order of the lines. Then
// committed by the run's thread, in source order: its hits written and its checkpoint saved,
// and the sweep after it.
class SourceScan {
public:
    SourceScan(const Source& s, const sidx::CheckpointStore& store, const scan::GrepQuery& query, Commits& commits)
        : source_(s),
          store_(store),
          query_(query),
          commits_(commits),
          budget_(unbounded_limits(), rz::core::status::kNoDeadline, nullptr),
          identity_(identity_of(s.fd)),
          generation_(scan::stream_identity(identity_)),
          counts_(query.patterns.size(), 0) {}

    // On a worker: the whole source, then marked ready for its commit.
    void scan(Search& search, Buffer& buffer);

    bool indexed() const noexcept { return writer_.has_value(); }
    const std::string& generation() const noexcept { return generation_; }
    const std::string& path() const noexcept { return source_.path; }
    std::uint64_t events() const noexcept { return events_; }
    scan::ToolUseNames& names() noexcept { return names_; }

    // What a line leaves its source, as it is worked on.
    void event() noexcept { events_ += 1; }
    void hit(std::string_view rendered) {
        counts_[0] += 1;
        hits_ += rendered;
    }
    void prefix_block(std::uint64_t end, std::uint64_t digest) { prefix_.emplace_back(end, digest); }
    // A terminated line's index line, fed to the writer and committed with the fence the line
    // leaves.
    void index_line(std::string_view bytes, std::uint64_t offset, scan::IndexedLine& il) {
        const std::size_t keep = std::min<std::size_t>(bytes.size(), 63);
        if (keep == 63) tail_.assign(bytes.substr(bytes.size() - keep));
        else tail_.append(bytes.substr(bytes.size() - keep));
        tail_ += '\n';
        if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
        const checkpoint::Span span{offset, bytes.size(), true, il.digest};
        (void)writer_->index_scan_line(span, il.digest,
                                       sidx::IndexedRecord{il.encoded, {}, il.content_bytes, &il.quadgrams,
                                                           il.quadgram_positions, &il.encoded});
        const std::span<const std::uint8_t> fence(reinterpret_cast<const std::uint8_t*>(tail_.data()), tail_.size());
        (void)writer_->commit_index_line(offset + bytes.size() + 1, fence, true);
    }

    // On the run's thread, in source order, once the source is ready: its hits written, and
    // its layers saved as its checkpoint (with the index layer of a fresh index), which
    // sweeps the state directory; then its build lock let go of.
    void commit(int out) {
        {
            std::unique_lock<std::mutex> hold(commits_.mutex);
            commits_.ready.wait(hold, [&] { return ready_; });
        }
        if (!hits_.empty()) (void)!::write(out, hits_.data(), hits_.size());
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
        file.index = std::move(index_);
        checkpoint::QueryLayer q;
        q.key = keys_->query_key;
        q.committed = source_.size;
        q.parsed = q.decided = q.emitted = events_;
        q.reducer = checkpoint::ReducerState{counts_, counts_[0], true};
        record.queries.push_back(std::move(q));
        const bool fresh = file.index.has_value();
        saved_ = sidx::save_checkpoint(store_, std::move(record), fresh, previous_ ? &*previous_ : nullptr, kUnbounded)
                     .ok();
        lock_.reset();
    }
    bool saved() const noexcept { return saved_; }
    bool was_indexed() const noexcept { return was_indexed_; }

private:
    // Its keys made, its checkpoint looked for and, for a source of 8 MiB or more, its build
    // lock taken and its index writer opened, before its first line, as the scan opens them.
    void open() {
        auto keys = scan::build_grep_checkpoint_key(query_, store_, source_.path, identity_, false);
        if (!keys.ok()) return;
        keys_ = std::move(*keys);
        previous_ = sidx::load_checkpoint(store_, keys_->source_key, kUnbounded).checkpoint;
        if (source_.size < store_.lock_threshold) return;
        lock_ = sidx::lock_checkpoint(store_, keys_->source_key);
        if (!lock_) return;
        // Its writes go to the thread the writers share.
        auto opened = sidx::IndexWriter::open(sidx::checkpoint_index_path(store_, keys_->source_key), std::nullopt,
                                              source_.size, budget_, scan::projected_record_texts);
        if (opened.ok() && *opened) writer_.emplace(std::move(**opened));
        was_indexed_ = writer_.has_value();
    }

    const Source& source_;
    const sidx::CheckpointStore& store_;
    const scan::GrepQuery& query_;
    Commits& commits_;
    scan::ScanBudget budget_;
    scan::SourceIdentity identity_;
    std::string generation_;
    std::optional<scan::GrepCheckpointKeys> keys_;
    std::optional<sidx::LoadedCheckpoint> previous_;
    std::optional<rz::core::support::UniqueFd> lock_;
    std::optional<sidx::IndexWriter> writer_;
    std::optional<checkpoint::IndexLayer> index_;
    bool ready_ = false;  // under the commits' mutex
    bool was_indexed_ = false;
    scan::ToolUseNames names_;
    std::vector<checkpoint::PrefixPair> prefix_;
    std::string tail_;
    std::uint64_t events_ = 0;
    std::vector<std::uint64_t> counts_;
    std::string hits_;
    bool saved_ = false;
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
                     .value()),
          plain_(scan::event_facts_for(query_, false)),
          indexed_(scan::event_facts_for(query_, true)),
          names_hold_(scan::reserve_staging_bytes(budget_, 0, budget_.cancel).value()) {}

    scan::ScanBudget& budget() noexcept { return budget_; }
    std::uint64_t hits() const noexcept { return hits_; }

    // One line without its line feed, `readable_after` bytes after it readable.
    void line(std::string_view bytes, std::size_t readable_after, std::uint64_t offset, bool terminated,
              SourceScan& source) {
        auto& cancel = budget_.cancel;
        if (!rz::core::status::check_request_live(cancel, budget_.deadline_unix_ms).ok()) return;
        if (scan::remaining_events(budget_) == 0) return;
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
        const std::uint64_t ordinal = source.events();
        source.event();
        // The charges of the line's content blocks, each against the read left as the scan
        // charges them, and the names of its tool uses with the growth of the names' hold.
        std::uint64_t growth = 0;
        if (line) {
            std::uint64_t room = scan::remaining_read_bytes(budget_);
            const auto charge = [&](std::uint64_t cost) {
                if (cost > room) return;
                room -= cost;
                budget_.counts.projection_bytes += cost;
            };
            const auto content = line->find("message").find("content");
            if (content && content.is_array()) {
                for (const auto b : content.elements()) {
                    std::uint64_t cost = 1;
                    const std::string_view t = text_of(b.find("type"));
                    if (t == "tool_use") {
                        const auto id = text_of(b.find("id")), name = text_of(b.find("name"));
                        cost += id.size() + name.size();
                        auto& names = source.names();
                        if (names.find(id) == names.end()) growth += id.size() + name.size() + scan::kNameEntryBytes;
                        names.set(id, name);
                    } else if (t == "tool_result") {
                        cost += text_of(b.find("tool_use_id")).size();
                    }
                    charge(cost);
                }
            } else if (content) {
                charge(1);
            }
        }
        // The line's facts as the scan works them out: a user or assistant entry that no
        // pattern's literal can be found in is walked (its footprint, its haystack's length,
        // in an indexed source its record and index line; no event); any other line has its
        // event built and its facts worked out from it (its record encoded from the tokens
        // where it is a user or assistant entry).
        const bool indexed = source.indexed();
        const scan::EventFactsFn& facts = indexed ? *indexed_ : *plain_;
        std::optional<scan::EventFacts> f;
        if (line) {
            if (facts.walk) {
                if (auto walked = facts.walk(*line, bytes)) f = std::move(walked->facts);
            }
            if (!f) {
                rz::core::value::RawValueTally tally;
                auto read = rz::core::parse::read_entry_value(*line, tally);
                if (!read.ok() || !*read) return;
                event = std::make_unique<rz::core::model::TranscriptEvent>(std::move(**read));
            }
            if (!f) f = facts(*event, bytes, scan::LineJson{&*line, nullptr});
        } else {
            f = facts(*event, bytes, scan::LineJson{});
        }
        if (indexed && terminated && f->indexed) source.index_line(bytes, offset, *f->indexed);
        const std::uint64_t footprint = f->footprint ? *f->footprint : scan::event_footprint(*event);
        const std::uint64_t slot_bytes = footprint + scan::kSlotBytes;
        if (f->walked) {
            // A walked line is one no pattern can match: decided at once, its slot's hold,
            // the names' growth and deciding's holds taken and given back in one step, as the
            // scan takes them for a line decided at once where no index writer is open (with
            // one, the scan takes them one by one: the floor keeps the cheaper step).
            if (const auto holds = scan::walked_line_holds(query_, *f, footprint, budget_)) {
                if (!scan::pass_decided_line(budget_, slot_bytes, growth, *holds, names_hold_)) {
                    // Past the capacity held: one by one, as the scan then takes them.
                    auto slot = scan::reserve_staging_bytes(budget_, slot_bytes, cancel);
                    if (growth != 0) (void)scan::grow_staging_reservation(budget_, names_hold_, growth, cancel);
                    std::array<scan::StagingReservation, 3> held;
                    (void)scan::reserve_staging_steps(budget_, *holds, held, cancel);
                }
                budget_.counts.projection_bytes += *f->haystack_len;
            }
            (void)scan::charge_scan_work(budget_, 0, 1, cancel);
            return;
        }
        auto slot = scan::reserve_staging_bytes(budget_, slot_bytes, cancel);
        if (growth != 0) (void)scan::grow_staging_reservation(budget_, names_hold_, growth, cancel);
        const scan::ToolNamesMap names;
        const scan::ToolResultsMap results;
        auto hit = scan::match_grep_event(query_, scan::SearchEvent{&*event}, footprint, names, results, budget_,
                                          cancel, &*f);
        if (!hit.ok() || !hit->has_value()) return;
        hits_ += 1;
        render(*event, ordinal, source);
    }

private:
    // A hit's --scan-json line, held as staging while it is built, charged and kept to be
    // written.
    void render(const rz::core::model::TranscriptEvent& event, std::uint64_t ordinal, SourceScan& source) {
        namespace render = rz::core::render;
        auto hold = scan::reserve_staging_bytes(budget_, 4'096 + 4 * scan::event_footprint(event), budget_.cancel);
        render::JsonTree object = render::render_event_json(ordinal, event);
        auto& members = object.as_object();
        members.insert(members.begin(), render::JsonMember("path", render::JsonTree::string(source.path())));
        members.emplace_back("generation", render::JsonTree::string(source.generation()));
        members.emplace_back("pattern_ids", render::JsonTree::array({render::JsonTree::u64(0)}));
        text_.clear();
        render::write_json_tree(object, text_);
        budget_.counts.output_bytes += text_.size() + 2;
        text_ += ",\n";
        source.hit(text_);
    }

    scan::ScanBudget budget_;
    scan::GrepQuery query_;
    std::shared_ptr<const scan::EventFactsFn> plain_, indexed_;
    // The names' hold of the sources this thread scans (their names are kept to the end).
    scan::StagingReservation names_hold_;
    std::string text_;
    std::uint64_t hits_ = 0;
};

// One run of up to four prefix blocks of a source, from `offset`: read in order a piece at a
// time, each block's lines walked as their pieces come, while they are cached, and then its
// blocks digested side by side. A block's lines are those that start in it, the last one read
// on to its end.
void search_run(const Source& s, SourceScan& scan_of, std::uint64_t offset, Buffer& buffer, Search& search) {
    const std::uint64_t B = kPrefixBlockBytes;
    const std::uint64_t len = std::min<std::uint64_t>(kLanes * B, s.size - offset);
    const int lanes = static_cast<int>((len + B - 1) / B);
    const int whole = static_cast<int>(len / B);
    // One byte before the run, which tells whether a line starts at its first byte.
    const std::uint64_t lead = offset == 0 ? 0 : 1;
    char* base = buffer.reserve(static_cast<std::size_t>(lead + len));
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
    const SipHash13Stream fresh[4];
    SipHash13x4 four(fresh);
    std::array<SipHash13Stream, kLanes> one;
    const bool side_by_side = whole >= 2;
    std::uint64_t have = 0;  // the run's bytes read so far, in order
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
                // The last line of the run reads on past it to its end, a piece at first and
                // then as much as it has read on already: what it reads past the run is read
                // again by the next run, so no more of it than the line needs.
                std::uint64_t total = len;
                while (nl == nullptr && offset + total < s.size) {
                    const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(total - len, kPieceBytes),
                                                                    s.size - offset - total);
                    base = buffer.reserve(static_cast<std::size_t>(lead + total + n));
                    data = base + lead;
                    const std::uint64_t got = rz::core::support::read_at(s.fd, data + total, n, offset + total);
                    if (got == 0) break;
                    (void)scan::charge_source_bytes(budget, got);
                    nl = std::memchr(data + total, '\n', static_cast<std::size_t>(got));
                    total += got;
                }
                terminated = nl != nullptr;
                end = nl ? static_cast<std::uint64_t>(static_cast<const char*>(nl) - data) : total;
                upto = total;
            } else {
                end = static_cast<std::uint64_t>(static_cast<const char*>(nl) - data);
            }
            const std::string_view line(data + at[j], static_cast<std::size_t>(end - at[j]));
            const std::size_t after = buffer.room() - static_cast<std::size_t>(lead + end);
            search.line(line, after, offset + at[j], terminated, scan_of);
            at[j] = end + 1;
        }
    };
    // The run read in its order, a piece at a time, each lane's lines walked as their bytes
    // come once the lane before is done with its own.
    for (std::uint64_t t = 0; t < len; t += kPieceBytes) {
        const std::uint64_t m = std::min<std::uint64_t>(kPieceBytes, len - t);
        // The first piece brings the byte before the run.
        const std::uint64_t back = t == 0 ? lead : 0;
        const std::uint64_t got =
            rz::core::support::read_at(s.fd, base + lead + t - back, m + back, offset + t - back);
        (void)scan::charge_source_bytes(budget, got);
        have = t + m;
        for (int j = 0; j < lanes && static_cast<std::uint64_t>(j) * B < have; ++j) {
            walk(j, have, false);
            if (at[j] < lane_len(j) + static_cast<std::uint64_t>(j) * B) break;
        }
    }
    // Then the four blocks digested side by side (a lone or last one on its own) from the run
    // held, the last lines walked, each lane's last read on to its end.
    if (side_by_side) {
        const char* lane_data[4];
        for (int j = 0; j < 4; ++j) lane_data[j] = base + lead + static_cast<std::uint64_t>(j < whole ? j : 0) * B;
        for (std::uint64_t t = 0; t < B; t += kPieceBytes) {
            const char* piece[4];
            for (int j = 0; j < 4; ++j) piece[j] = lane_data[j] + t;
            four.update(piece, static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, B - t)));
        }
    }
    for (int j = side_by_side ? whole : 0; j < lanes; ++j)
        one[static_cast<std::size_t>(j)].update(
            std::string_view(base + lead + static_cast<std::uint64_t>(j) * B, static_cast<std::size_t>(lane_len(j))));
    for (int j = 0; j < lanes; ++j) {
        walk(j, len, true);
        const std::uint64_t end = offset + static_cast<std::uint64_t>(j) * B + lane_len(j);
        const auto lane =
            side_by_side && j < whole ? four.lane(static_cast<std::size_t>(j)) : one[static_cast<std::size_t>(j)];
        scan_of.prefix_block(end, lane.digest());
    }
}

void SourceScan::scan(Search& search, Buffer& buffer) {
    open();
    for (std::size_t k = 0; k < source_.runs; ++k) search_run(source_, *this, k * kLanes * kPrefixBlockBytes, buffer, search);
    if (writer_) {
        auto layer = writer_->flush_index_writer();
        if (layer.ok()) index_ = std::move(layer).value();
        writer_.reset();  // its writes ended
    }
    std::lock_guard<std::mutex> hold(commits_.mutex);
    ready_ = true;
    commits_.ready.notify_all();
}

// The sources the grep finds under the corpus (a projects root, every one of them), in the
// order it scans them, opened; empty ones, which have no lines to work on, left out.
std::vector<Source> discover(const char* corpus) {
    scan::ScanBudget budget(unbounded_limits(), rz::core::status::kNoDeadline, nullptr);
    scan::ScanSourceSelection selection;
    selection.root = corpus;
    selection.all = true;
    scan::FileSystemDiscoverer discoverer;
    auto found = scan::discover_scan_sources(budget, selection, discoverer);
    if (!found.ok()) {
        std::fprintf(stderr, "cannot find the sources under %s\n", corpus);
        std::exit(1);
    }
    std::vector<Source> sources;
    for (auto& path : found->paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size == 0) {
            ::close(fd);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t run_bytes = kLanes * kPrefixBlockBytes;
        sources.push_back(Source{std::move(path), fd, size, static_cast<std::size_t>((size + run_bytes - 1) / run_bytes)});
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
    // One store for the run, so that every save's sweep lists the directory again only when
    // another process changed it, as the run's own changes are kept in its listing.
    sidx::CheckpointStore store{dir, "bench-grep-floor"};
    scan::ScanBudget budget(unbounded_limits(), rz::core::status::kNoDeadline, nullptr);
    const auto query = scan::compile_grep_patterns({scan::GrepPattern{0, pattern, std::nullopt}}, scan::GrepOptions{},
                                                   budget, budget.cancel)
                           .value();
    std::vector<std::unique_ptr<SourceScan>> scans;
    Commits commits;
    for (const auto& s : sources) scans.push_back(std::make_unique<SourceScan>(s, store, query, commits));
    // Sources are taken in their order, as the grep takes them, so that the run's thread
    // commits each soon after it is done; only the longest (four runs of blocks or more, each
    // more than most workers' share of a run at its end) go first, largest first, so that no
    // worker is left with one when the others are done.
    constexpr std::size_t kLongRuns = 4;
    std::vector<std::size_t> order;
    order.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].runs >= kLongRuns) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sources[a].size > sources[b].size; });
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i].runs < kLongRuns) order.push_back(i);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> events{0}, hits{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            Buffer buffer;
            Search search(pattern);
            for (std::size_t i = next++; i < order.size(); i = next++) scans[order[i]]->scan(search, buffer);
            events += search.budget().counts.parsed_events;
            hits += search.hits();
        });
    // The run's own thread commits, one source after another in their order.
    for (auto& s : scans) s->commit(out);
    for (auto& t : pool) t.join();
    std::size_t saved = 0, indexed = 0;
    for (auto& s : scans) {
        saved += s->saved() ? 1 : 0;
        indexed += s->was_indexed() ? 1 : 0;
    }
    const std::uint64_t listings = store.watch->listings;
    scans.clear();
    for (const auto& s : sources) ::close(s.fd);
    const double seconds = rz::bench::seconds_since(start);
    ::close(out);
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) bytes += e.file_size();
    std::filesystem::remove_all(dir);
    std::fprintf(stderr,
                 "first search of %s: %llu lines, %llu hits, %zu checkpoints saved, %zu indexed, %llu listings, "
                 "%.1f MiB of state\n",
                 pattern.c_str(), static_cast<unsigned long long>(events.load()),
                 static_cast<unsigned long long>(hits.load()), saved, indexed,
                 static_cast<unsigned long long>(listings), static_cast<double>(bytes) / (1 << 20));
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

// The CPU seconds (user and system) of every thread of the process so far.
double cpu_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds stolen from every processor of the machine so far (/proc/stat).
double stolen_seconds() {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return 0;
    unsigned long long v[8] = {};
    const int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                                &v[5], &v[6], &v[7]);
    std::fclose(f);
    return got == 8 ? static_cast<double>(v[7]) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* corpus = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (corpus == nullptr) {
        std::fprintf(stderr, "usage: bench_grep_floor CORPUS_DIR [--first-only | --bytes-only] [PATTERN]...\n");
        return 2;
    }
    std::vector<std::string> patterns;
    bool first = true, per_byte_work = true;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--first-only") {
            per_byte_work = false;
        } else if (a == "--bytes-only") {
            first = false;
        } else {
            patterns.emplace_back(a);
        }
    }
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
    // Each figure is the best wall time, then the CPU seconds that run took and the seconds
    // stolen from the machine meanwhile, as figures of their own.
    const auto emit = [&](const std::string& name, auto&& once) {
        std::vector<double> runs, cpu, steal;
        for (int i = 0; i < repeat; ++i) {
            const double c = cpu_seconds(), st = stolen_seconds();
            runs.push_back(once());
            cpu.push_back(cpu_seconds() - c);
            steal.push_back(stolen_seconds() - st);
        }
        const auto best = static_cast<std::size_t>(std::min_element(runs.begin(), runs.end()) - runs.begin());
        rz::bench::emit(name, runs[best], "s", nullptr, 0, nullptr, runs);
        rz::bench::emit(name + "_cpu", cpu[best], "s", nullptr, 0, nullptr, cpu);
        rz::bench::emit(name + "_steal", steal[best], "s", nullptr, 0, nullptr, steal);
    };
    if (first)
        for (std::size_t i = 0; i < patterns.size(); ++i)
            emit("grep_floor.first_search_" + std::to_string(i + 1),
                 [&] { return first_search(corpus, patterns[i], threads); });
    if (!per_byte_work) return 0;
    const struct {
        const char* name;
        Work work;
    } bytes[] = {{"grep_floor.read_hash_tokenise", {true, true}},
                 {"grep_floor.read_tokenise", {false, true}},
                 {"grep_floor.read_hash", {true, false}}};
    for (const auto& f : bytes) emit(f.name, [&] { return per_byte(sources, f.work, threads); });
    return 0;
}
