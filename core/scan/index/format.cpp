// The index's byte codings and file access: private opens and ranged I/O, numbers and
// strings, postings and segment images, each decoder checking what it reads.
#include "core/scan/index/format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/support/assert.hpp"
#include "core/support/clock.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::scan_index {

using support::UniqueFd;


namespace {

// Keeps the errno beside the text, because callers branch on the code: open_lock_file creates a
// file only when it sees ENOENT.
support::OsError cannot_open_index(int code) {
    return support::OsError{code, code == ENOENT ? "index file not found" : "index file cannot be opened"};
}

// An existing file opened without waiting for what it names (a FIFO would hold the scan in
// the open) and kept only when it is a regular file of this user.
IoResult<UniqueFd> open_existing_index_file(int dir_fd, const std::string& path, bool writable, bool blocking) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. `blocking` decides how the
    // returned descriptor behaves, not whether the open itself may wait.
    auto opened = support::open_regular_file_at(dir_fd, path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW,
                                                blocking);
    if (!opened.ok()) {
        // A FIFO, directory or device becomes EPERM with the same text as a file of another owner,
        // so both read as "not private" and neither can be taken for a missing file.
        if (opened.error().not_regular()) return support::OsError{EPERM, std::string(kNotPrivateMessage)};
        return cannot_open_index(opened.error().error);
    }
    // The owner is read from the status that came with the open descriptor, so the file judged is
    // the file used even if the name is replaced meanwhile.
    if (opened->status.st_uid != ::geteuid()) return support::OsError{EPERM, std::string(kNotPrivateMessage)};
    return std::move(opened->fd);
}

// Hands back a raw descriptor, or a negative value with errno left for the caller, who must read
// it before any other call can change it.
int create_index_file(int dir_fd, const std::string& path) {
    return support::retry_interrupted(
        [&] { return ::openat(dir_fd, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
}

}  // namespace

IoResult<UniqueFd> open_index_file(int dir_fd, const std::string& path, bool writable) {
    // A new file is created exclusively, so an existing one is only ever opened, never
    // created over; either way a final link is not followed.
    if (writable) {
        const int fd = create_index_file(dir_fd, path);
        if (fd >= 0) return UniqueFd(fd);
        // Only EEXIST leads on to opening the existing file. Any other failure, such as a missing
        // directory or a full disk, ends here with its own errno.
        if (errno != EEXIST) return cannot_open_index(errno);
    }
    return open_existing_index_file(dir_fd, path, writable, true);
}

IoResult<UniqueFd> open_lock_file(const std::string& path) {
    // Lock files are made once and then stay: the open of an existing one comes first, and
    // the descriptor, only ever locked, keeps the open's O_NONBLOCK.
    auto opened = open_existing_index_file(AT_FDCWD, path, true, false);
    // Success and every error but ENOENT are final. If another process creates the file between
    // this open and the next call, that call's exclusive create fails with EEXIST and it opens the
    // other's file, so both end up locking the same one.
    if (opened.ok() || opened.error().code != ENOENT) return opened;
    return open_index_file(path, true);
}

IoResult<UniqueFd> open_index_file(const std::string& path, bool writable) {
    return open_index_file(AT_FDCWD, path, writable);
}

// Unlike open_index_file, a taken name is an error here and is never opened instead, so a caller
// that gets a descriptor knows the file is new and empty.
IoResult<UniqueFd> create_private_file(int dir_fd, const std::string& path) {
    const int fd = support::retry_interrupted(
        [&] { return ::openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) return support::OsError{errno, "file cannot be created"};
    return UniqueFd(fd);
}

std::optional<std::string> read_index_range(int fd, std::uint64_t offset, std::uint64_t size) {
    // An empty range succeeds without touching the descriptor, even at an offset past the end of
    // the file.
    if (size == 0) return std::string();
    std::uint64_t end = 0;
    // The end is computed with an overflow check because offset and size may come from damaged
    // index bytes. It must also fit off_t, the signed type positional reads take.
    if (__builtin_add_overflow(offset, size, &end) ||
        end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    // The caller has charged `size` to the scan budget before asking, which bounds it.
    std::string out(static_cast<std::size_t>(size), '\0');
    // A short read counts as damage: returning the bytes that were there would hand zero padding
    // to a decoder as if it were data.
    if (support::read_at(fd, out.data(), size, offset) != size) return std::nullopt;
    return out;
}

namespace {
// One value for the whole process, where 0 means no injected failure. Both write functions look at
// it before they check ranges or write.
std::atomic<int> injected_write_error{0};
}  // namespace

void inject_index_write_error(int error) noexcept { injected_write_error.store(error, std::memory_order_relaxed); }

IoResult<support::Unit> write_index_range(int fd, std::uint64_t offset, std::string_view bytes) {
    if (const int injected = injected_write_error.load(std::memory_order_relaxed); injected != 0)
        return support::OsError{injected, "index file write failed"};
    std::uint64_t end = 0;
    // The range is checked before the first byte is written, so an offset that cannot be
    // represented leaves the file as it was.
    if (__builtin_add_overflow(offset, bytes.size(), &end) ||
        end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return support::OsError{EFBIG, "index file offset out of range"};
    }
    if (const int error = support::write_at(fd, bytes, offset); error != 0) {
        return support::OsError{error, "index file write failed"};
    }
    return support::Unit{};
}

IoResult<support::Unit> write_index_ranges(int fd, std::uint64_t offset, std::span<const std::string_view> parts) {
    if (const int injected = injected_write_error.load(std::memory_order_relaxed); injected != 0)
        return support::OsError{injected, "index file write failed"};
    std::uint64_t end = offset;
    // All the sizes are summed before anything is written, so a part that would overflow the
    // offset fails the whole call instead of leaving the earlier parts on disk.
    for (const std::string_view part : parts) {
        if (__builtin_add_overflow(end, part.size(), &end)) return support::OsError{EFBIG, "index file offset out of range"};
    }
    if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return support::OsError{EFBIG, "index file offset out of range"};
    if (const int error = support::write_parts_at(fd, parts, offset); error != 0) {
        return support::OsError{error, "index file write failed"};
    }
    return support::Unit{};
}

// ---- Digests, quadgrams, tokens ----

std::optional<std::vector<std::uint32_t>> literal_quadgrams(std::string_view literal) {
    // "aaaaa" has two windows, both 0x61616161, and gives one quadgram. "abc" and "ab\ncd" have no
    // four bytes in a row without a newline and give none, which tells the caller that the literal
    // cannot narrow the search.
    std::vector<std::uint32_t> out;
    text_quadgrams(std::span(&literal, 1), [&](std::uint32_t q) { out.push_back(q); });
    if (out.empty()) return std::nullopt;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string unique_index_token() {
    static std::atomic<std::uint64_t> counter{0};
    // Relaxed order is enough, since the atomic add alone gives each thread its own number and no
    // other memory depends on it.
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    const support::Timestamp now = support::now_instant();
    // The counter separates calls within a process, the process id separates processes running at
    // once, and the time separates a later process that gets the same id again.
    const std::string text = std::to_string(::getpid()) + " " + std::to_string(n) + " " +
                             std::to_string(now.unix_seconds) + "." + std::to_string(now.nanos);
    // Sixteen digits and the terminating zero that snprintf writes; the zero is left out of the
    // returned string. The padding to 16 keeps tokens of equal length when the digest has leading
    // zeros.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(scan_checkpoint::sip13_digest(text)));
    return std::string(hex, 16);
}

// ---- Little-endian numbers and length-prefixed strings ----

void put_u32(std::string& out, std::uint32_t v) {
    // Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xff));
}

std::uint32_t get_u32(std::string_view four) {
    RZ_ASSERT(four.size() >= 4, "four bytes");
    std::uint32_t v = 0;
    // Runs from the last byte down, so that the byte stored first ends up lowest. Only the first
    // four bytes are read; a longer view is accepted and its rest ignored.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(four[static_cast<std::size_t>(i)]);
    return v;
}

std::uint64_t get_u64(std::string_view eight) {
    RZ_ASSERT(eight.size() >= 8, "eight bytes");
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(eight[static_cast<std::size_t>(i)]);
    return v;
}

std::optional<std::string_view> ByteCursor::take(std::uint64_t n) noexcept {
    // Compares with what is left instead of adding n to pos, which could wrap for a huge n from a
    // damaged file. A refused take leaves pos where it was.
    if (n > remaining()) return std::nullopt;
    const std::string_view out = bytes.substr(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
}

std::optional<std::uint8_t> ByteCursor::u8() noexcept {
    const auto b = take(1);
    if (!b) return std::nullopt;
    return static_cast<std::uint8_t>((*b)[0]);
}

std::optional<std::uint32_t> ByteCursor::u32() noexcept {
    const auto b = take(4);
    if (!b) return std::nullopt;
    return get_u32(*b);
}

std::optional<std::uint64_t> ByteCursor::u64() noexcept {
    const auto b = take(8);
    if (!b) return std::nullopt;
    return get_u64(*b);
}

void write_length_prefixed_strings(std::string& out, std::span<const std::string_view> strings) {
    put_u32(out, static_cast<std::uint32_t>(strings.size()));
    for (std::string_view s : strings) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out.append(s);
    }
}

std::optional<std::string> read_length_prefixed_string(ByteCursor& cursor) {
    const auto n = cursor.u32();
    if (!n) return std::nullopt;
    const auto bytes = cursor.take(*n);
    // On failure the cursor may already stand past the length field, so a caller cannot retry from
    // it and has to give up the whole input.
    if (!bytes || !support::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(*bytes);
}

std::optional<std::vector<std::string>> read_length_prefixed_strings(ByteCursor& cursor) {
    const auto count = cursor.u32();
    if (!count) return std::nullopt;
    // Each string needs at least its 4-byte length: a forged count cannot size the list.
    if (*count > cursor.remaining() / 4) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto s = read_length_prefixed_string(cursor);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    return out;
}

// Lengths 3 and 5 give views of 7 and 9 bytes, each with its 4-byte length field. Empty input
// gives an empty list, not none. The views point into `bytes`, which must outlive them.
std::optional<std::vector<std::string_view>> split_record_run(std::string_view bytes) {
    std::vector<std::string_view> out;
    ByteCursor c{bytes};
    while (c.remaining() > 0) {
        const std::size_t start = c.pos;
        const auto d = c.u32();
        if (!d || *d == 0 || !c.take(*d)) return std::nullopt;
        out.push_back(bytes.substr(start, c.pos - start));
    }
    return out;
}

// ---- Names and line records ----

std::string proj_file_name(std::string_view generation) { return "proj-" + std::string(generation); }
std::string events_file_name(std::string_view generation) { return "events-" + std::string(generation); }

std::string segment_file_name(std::string_view generation, std::uint64_t first, std::uint64_t blocks,
                              std::string_view token) {
    // The token lets two segments over the same blocks of one generation exist side by side under
    // different names.
    return "seg-" + std::string(generation) + "-" + std::to_string(first) + "-" + std::to_string(blocks) + "-" +
           std::string(token);
}

void append_event_record(std::string& out, const EventRecord& record) {
    // 8 + 4 + 8 bytes make the fixed 20 of kEventRecordBytes, so record i starts at byte 20 * i.
    // decode_event_record reads the fields at 0, 8 and 12, and the two must change together.
    put_u64(out, record.offset);
    put_u32(out, record.len);
    put_u64(out, record.digest);
}

EventRecord decode_event_record(std::string_view twenty) {
    RZ_ASSERT(twenty.size() == kEventRecordBytes, "eight bytes");
    return EventRecord{get_u64(twenty.substr(0, 8)), get_u32(twenty.substr(8, 4)), get_u64(twenty.substr(12, 8))};
}

// ---- Postings and segments ----

void append_posting(std::string& out, std::uint32_t quadgram, std::uint64_t mask) {
    RZ_ASSERT(mask != 0, "only quadgrams that occur are stored");
    // Highest byte first, unlike the other numbers of the format, so the stored bytes are the four
    // text bytes in their order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((quadgram >> shift) & 0xff));
    const int bits = __builtin_popcountll(mask);
    // Seven bit numbers take 8 bytes with their count, against 9 for the marker and full mask;
    // from eight bits on the list saves nothing. A mask with bits 0 and 5 is stored as 02 00 05.
    if (bits < 8) {
        out.push_back(static_cast<char>(bits));
        for (int b = 0; b < 64; ++b) {
            if ((mask >> b) & 1) out.push_back(static_cast<char>(b));
        }
    } else {
        // A count of 0 can mark the full mask because an empty mask is never stored.
        out.push_back('\0');
        put_u64(out, mask);
    }
}

std::optional<std::vector<Posting>> decode_postings_block(std::string_view bytes, std::uint64_t blocks) {
    std::vector<Posting> out;
    ByteCursor c{bytes};
    while (c.remaining() > 0) {
        // Four quadgram bytes and the count are the least an entry can have. This check is what
        // makes the two unchecked dereferences below valid.
        if (c.remaining() < 5) return std::nullopt;
        const std::string_view q = *c.take(4);
        std::uint32_t quadgram = 0;
        for (char ch : q) quadgram = (quadgram << 8) | static_cast<unsigned char>(ch);
        const std::uint8_t n = *c.u8();
        std::uint64_t mask = 0;
        if (n > 0) {
            const auto bits = c.take(n);
            if (!bits) return std::nullopt;
            for (char ch : *bits) {
                const auto b = static_cast<unsigned char>(ch);
                // The limit of 64 stands apart from `blocks` because a shift by 64 or more is
                // undefined, even if a caller passes a larger block count.
                if (b >= blocks || b >= 64) return std::nullopt;
                mask |= std::uint64_t{1} << b;
            }
        } else {
            const auto m = c.u64();
            // With 10 blocks the full mask is 0x3ff, so a set bit 10 or higher names a block the
            // segment does not have and the whole postings block is refused.
            if (!m || (*m & ~full_block_mask(blocks)) != 0) return std::nullopt;
            mask = *m;
        }
        out.emplace_back(quadgram, mask);
    }
    return out;
}

// Relies on ascending postings, as each table entry holds only the first quadgram of its run. With
// 130 postings the runs hold 64, 64 and 2, giving three entries; the 16-byte header and 48 bytes
// of table put the payload at byte 64.
SegmentImage build_segment_image(std::span<const Posting> postings, std::uint32_t blocks) {
    std::string payload;
    std::string entries;
    std::uint32_t entry_count = 0;
    auto it = postings.begin();
    while (it != postings.end()) {
        const std::size_t start = payload.size();
        const std::uint32_t key = it->first;
        for (std::size_t k = 0; k < kPostingsRun && it != postings.end(); ++k, ++it) {
            append_posting(payload, it->first, it->second);
        }
        put_u32(entries, key);
        // The offset counts from the start of the payload, not of the file, since the table's
        // final length is not known yet.
        put_u32(entries, static_cast<std::uint32_t>(start));
        // Each run has a digest of its own, so one postings block can be checked without reading
        // the others.
        put_u64(entries, scan_checkpoint::sip13_digest(std::string_view(payload).substr(start)));
        ++entry_count;
    }
    SegmentImage image;
    image.bytes.append(kSegmentMagic);
    put_u32(image.bytes, blocks);
    put_u32(image.bytes, static_cast<std::uint32_t>(postings.size()));
    put_u32(image.bytes, entry_count);
    image.bytes.append(entries);
    // Taken before the payload is appended, so it covers the header and table alone. The table
    // holds the digests of the runs, so checking the head ties every run to it as well.
    image.head = scan_checkpoint::sip13_digest(image.bytes);
    image.bytes.append(payload);
    return image;
}

std::uint64_t full_block_mask(std::uint64_t blocks) noexcept {
    // Shifting a 64-bit value by 64 is undefined, so a full segment is answered separately. Three
    // blocks give 0b111.
    if (blocks >= 64) return ~std::uint64_t{0};
    return (std::uint64_t{1} << blocks) - 1;
}

std::uint64_t segment_block_mask(const PrefilterHalf& half, const PostingsLookup& postings, std::uint64_t full) {
    if (!half) return full;
    std::uint64_t any = 0;
    for (const std::vector<std::uint32_t>& alternative : *half) {
        // Starts with all bits set, as the neutral value for AND. If two quadgrams have masks
        // 0b0110 and 0b0011, only block 1 holds both; a second alternative with 0b1000 adds block
        // 3, for 0b1010.
        std::uint64_t all = ~std::uint64_t{0};
        for (std::uint32_t q : alternative) {
            const auto found = postings.find(q);
            // A quadgram missing from the lookup counts as occurring in no block, so the lookup
            // must already hold the postings of every quadgram asked for that the segment has, or
            // blocks with matches would be skipped.
            all &= found == postings.end() ? 0 : found->second;
            if (all == 0) break;
        }
        any |= all;
    }
    return any;
}

}  // namespace rz::core::scan_index
