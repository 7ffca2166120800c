// One poll of the transcript watcher: scan the roots, then read each changed file from its
// cursor in bounded pieces and hand complete lines to the entry reader. Only the bytes up
// to the last line feed are consumed; a partial last line waits for the next poll.
#include "core/watch/watch.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "core/discovery/walk.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::watch {

namespace d = rz::core::discovery;

void SeenIds::insert(std::string_view id) {
    auto [it, added] = set_.emplace(id);
    if (!added) return;
    order_.emplace_back(id);
    while (order_.size() > kCapacity) {
        set_.erase(order_.front());
        order_.pop_front();
    }
}

namespace detail {

namespace {

// Instants whose UTC date lies in the years 1 to 9999.
constexpr std::int64_t kFirstUtcSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastUtcSecond = 253402300799;   // 9999-12-31T23:59:59Z

// Seconds after a change within which the modification time may not tell a later change
// apart; file systems stamp times from a coarse clock, some of them in whole seconds.
constexpr double kSettleSeconds = 2.0;

// True unless the time is NaN or less than kSettleSeconds before `now`.
bool is_recent(double mtime, double now) { return !(now - mtime >= kSettleSeconds); }

bool is_watched_name(std::string_view name) {
    auto ext = d::name_extension(name);
    return ext && *ext == "jsonl" && !name.starts_with("._");
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && (c < 9 || c > 13)) return false;
    return true;
}

// The session id a file's path implies: the session directory above `subagents` for a
// sub-agent transcript, else the file's stem.
std::string session_id_from_path(std::string_view path, bool subagent_name) {
    std::optional<std::string_view> name;
    if (subagent_name) {
        auto up = d::parent_path(path);
        if (up) up = d::parent_path(*up);
        if (up) name = d::file_name(*up);
    } else {
        name = d::file_stem(path);
    }
    if (!name || !support::is_valid_utf8(*name)) return {};
    return std::string(*name);
}

struct ScannedFile {
    std::string path;
    std::int64_t size;
    double mtime;
    std::uint64_t device;
    std::uint64_t inode;
};

// Reads exactly n bytes at `at`; false when the file ends early or a read fails.
bool read_exact(int fd, char* buf, std::size_t n, std::int64_t at) {
    return support::read_at(fd, buf, n, static_cast<std::uint64_t>(at)) == n;
}

// Bytes read from a file and not yet consumed: [begin, end) of one growable block.
class ReadBuffer {
public:
    std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }
    // Room for at least n more bytes after the pending ones.
    char* reserve_tail(std::size_t n) {
        if (cap_ - end_ < n) {
            std::size_t live = end_ - begin_;
            if (begin_ > 0 && cap_ - live >= n) {
                std::memmove(data_.get(), data_.get() + begin_, live);
            } else {
                std::size_t cap = std::max(cap_ * 2, live + n);
                std::unique_ptr<char[]> grown(new char[cap]);
                if (live) std::memcpy(grown.get(), data_.get() + begin_, live);
                data_ = std::move(grown);
                cap_ = cap;
            }
            begin_ = 0;
            end_ = live;
        }
        return data_.get() + end_;
    }
    void commit(std::size_t n) { end_ += n; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// Opens a regular file for reading: a pipe cannot stall the poll, and a device cannot feed
// it without end.
std::optional<support::UniqueFd> open_regular(const std::string& path, struct stat& st) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    auto opened = support::open_regular_file(path.c_str());
    if (!opened) return std::nullopt;
    st = opened->status;
    return std::move(opened->fd);
}

bool is_scanned_file(const ScannedFile& file, const struct stat& st) {
    return file.device == static_cast<std::uint64_t>(st.st_dev) && file.inode == static_cast<std::uint64_t>(st.st_ino);
}

// How a file lost the bytes its cursor consumed.
enum class Lost {
    // Cut shorter than the offset: read again from its start as a new file, the ids seen
    // before forgotten, so that its entries are reported again.
    cut_short,
    // Rewritten with other bytes before the offset, at no less length: read again from its
    // start, keeping the ids already reported, so that none of them is reported twice.
    rewritten,
};

void start_over(WatchCursor& cursor, Lost how) {
    cursor.offset = 0;
    cursor.size = -1;
    cursor.mtime = -1.0;
    if (how == Lost::cut_short) cursor.seen.clear();
    cursor.sampled = true;
    cursor.head.clear();
    cursor.tail.clear();
}

// Reads the samples of the bytes before `offset` as they are now; false when a read fails
// or the file is shorter.
bool read_samples(int fd, std::int64_t offset, std::string& head, std::string& tail) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(offset, WatchCursor::kSampleBytes));
    head.resize(n);
    tail.resize(n);
    return read_exact(fd, head.data(), n, 0) &&
           read_exact(fd, tail.data(), n, offset - static_cast<std::int64_t>(n));
}

// Records the samples of a cursor that has consumed nothing it knows of yet.
void take_samples(int fd, WatchCursor& cursor) {
    cursor.sampled = read_samples(fd, cursor.offset, cursor.head, cursor.tail);
    if (!cursor.sampled) {
        cursor.head.clear();
        cursor.tail.clear();
    }
}

class FilePoll {
public:
    enum class Outcome { done, failed, stopped };

    FilePoll(const ScannedFile& file, WatchCursor& cursor, WatchLineSink& sink)
        : file_(file), cursor_(cursor), sink_(sink) {
        auto name = d::file_name(file.path);
        auto ext = name ? d::name_extension(*name) : std::nullopt;
        subagent_name_ = ext && *ext == "jsonl" && name->starts_with("agent-");
        is_subagent_ = subagent_name_ && name->size() >= 6 && support::is_valid_utf8(*name);
    }

    // Reads from the cursor to the end of the file. Lines handled before a failure or a
    // stop stay consumed.
    Outcome read(const WatchReadLimits& limits) {
        struct stat st;
        auto opened = open_regular(file_.path, st);
        if (!opened) return Outcome::failed;
        const support::UniqueFd fd = std::move(*opened);
        // Cut short since the scan. The file opened may be another than the one scanned or
        // last read; what decides is whether it still holds the bytes consumed.
        if (static_cast<std::int64_t>(st.st_size) < cursor_.offset) start_over(cursor_, Lost::cut_short);
        if (!cursor_.sampled && cursor_.offset > 0) take_samples(fd.get(), cursor_);
        if (!unchanged_before_offset(fd.get())) start_over(cursor_, Lost::rewritten);
        // A rewrite noticed while reading starts the file over; one that keeps coming back
        // is left to the next poll.
        for (int round = 0; round < 3; ++round) {
            Outcome outcome = read_from_cursor(fd.get(), limits);
            if (outcome != Outcome::failed || !rewritten_) return outcome;
            start_over(cursor_, Lost::rewritten);
            rewritten_ = false;
        }
        return Outcome::failed;
    }

private:
    // True while the bytes before the cursor's offset are still those it consumed. Written
    // front to back, a rewrite that reached the bytes just read has also replaced the head.
    bool unchanged_before_offset(int fd) {
        if (!cursor_.sampled || cursor_.offset == 0) return true;
        if (!read_samples(fd, cursor_.offset, head_now_, tail_now_)) return false;
        return head_now_ == cursor_.head && tail_now_ == cursor_.tail;
    }

    Outcome read_from_cursor(int fd, const WatchReadLimits& limits) {
        const std::size_t piece = std::clamp<std::size_t>(limits.piece_bytes, 1, std::size_t{1} << 30);
        ReadBuffer buf;
        std::int64_t pos = cursor_.offset;  // file position of the end of `buf`
        for (;;) {
            if (buf.pending().size() > limits.keep_bytes) {
                // A long partial line: find its end without holding it, then read it whole.
                std::int64_t line_at = pos - static_cast<std::int64_t>(buf.pending().size());
                buf.clear();
                std::int64_t lf = -1;
                if (!find_line_feed(fd, pos, piece, buf, lf)) return Outcome::failed;
                buf.clear();
                if (lf < 0) return Outcome::done;  // still no line feed: nothing more to consume
                std::size_t len = static_cast<std::size_t>(lf - line_at + 1);
                char* dst = buf.reserve_tail(len);
                if (!read_exact(fd, dst, len, line_at)) return Outcome::failed;
                buf.commit(len);
                pos = lf + 1;
                if (!unchanged_before_offset(fd)) return rewritten();
                consume_lines(buf, len);
                if (sink_.stop_requested()) return Outcome::stopped;
                continue;
            }
            char* dst = buf.reserve_tail(piece);
            ssize_t got = support::read_some_at(fd, dst, piece, static_cast<std::uint64_t>(pos));
            if (got < 0) return Outcome::failed;
            if (got == 0) return Outcome::done;
            std::size_t before = buf.pending().size();
            buf.commit(static_cast<std::size_t>(got));
            pos += got;
            // Only the new bytes can hold a line feed not yet seen.
            std::string_view fresh = buf.pending().substr(before);
            auto last = fresh.rfind('\n');
            if (last == std::string_view::npos) continue;
            if (!unchanged_before_offset(fd)) return rewritten();
            consume_lines(buf, before + last + 1);
            if (sink_.stop_requested()) return Outcome::stopped;
        }
    }

    Outcome rewritten() {
        rewritten_ = true;
        return Outcome::failed;
    }

    // Scans from `from` for the next line feed using `scratch`; lf = -1 at the end of file.
    static bool find_line_feed(int fd, std::int64_t from, std::size_t piece, ReadBuffer& scratch,
                               std::int64_t& lf) {
        char* block = scratch.reserve_tail(piece);
        for (;;) {
            ssize_t got = support::read_some_at(fd, block, piece, static_cast<std::uint64_t>(from));
            if (got < 0) return false;
            if (got == 0) {
                lf = -1;
                return true;
            }
            if (const void* hit = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
                lf = from + (static_cast<const char*>(hit) - block);
                return true;
            }
            from += got;
        }
    }

    // Consumes the first n pending bytes, which end with a line feed.
    void consume_lines(ReadBuffer& buf, std::size_t n) {
        std::string_view done = buf.pending().substr(0, n);
        RZ_ASSERT(!done.empty() && done.back() == '\n', "consumed bytes end with a line feed");
        record_samples(done);
        cursor_.offset += static_cast<std::int64_t>(n);
        while (!done.empty()) {
            auto lf = done.find('\n');
            handle_line(done.substr(0, lf));
            done.remove_prefix(lf + 1);
        }
        buf.consume(n);
    }

    // Keeps the samples in step with the bytes consumed from the cursor's offset on.
    void record_samples(std::string_view done) {
        if (!cursor_.sampled) return;
        constexpr std::size_t k = WatchCursor::kSampleBytes;
        if (cursor_.head.size() < k && static_cast<std::size_t>(cursor_.offset) == cursor_.head.size())
            cursor_.head.append(done.substr(0, k - cursor_.head.size()));
        if (done.size() >= k) {
            cursor_.tail.assign(done.substr(done.size() - k));
        } else {
            cursor_.tail.append(done);
            if (cursor_.tail.size() > k) cursor_.tail.erase(0, cursor_.tail.size() - k);
        }
    }

    void handle_line(std::string_view line) {
        if (is_blank(line)) return;
        if (!sink_.read(line)) return;
        WatchEntryFacts facts = sink_.facts();
        if (facts.kind == WatchEntryKind::enveloped) {
            // The date in UTC must lie in the years 1 to 9999; the entry keeps its own offset.
            std::int64_t at = facts.timestamp.unix_seconds;
            if (at < kFirstUtcSecond || at > kLastUtcSecond) return;
            if (cursor_.seen.contains(facts.uuid)) return;
            cursor_.seen.insert(facts.uuid);
        }
        std::string session_id;
        if (facts.kind != WatchEntryKind::other && !facts.session_id.empty())
            session_id.assign(facts.session_id);
        else if (cursor_.session_id)
            session_id = *cursor_.session_id;
        else
            session_id = session_id_from_path(file_.path, subagent_name_);
        cursor_.session_id = session_id;
        sink_.keep(file_.path, std::move(session_id), is_subagent_);
    }

    const ScannedFile& file_;
    WatchCursor& cursor_;
    WatchLineSink& sink_;
    bool subagent_name_ = false;
    bool is_subagent_ = false;
    bool rewritten_ = false;
    std::string head_now_, tail_now_;
};

// A cursor made on the first poll, at the end of what the file holds: notes which file it
// is and samples the bytes it skips, so that a rewrite before the next poll is noticed.
void prime_cursor(const ScannedFile& file, WatchCursor& cursor, double now) {
    cursor.offset = file.size;
    cursor.size = file.size;
    cursor.mtime = file.mtime;
    cursor.recent = is_recent(file.mtime, now);
    cursor.sampled = false;
    struct stat st;
    auto opened = open_regular(file.path, st);
    if (!opened) return;
    const support::UniqueFd fd = std::move(*opened);
    // Samples of another file than the one whose end the offset is would pass bytes never
    // looked at for consumed ones: those are taken when the file is next read.
    if (is_scanned_file(file, st)) take_samples(fd.get(), cursor);
}

}  // namespace

bool poll(WatchState& state, const std::vector<std::string>& roots, bool from_start,
          WatchLineSink& sink, const WatchReadLimits& limits) {
    if (roots.empty()) {
        state.primed = true;
        return true;
    }
    std::vector<ScannedFile> files;
    std::unordered_map<std::string, std::size_t, d::PathComponentsHash, d::PathComponentsEqual> index;
    for (const auto& root : roots) {
        struct stat st;
        if (!d::stat_path(root, st)) continue;
        d::walk_tree(root, [&](const std::string& path, std::string_view name) {
            if (!is_watched_name(name)) return;
            struct stat fst;
            if (!d::stat_path(path, fst)) return;
            ScannedFile rec{path, static_cast<std::int64_t>(fst.st_size), d::mtime_seconds(fst),
                            static_cast<std::uint64_t>(fst.st_dev), static_cast<std::uint64_t>(fst.st_ino)};
            auto [it, added] = index.try_emplace(path, files.size());
            if (added) {
                files.push_back(std::move(rec));
            } else {
                // Met again through an overlapping root: the later status wins.
                ScannedFile& earlier = files[it->second];
                earlier.size = rec.size;
                earlier.mtime = rec.mtime;
                earlier.device = rec.device;
                earlier.inode = rec.inode;
            }
        });
    }
    const bool was_primed = state.primed;
    const double now = support::file_clock_seconds();  // taken after the scan, before any read
    std::stable_sort(files.begin(), files.end(), [](const ScannedFile& a, const ScannedFile& b) {
        return d::path_bytes_less(a.path, b.path);
    });
    for (const auto& file : files) {
        // Between files, so that a poll over a large tree can be ended.
        if (sink.stop_requested()) return false;
        auto it = state.cursors.find(file.path);
        if (it == state.cursors.end()) {
            WatchCursor fresh;
            if (!from_start && !was_primed) prime_cursor(file, fresh, now);
            it = state.cursors.emplace(file.path, std::move(fresh)).first;
        }
        WatchCursor& cursor = it->second;
        bool must_read = false;
        if (file.size < cursor.offset) {
            start_over(cursor, Lost::cut_short);
            must_read = true;
        }
        // NaN times never compare equal, so they always read.
        if (!must_read && !cursor.recent && file.size == cursor.size && file.mtime == cursor.mtime) continue;
        FilePoll reader(file, cursor, sink);
        FilePoll::Outcome outcome = reader.read(limits);
        if (outcome == FilePoll::Outcome::stopped) return false;
        if (outcome == FilePoll::Outcome::failed) continue;
        cursor.size = file.size;
        cursor.mtime = file.mtime;
        cursor.recent = is_recent(file.mtime, now);
    }
    state.primed = true;
    return true;
}

}  // namespace detail

}  // namespace rz::core::watch
