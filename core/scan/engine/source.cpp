// A source's byte window: opened against its recorded identity, filled under the staging
// limit or from read-ahead, and its prefix blocks digested and checked on resume.
#include "core/scan/engine/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/checkpoint/validate.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"

namespace rz::core::scan {

using support::saturating_add;

namespace {

constexpr std::uint64_t kChunk = 65'536;
constexpr std::uint64_t kValidateWindow = 1'048'576;
// How far the scan reads by itself after its read-ahead is first given up, before it starts
// again (twice as far after each give-up since).
constexpr std::uint64_t kResumeAfter = 1'048'576;

Error changed(std::string_view m) { return Error{std::string(m), ErrorKind::changed}; }

// Exactly n bytes into out at the descriptor's position; false on end of file or error.
bool read_exact(int fd, char* out, std::uint64_t n) {
    int error = 0;
    return support::read_full(fd, out, n, error) == n;
}

std::uint64_t next_pow2(std::uint64_t n) {
    std::uint64_t c = 1;
    while (c < n) c <<= 1;
    return c;
}

}  // namespace

SourceIdentity source_identity_of(const struct stat& st) {
    SourceIdentity id;
    id.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    id.device = static_cast<std::int64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    return id;
}

bool same_or_appended(const SourceIdentity& now, const SourceIdentity& before) {
    return now == before || (now.device == before.device && now.inode == before.inode && now.size > before.size);
}

Error os_error(int code) { return incomplete_error(std::strerror(code)); }

void BlockDigestBuilder::hash_elsewhere(std::shared_ptr<PrefixHashing> hashing) {
    settle();
    hashing_ = std::move(hashing);
    settled_ = fed_;
}

void BlockDigestBuilder::hash_here() {
    settle();
    hashing_.reset();
}

void BlockDigestBuilder::settle() const {
    if (!hashing_ || settled_ == fed_) return;
    std::vector<scan_checkpoint::PrefixPair> made;
    hashing_->settle(settled_, fed_, made, hasher_, block_start_);
    if (!made.empty()) pending_.reset();
    blocks_.insert(blocks_.end(), made.begin(), made.end());
    settled_ = fed_;
}

void BlockDigestBuilder::feed(std::string_view bytes) {
    if (hashing_) {
        fed_ += bytes.size();
        return;
    }
    hash_prefix_blocks(bytes, fed_, block_size_, hasher_, block_start_, [&](std::uint64_t end, std::uint64_t digest) {
        blocks_.emplace_back(end, digest);
        pending_.reset();
    });
    fed_ += bytes.size();
}

std::vector<scan_checkpoint::PrefixPair> BlockDigestBuilder::finish() const {
    settle();
    auto out = blocks_;
    if (block_start_ < fed_) out.emplace_back(fed_, pending_ ? *pending_ : hasher_.digest());
    return out;
}

BlockDigestBuilder BlockDigestBuilder::restore(const std::vector<scan_checkpoint::PrefixPair>& pairs,
                                               std::uint64_t block_size) {
    BlockDigestBuilder b(block_size);
    if (pairs.empty()) return b;
    const auto [e, d] = pairs.back();
    const std::uint64_t p = pairs.size() >= 2 ? pairs[pairs.size() - 2].first : 0;
    if (e - p < block_size) {
        b.blocks_.assign(pairs.begin(), pairs.end() - 1);
        b.block_start_ = p;
        b.fed_ = e;
        b.pending_ = d;
    } else {
        b.blocks_ = pairs;
        b.block_start_ = b.fed_ = e;
    }
    return b;
}

namespace {

// The steps of an open after the descriptor and its status are had.
Result<ScanSource> scan_source_of(support::UniqueFd descriptor, const struct stat& st, const std::string& path,
                                  std::uint64_t resume_offset, ScanBudget& budget, const CancellationToken& cancel) {
    ScanSource s;
    const int fd = descriptor.get();
    s.fd_ = std::move(descriptor);
    budget.counts.source_opens += 1;
    s.identity_ = source_identity_of(st);
    if (s.identity_.size < resume_offset) return changed("source shrank below the resume offset");
    if (::lseek(fd, static_cast<off_t>(resume_offset), SEEK_SET) < 0) return os_error(errno);
    s.read_pos_ = s.window_start_ = resume_offset;
    s.path_ = path;
    s.staging_ = RZ_TRY(reserve_staging_bytes(budget, 0, cancel));
    return s;
}

}  // namespace

Result<ScanSource> open_scan_source(const std::string& path, std::uint64_t resume_offset, ScanBudget& budget,
                                            const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    auto opened = support::open_regular_file(path.c_str());
    if (!opened) {
        if (opened.error().not_regular()) return Error::invalid_request("source must be a regular file");
        return os_error(opened.error().error);
    }
    return scan_source_of(std::move(opened->fd), opened->status, path, resume_offset, budget, cancel);
}

Result<ScanSource> open_scan_source(const std::string& path, std::deque<PendingPrefetch>& pending, ScanBudget& budget,
                                    const CancellationToken& cancel) {
    const auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.path == path; });
    if (it == pending.end() || !it->fd.valid()) return open_scan_source(path, 0, budget, cancel);
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    support::UniqueFd fd(::fcntl(it->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    return scan_source_of(std::move(fd), st, path, 0, budget, cancel);
}

std::optional<PendingPrefetch> open_pending_source(const std::string& path) {
    auto opened = support::open_regular_file(path.c_str());
    if (!opened) return std::nullopt;
    PendingPrefetch p;
    p.fd = std::move(opened->fd);
    if (opened->status.st_size <= 0) return std::nullopt;
    p.path = path;
    p.identity = source_identity_of(opened->status);
    return p;
}

void start_pending_source(PendingPrefetch& p, std::uint64_t room, std::shared_ptr<const EventFactsFn> facts,
                          std::uint64_t block_size, std::shared_ptr<ProjectionArena> lender) {
    p.prefetch = std::make_unique<SourcePrefetch>(p.fd.get(), 0, std::min<std::uint64_t>(p.identity.size, room),
                                                  std::move(facts), SourcePrefetch::read_ahead_next(),
                                                  std::move(lender), false);
    p.prefetch->hash_ahead(block_size);
}

std::uint64_t start_source_prefetch(ScanSource& s, std::uint64_t room, std::shared_ptr<ProjectionArena> lender,
                                    std::deque<PendingPrefetch>* pending, std::shared_ptr<const EventFactsFn> facts) {
    std::optional<PendingPrefetch> taken;
    std::uint64_t lost = 0;
    if (pending != nullptr) {
        const auto it = std::find_if(pending->begin(), pending->end(), [&](const auto& p) { return p.path == s.path_; });
        if (it != pending->end()) {
            // Those before it are sources the run went past without taking what they read.
            for (auto p = pending->begin(); p != it; ++p) lost = saturating_add(lost, pending_read(*p));
            taken.emplace(std::move(*it));
            pending->erase(pending->begin(), it + 1);
        }
    }
    if (s.prefetch_) lost = saturating_add(lost, s.prefetch_->read_past(s.read_pos_));
    s.prefetch_.reset();
    s.prefetch_fd_.reset();
    const std::uint64_t end = s.read_pos_ + std::min(room, s.identity_.size - std::min(s.read_pos_, s.identity_.size));
    // The scan never reads past `end` (its room only shrinks), so a prefetch that reaches
    // at least as far serves it.
    const bool take = taken && taken->prefetch && taken->path == s.path_ && taken->identity == s.identity_ &&
                      taken->prefetch->start() == s.read_pos_ && taken->prefetch->end() >= end &&
                      s.cursor_ >= s.size_ && end > s.read_pos_ && SourcePrefetch::usable();
    // What the source's own read-ahead read, unless it is taken over, is read again.
    if (taken && !take) lost = saturating_add(lost, pending_read(*taken));
    // Bytes already in the window stay where they are, read as before.
    if (s.cursor_ < s.size_) return lost;
    // The window starts empty at the read position, as after a seek (nothing it is charged
    // depends on where its bytes would sit).
    s.size_ = 0;
    s.cursor_ = 0;
    s.window_start_ = s.read_pos_;
    if (end <= s.read_pos_ || !SourcePrefetch::usable()) return lost;
    if (take) {
        s.prefetch_fd_ = std::move(taken->fd);
        s.prefetch_ = std::move(taken->prefetch);
        s.prefetch_->set_ahead(SourcePrefetch::read_ahead());
    } else {
        s.prefetch_ = std::make_unique<SourcePrefetch>(s.fd_.get(), s.read_pos_, end, facts,
                                                       SourcePrefetch::read_ahead(), lender);
    }
    s.ahead_lender_ = std::move(lender);
    s.ahead_facts_ = std::move(facts);
    return lost;
}

std::uint64_t pending_read(PendingPrefetch& pending) {
    return pending.prefetch ? pending.prefetch->read_past(0) : 0;
}

std::uint64_t drop_pending_read_ahead(PendingPrefetch& pending) {
    const std::uint64_t lost = pending_read(pending);
    pending.prefetch.reset();
    return lost;
}

std::uint64_t give_up_source_prefetch(ScanSource& s, BlockDigestBuilder* hashing) {
    if (!s.prefetch_) return 0;
    // The window's bytes from the line last read on (a view of it may still be in use),
    // and the read position as the descriptor's, which the prefetch never moved.
    const std::uint64_t window_end = s.window_start_ + s.size_;
    const std::uint64_t from =
        std::max(s.window_start_, std::min(s.window_start_ + s.cursor_, s.current_.offset));
    if (::lseek(s.fd_.get(), static_cast<off_t>(s.read_pos_), SEEK_SET) < 0) return 0;
    std::unique_ptr<char[]> window;
    if (s.capacity_ > 0) {
        window = std::make_unique_for_overwrite<char[]>(s.capacity_);
        if (!s.prefetch_->copy(from, window_end - from, window.get())) return 0;
    }
    if (hashing != nullptr && hashing->hashing_elsewhere()) hashing->hash_here();
    const std::uint64_t lost = s.prefetch_->read_past(s.read_pos_);
    s.prefetch_.reset();
    s.prefetch_fd_.reset();
    s.current_ = PrefetchedLine{};
    s.ahead_given_up_ = true;
    s.ahead_resume_at_ = saturating_add(s.read_pos_, kResumeAfter << std::min<std::uint32_t>(s.ahead_give_ups_, 8));
    ++s.ahead_give_ups_;
    s.window_ = std::move(window);
    s.cursor_ = static_cast<std::size_t>(s.window_start_ + s.cursor_ - from);
    s.size_ = static_cast<std::size_t>(window_end - from);
    s.window_start_ = from;
    return lost;
}

LineParse* take_prefetched_parse(ScanSource& s, const SourceLine& line) {
    if (!s.prefetch_ || !line.terminated || line.offset != s.current_.offset || line.len != s.current_.len)
        return nullptr;
    return s.current_.parse;
}

Result<Unit> seek_scan_source(ScanSource& s, std::uint64_t offset) {
    s.prefetch_.reset();
    s.prefetch_fd_.reset();
    s.current_ = PrefetchedLine{};
    s.ahead_given_up_ = false;
    if (::lseek(s.fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
    s.size_ = 0;
    s.cursor_ = 0;
    s.window_start_ = s.read_pos_ = offset;
    return Unit{};
}

namespace {

// The size of the window's next read, or the stop when its room ran out; then room for it:
// the bytes still to hand out move to the front only when the read does not fit behind
// them, and into a larger buffer (charged first) only when it does not fit at all. A window
// whose bytes the prefetch holds moves only its positions and charges.
Result<std::uint64_t> make_window_room(ScanSource& s, ScanBudget& budget, const CancellationToken& cancel) {
    const std::uint64_t room = remaining_scan_budget(budget).source_room();
    if (room == 0) return read_limit_stop(budget);
    const std::uint64_t n = std::min<std::uint64_t>({s.identity_.size - s.read_pos_, room, kChunk});
    const std::size_t live = s.size_ - s.cursor_;
    const std::uint64_t need = live + n;
    if (s.size_ + n <= s.capacity_) return n;
    if (s.capacity_ < need) {
        const std::uint64_t cap = next_pow2(need);
        // The growth may take the read-ahead back first: the window then holds its bytes.
        RZ_TRY(grow_staging_reservation(budget, s.staging_, cap - s.capacity_, cancel));
        if (!s.prefetch_) {
            auto grown = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(cap));
            if (live > 0) std::memcpy(grown.get(), s.window_.get() + s.cursor_, live);
            s.window_ = std::move(grown);
        }
        s.capacity_ = static_cast<std::size_t>(cap);
    } else if (!s.prefetch_ && live > 0) {
        std::memmove(s.window_.get(), s.window_.get() + s.cursor_, live);
    }
    s.window_start_ += s.cursor_;
    s.size_ = live;
    s.cursor_ = 0;
    return n;
}

Result<std::optional<SourceLine>> read_window_line(ScanSource& s, ScanBudget& budget, const CancellationToken& cancel,
                                                   std::optional<std::uint64_t> made);

// The window's walk of read_source_line over lines the prefetch holds: the same reads of the
// same sizes, charged and checked in the same order, with the bytes left where the pool
// read them.
Result<std::optional<SourceLine>> read_prefetched_line(ScanSource& s, ScanBudget& budget,
                                                               const CancellationToken& cancel) {
    const std::uint64_t c = s.window_start_ + s.cursor_;
    s.prefetch_->line_at(c, s.current_);
    for (;;) {
        const std::uint64_t window_end = s.window_start_ + s.size_;
        if (s.current_.terminated && c + s.current_.len < window_end) {
            s.cursor_ = static_cast<std::size_t>(c + s.current_.len + 1 - s.window_start_);
            return std::optional<SourceLine>(SourceLine{c, s.current_.len, true});
        }
        if (s.read_pos_ >= s.identity_.size) {
            if (s.cursor_ >= s.size_) return std::optional<SourceLine>();
            RZ_ASSERT(!s.current_.terminated && c + s.current_.len == window_end,
                      "an unterminated line runs to the end of the bytes read");
            s.cursor_ = s.size_;
            return std::optional<SourceLine>(SourceLine{c, window_end - c, false});
        }
        const std::uint64_t n = RZ_TRY(make_window_room(s, budget, cancel));
        // Given up while the window made room: the window holds the bytes from here on.
        if (!s.prefetch_) return read_window_line(s, budget, cancel, n);
        if (s.read_pos_ + n > s.prefetch_->end() || !s.prefetch_->held(s.read_pos_, n))
            return changed("source changed while reading");
        s.size_ += static_cast<std::size_t>(n);
        RZ_TRY(charge_source_bytes(budget, n));
        s.read_pos_ += n;
        RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    }
}

// The window's walk of one line over the bytes it reads itself; `made`: the size of a read
// its room was already made for.
Result<std::optional<SourceLine>> read_window_line(ScanSource& s, ScanBudget& budget, const CancellationToken& cancel,
                                                   std::optional<std::uint64_t> made) {
    std::size_t search_from = s.cursor_;
    for (;;) {
        if (made) {
            const std::uint64_t n = *made;
            made.reset();
            if (!read_exact(s.fd_.get(), s.window_.get() + s.size_, n)) return changed("source changed while reading");
            s.size_ += static_cast<std::size_t>(n);
            RZ_TRY(charge_source_bytes(budget, n));
            s.read_pos_ += n;
            RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
        }
        const void* nl =
            search_from < s.size_ ? std::memchr(s.window_.get() + search_from, '\n', s.size_ - search_from) : nullptr;
        if (nl != nullptr) {
            const std::size_t i = static_cast<const char*>(nl) - s.window_.get();
            SourceLine line{s.window_start_ + s.cursor_, i - s.cursor_, true};
            s.cursor_ = i + 1;
            return std::optional<SourceLine>(line);
        }
        if (s.read_pos_ >= s.identity_.size) {
            if (s.cursor_ >= s.size_) return std::optional<SourceLine>();
            SourceLine line{s.window_start_ + s.cursor_, s.size_ - s.cursor_, false};
            s.cursor_ = s.size_;
            return std::optional<SourceLine>(line);
        }
        const std::uint64_t n = RZ_TRY(make_window_room(s, budget, cancel));
        search_from = s.size_;
        if (!read_exact(s.fd_.get(), s.window_.get() + s.size_, n)) return changed("source changed while reading");
        s.size_ += static_cast<std::size_t>(n);
        RZ_TRY(charge_source_bytes(budget, n));
        s.read_pos_ += n;
        RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    }
}

// A read-ahead given up starts again from the line about to be read, at most as far as the
// remaining budget lets the scan read: the bytes the window holds from there on (charged
// already) go to it rather than being read again, and the window keeps only its positions
// and charges, as it does while read ahead.
void restart_source_prefetch(ScanSource& s, ScanBudget& budget) {
    s.ahead_given_up_ = false;
    const std::uint64_t at = s.window_start_ + s.cursor_;
    const std::uint64_t room = remaining_scan_budget(budget).source_room();
    const std::uint64_t rest = s.identity_.size - std::min(s.read_pos_, s.identity_.size);
    const std::uint64_t end = s.read_pos_ + std::min(room, rest);
    if (end <= s.read_pos_ || !SourcePrefetch::usable()) return;
    // Given up again, all of it could be lost.
    if (end - s.read_pos_ > read_ahead_spare(budget, rest)) return;
    HeldBytes head;
    if (s.size_ > s.cursor_) {
        head.buffer = std::move(s.window_);
        head.at = s.cursor_;
        head.len = s.size_ - s.cursor_;
    }
    s.window_.reset();
    s.prefetch_ = std::make_unique<SourcePrefetch>(s.fd_.get(), at, end, s.ahead_facts_, SourcePrefetch::read_ahead(),
                                                   s.ahead_lender_, true, std::move(head));
}

}  // namespace

Result<std::optional<SourceLine>> read_source_line(ScanSource& s, ScanBudget& budget,
                                                           const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    if (!s.prefetch_ && s.ahead_given_up_ && s.read_pos_ >= s.ahead_resume_at_) restart_source_prefetch(s, budget);
    if (s.prefetch_) return read_prefetched_line(s, budget, cancel);
    return read_window_line(s, budget, cancel, std::nullopt);
}

std::string_view source_window_slice(const ScanSource& s, std::uint64_t offset, std::uint64_t len) {
    if (s.prefetch_) {
        const PrefetchedLine& l = s.current_;
        RZ_ASSERT(offset >= l.offset && offset + len <= l.offset + l.len, "slices lie in the line last read");
        return l.bytes.substr(static_cast<std::size_t>(offset - l.offset), static_cast<std::size_t>(len));
    }
    RZ_ASSERT(offset >= s.window_start_ && offset + len <= s.window_start_ + s.size_,
              "window slices lie inside the window");
    return std::string_view(s.window_.get(), s.size_).substr(static_cast<std::size_t>(offset - s.window_start_),
                                              static_cast<std::size_t>(len));
}

std::size_t source_window_bytes_after(const ScanSource& s, std::uint64_t offset, std::uint64_t len) {
    if (s.prefetch_) {
        const PrefetchedLine& l = s.current_;
        return static_cast<std::size_t>(l.offset + l.len - (offset + len)) + l.readable_after;
    }
    const std::string_view slice = source_window_slice(s, offset, len);
    return static_cast<std::size_t>(s.window_.get() + s.size_ - (slice.data() + slice.size()));
}

Result<std::string> read_source_span(ScanSource& s, const scan_checkpoint::Span& span, ScanBudget& budget,
                                             const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    const auto end = scan_checkpoint::span_end(span);
    if (!end || *end > s.identity_.size) return changed("source shrank below a recorded line");
    auto hold = RZ_TRY(reserve_staging_bytes(budget, span.len, cancel));
    std::string out(static_cast<std::size_t>(span.len), '\0');
    if (support::read_at(s.fd_.get(), out.data(), span.len, span.offset) != span.len)
        return changed("source changed while reading");
    return out;
}

Result<std::string> read_charged_source_span(ScanSource& s, const scan_checkpoint::Span& span,
                                                     ScanBudget& budget, const CancellationToken& cancel) {
    RZ_TRY(charge_source_bytes(budget, span.len));
    return read_source_span(s, span, budget, cancel);
}

Result<std::pair<SourceIdentity, SourceIdentity>> stat_source_identity(const ScanSource& s) {
    struct stat d {}, p {};
    if (::fstat(s.fd_.get(), &d) != 0) return os_error(errno);
    if (::stat(s.path_.c_str(), &p) != 0) return os_error(errno);
    return std::pair{source_identity_of(d), source_identity_of(p)};
}

Result<SourceChange> compare_source_identity(const ScanSource& s) {
    auto [d, p] = RZ_TRY(stat_source_identity(s));
    if (!same_or_appended(d, s.identity_) || !same_or_appended(p, s.identity_)) return changed("source changed during scan");
    SourceChange c;
    c.kind = d == s.identity_ && p == d ? SourceChangeKind::unchanged : SourceChangeKind::grown;
    c.descriptor = d;
    c.path = p;
    return c;
}

Result<std::optional<BlockDigestBuilder>> validate_source_blocks(
    ScanSource& s, const std::vector<scan_checkpoint::PrefixPair>& recorded, std::uint64_t block_size,
    ScanBudget& budget, const CancellationToken& cancel) {
    const std::uint64_t d = recorded.empty() ? 0 : recorded.back().first;
    const std::uint64_t w = std::min(d, kValidateWindow);
    auto hold = RZ_TRY(reserve_staging_bytes(budget, w, cancel));
    std::string buf(static_cast<std::size_t>(w), '\0');
    BlockDigestBuilder b(block_size);
    bool mismatch = false;
    std::uint64_t fed = 0;
    while (fed < d) {
        const auto& made = b.blocks();
        for (std::size_t i = 0; i < made.size(); ++i)
            if (i >= recorded.size() || made[i] != recorded[i]) mismatch = true;
        if (mismatch) break;
        RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
        const std::uint64_t in_block = b.block_start() + block_size - b.fed();
        const std::uint64_t n = std::min<std::uint64_t>({d - fed, w, in_block});
        if (support::read_at(s.fd_.get(), buf.data(), n, fed) != n) return changed("source changed while validating");
        budget.counts.validated_bytes = saturating_add(budget.counts.validated_bytes, n);
        b.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        fed += n;
    }
    if (mismatch || b.finish() != recorded) return std::optional<BlockDigestBuilder>();
    return std::optional<BlockDigestBuilder>(std::move(b));
}

}  // namespace rz::core::scan
