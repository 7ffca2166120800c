// Following transcript trees while agents write them: one `watch_tick` is one poll that
// walks the roots, reads what each transcript gained since the last poll and returns the
// new entries of complete lines. `WatchState` keeps one cursor per path between polls, for
// as long as it lives: a file replaced, or deleted and made again, goes on from its cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/discovery/path.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::watch {

// Entry ids already reported from one file, oldest first; capped at `kCapacity`.
class SeenIds {
public:
    static constexpr std::size_t kCapacity = 4096;
    bool contains(std::string_view id) const { return set_.find(id) != set_.end(); }
    // Adds an id that is not yet present, dropping the oldest beyond the capacity.
    void insert(std::string_view id);
    void clear() {
        order_.clear();
        set_.clear();
    }
    std::size_t size() const { return order_.size(); }
    const std::deque<std::string>& oldest_first() const { return order_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::deque<std::string> order_;
    std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

struct WatchCursor {
    // Bytes kept from each end of what was consumed, to tell a rewrite in place from growth.
    static constexpr std::size_t kSampleBytes = 256;

    std::int64_t offset = 0;   // consumed bytes: 0, the first-seen size, or just past a line feed
    std::int64_t size = -1;    // size at the last read; -1 until a from-start cursor reads
    double mtime = -1.0;       // recorded with `size`
    std::optional<std::string> session_id;  // given to the last entry reported from the file
    SeenIds seen;
    // When `sampled`, `head` is the file's first min(offset, kSampleBytes) bytes and `tail`
    // the last min(offset, kSampleBytes) bytes before `offset`, as they were consumed. Which
    // file holds them does not matter: one at the path that still holds them (grown in place,
    // renamed over or made again with them) goes on from `offset`; one whose bytes there
    // changed was rewritten and starts over from 0, keeping `seen`.
    bool sampled = true;
    std::string head;
    std::string tail;
    // The file had changed only just before it was last read: a rewrite of the same size
    // may not have moved its modification time, so it is looked at every poll until then.
    bool recent = false;
};

struct WatchState {
    bool primed = false;
    std::unordered_map<std::string, WatchCursor, discovery::PathComponentsHash,
                       discovery::PathComponentsEqual>
        cursors;
};

// What the watcher reads of an entry. `enveloped` covers user, assistant, system and
// attachment entries; mode entries carry a session id of their own; other entries nothing.
enum class WatchEntryKind { enveloped, mode, other };

struct WatchEntryFacts {
    WatchEntryKind kind = WatchEntryKind::other;
    std::string_view uuid;        // enveloped entries
    std::string_view session_id;  // enveloped and mode entries; empty when absent
    support::Timestamp timestamp;  // enveloped entries

};

// The entry reader the watcher calls for each complete, non-blank line. The entry model
// supplies it (JSON parse, object check and its watch-entry reader).
template <class Event>
class WatchEntryReader {
public:
    virtual ~WatchEntryReader() = default;
    // The entry of one line; nothing when the line is not a JSON object or its entry
    // cannot be read.
    virtual std::optional<Event> read(std::string_view line) = 0;
    // Views into `event`, valid while it lives.
    virtual WatchEntryFacts facts(const Event& event) const = 0;
};

template <class Event>
struct WatchedEntry {
    std::string path;
    std::string session_id;
    bool is_subagent = false;
    Event event;
};

// How a poll reads: pieces of `piece_bytes`; a partial line longer than `keep_bytes` is
// not held in memory while its end is sought.
struct WatchReadLimits {
    std::size_t piece_bytes = std::size_t{1} << 20;
    std::size_t keep_bytes = std::size_t{64} << 20;
};

// Takes the entries of a poll one at a time, as they are read.
template <class Event>
class WatchEntrySink {
public:
    virtual ~WatchEntrySink() = default;
    virtual void entry(WatchedEntry<Event>&& entry) = 0;
    // Asked between files and between the pieces read of one file; true ends the poll there.
    virtual bool stop_requested() { return false; }
};

namespace detail {

// Receives the complete lines of one poll, in order.
class WatchLineSink {
public:
    virtual ~WatchLineSink() = default;
    // Reads one non-blank line; false when it yields no entry.
    virtual bool read(std::string_view line) = 0;
    virtual WatchEntryFacts facts() const = 0;
    // Keeps the entry of the last successful read.
    virtual void keep(const std::string& path, std::string session_id, bool is_subagent) = 0;
    // Asked between files and between the pieces read of one file; true ends the poll there.
    virtual bool stop_requested() { return false; }
};

// False when the sink stopped the poll before its end.
bool poll(WatchState& state, const std::vector<std::string>& roots, bool from_start,
          WatchLineSink& sink, const WatchReadLimits& limits);

template <class Event>
class ForwardingSink final : public WatchLineSink {
public:
    ForwardingSink(WatchEntryReader<Event>& reader, WatchEntrySink<Event>& out) : reader_(reader), out_(out) {}
    bool read(std::string_view line) override {
        pending_ = reader_.read(line);
        return pending_.has_value();
    }
    WatchEntryFacts facts() const override { return reader_.facts(*pending_); }
    void keep(const std::string& path, std::string session_id, bool is_subagent) override {
        out_.entry(WatchedEntry<Event>{path, std::move(session_id), is_subagent, std::move(*pending_)});
        pending_.reset();
    }
    bool stop_requested() override { return out_.stop_requested(); }

private:
    WatchEntryReader<Event>& reader_;
    WatchEntrySink<Event>& out_;
    std::optional<Event> pending_;
};

}  // namespace detail

// One poll over `roots` that hands each entry to `out` as soon as its line is read, so that
// nothing of the poll is held. A poll that `out` stops keeps what it consumed; the files it
// did not reach are polled next time as if this poll had not happened to them. False when
// stopped.
template <class Event>
bool watch_tick_each(WatchState& state, const std::vector<std::string>& roots, bool from_start,
                     WatchEntryReader<Event>& reader, WatchEntrySink<Event>& out,
                     const WatchReadLimits& limits = {}) {
    detail::ForwardingSink<Event> sink(reader, out);
    return detail::poll(state, roots, from_start, sink, limits);
}

// One poll over `roots`; never fails: unreadable roots, files and lines are skipped.
template <class Event>
std::vector<WatchedEntry<Event>> watch_tick(WatchState& state, const std::vector<std::string>& roots,
                                            bool from_start, WatchEntryReader<Event>& reader,
                                            const WatchReadLimits& limits = {}) {
    struct Collecting final : WatchEntrySink<Event> {
        std::vector<WatchedEntry<Event>> out;
        void entry(WatchedEntry<Event>&& e) override { out.push_back(std::move(e)); }
    } collecting;
    watch_tick_each(state, roots, from_start, reader, collecting, limits);
    return std::move(collecting.out);
}

}  // namespace rz::core::watch
