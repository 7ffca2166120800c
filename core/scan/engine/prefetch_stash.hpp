// What the read-ahead of a run keeps from one piece or line to the next: piece and line
// buffers and tokeniser rooms, within bounds that do not move with the pool's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scan/engine/prefetch_bounds.hpp"
#include "core/scan/engine/prefetch_pieces.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan::read_ahead {

// What the read-ahead of a run keeps from one piece or line to the next, for as long as some
// source is read ahead: a run reads thousands of pieces and gathers and tokenises lines of
// many MB, and memory freed goes back to the system at once (the allocator keeps no freed
// pages), so each new buffer was faulted in again page by page as it was written. The
// stash's bounds do not move with the pool's size: no more piece buffers than pieces can
// be read ahead at once (the current source's and the next sources'), and a few line
// buffers and tokeniser rooms for the longest lines. It is emptied when the last reading
// ahead ends.
class RunStash {
public:
    static RunStash& get();
    void open() {
        std::lock_guard lock(mutex_);
        ++users_;
    }
    // Gives back `held`; empties the stash when the last use ends.
    void close(std::vector<std::unique_ptr<char[]>>& held) {
        Dropped dropped;
        {
            std::lock_guard lock(mutex_);
            for (auto& b : held)
                if (b) give_piece_locked(std::move(b), dropped);
            if (--users_ == 0) {
                dropped.pieces.swap(pieces_);
                dropped.lines.swap(lines_);
                dropped.rooms.swap(rooms_);
            }
        }
        held.clear();
    }

    std::unique_ptr<char[]> take_piece() {
        {
            std::lock_guard lock(mutex_);
            if (!pieces_.empty()) {
                auto b = std::move(pieces_.back());
                pieces_.pop_back();
                return b;
            }
        }
        return std::make_unique_for_overwrite<char[]>(kPieceBufferBytes);
    }
    void give_piece(std::unique_ptr<char[]> buffer) {
        Dropped dropped;
        std::lock_guard lock(mutex_);
        give_piece_locked(std::move(buffer), dropped);
    }

    // An empty buffer, with room for `bytes` when the stash held one that large (else the
    // largest it held).
    std::string take_line(std::size_t bytes) {
        std::string out;
        std::lock_guard lock(mutex_);
        if (lines_.empty()) return out;
        std::size_t best = 0;
        for (std::size_t i = 1; i < lines_.size(); ++i) {
            const std::size_t c = lines_[i].capacity(), b = lines_[best].capacity();
            if (b < bytes ? c > b : (c >= bytes && c < b)) best = i;
        }
        out.swap(lines_[best]);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(best));
        out.clear();
        return out;
    }
    // Keeps a line buffer worth keeping (one of many MB), in place of a smaller one when full.
    void give_line(std::string&& line) {
        if (line.capacity() < kKeptLineBytes) return;
        std::string dropped;
        std::lock_guard lock(mutex_);
        if (users_ == 0) return;
        if (lines_.size() < kLines) {
            lines_.push_back(std::move(line));
            return;
        }
        auto smallest = std::min_element(lines_.begin(), lines_.end(),
                                         [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() < line.capacity()) {
            dropped.swap(*smallest);
            *smallest = std::move(line);
        }
    }

    std::optional<value::LineTokeniserRoom> take_room() {
        std::lock_guard lock(mutex_);
        if (rooms_.empty()) {
            if (rooms_out_ >= kRooms) return std::nullopt;
            ++rooms_out_;
            return value::LineTokeniserRoom();
        }
        auto r = std::move(rooms_.back());
        rooms_.pop_back();
        ++rooms_out_;
        return r;
    }
    void give_room(value::LineTokeniserRoom&& room) {
        std::optional<value::LineTokeniserRoom> dropped;
        std::lock_guard lock(mutex_);
        --rooms_out_;
        if (users_ == 0) dropped.emplace(std::move(room));
        else rooms_.push_back(std::move(room));
    }

    static constexpr std::size_t kPieceBufferBytes = static_cast<std::size_t>(1 + kPieceBytes + kPadding);
    // Lines gathered from several pieces and of at least this size are worth a kept buffer;
    // at most kLines of them, and kRooms tokeniser rooms, are kept (or lent out) at once.
    static constexpr std::size_t kKeptLineBytes = std::size_t{4} << 20;
    static constexpr std::size_t kLines = 4;
    static constexpr std::size_t kRooms = 3;

private:
    // Freed once the stash's lock is let go.
    struct Dropped {
        std::vector<std::unique_ptr<char[]>> pieces;
        std::vector<std::string> lines;
        std::vector<value::LineTokeniserRoom> rooms;
    };
    void give_piece_locked(std::unique_ptr<char[]> buffer, Dropped& dropped) {
        const std::size_t bound = static_cast<std::size_t>(ReadAheadBounds::read_ahead() + 1 +
                                                           ReadAheadBounds::next_sources_bytes() / kPieceBytes);
        if (users_ > 0 && pieces_.size() < bound) pieces_.push_back(std::move(buffer));
        else dropped.pieces.push_back(std::move(buffer));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> pieces_;
    std::vector<std::string> lines_;
    std::vector<value::LineTokeniserRoom> rooms_;
    std::size_t rooms_out_ = 0;
    std::size_t users_ = 0;
};

}  // namespace rz::core::scan::read_ahead
