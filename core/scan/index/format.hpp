// The byte formats of the on-disk scan index: quadgrams, the unique token, private index
// file opens and ranged reads and writes, length-prefixed strings, postings and segment
// images, and the per-pattern quadgram requirements evaluated against postings. Every
// number read from an index file is untrusted: decoders check it before it sizes or
// indexes anything and answer "nothing" (damage) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/scan/checkpoint/digest.hpp"
#include "core/support/platform.hpp"
#include "core/support/result.hpp"

namespace rz::core::scan_index {


// ---- Files ----

// An I/O failure of the index or the checkpoint store carries the errno (ENOENT for "not
// found") and a fixed text as its reason.
template <class T>
using IoResult = support::Result<T, support::OsError>;

inline constexpr std::string_view kNotPrivateMessage = "index file is not private";

// Opens without following a final link, read-only or read-write with creation (0600, no
// truncation); the file must then be a regular file of the effective user, else the open
// fails with "index file is not private". `dir_fd` is AT_FDCWD or a directory descriptor.
IoResult<support::UniqueFd> open_index_file(int dir_fd, const std::string& path, bool writable);
IoResult<support::UniqueFd> open_index_file(const std::string& path, bool writable);
// The same for a lock file, read-write: opened if it is there, else created (one call where
// the file exists, as lock files mostly do); the descriptor is for locking alone.
IoResult<support::UniqueFd> open_lock_file(const std::string& path);

// Creates a new file exclusively (0600, write-only, no link followed); EEXIST when the name is taken.
IoResult<support::UniqueFd> create_private_file(int dir_fd, const std::string& path);

// Exactly `size` bytes at `offset` by positional reads; nothing on a short file or any error.
std::optional<std::string> read_index_range(int fd, std::uint64_t offset, std::uint64_t size);

// The whole of `bytes` at `offset` by positional writes; a write of 0 bytes is a failure.
IoResult<support::Unit> write_index_range(int fd, std::uint64_t offset, std::string_view bytes);
// The same for `parts` laid end to end from `offset`.
IoResult<support::Unit> write_index_ranges(int fd, std::uint64_t offset, std::span<const std::string_view> parts);

// A test's full disk: while `error` is nonzero, every write_index_range(s) (the index files and
// the checkpoints) fails with it.
void inject_index_write_error(int error) noexcept;

// ---- Digests, quadgrams, tokens ----

// Hands `f` the quadgrams of the texts (any range of texts) as they are reached, in text and
// window order, duplicates included: every 4-byte window without a newline, read big-endian.
// Nothing is collected, so a caller keeps only what it needs of them. The window rolls one
// byte at a time; `run` counts the bytes since the last newline or the text's start. Inlined
// into each caller, so that the index build's per-quadgram work stays one tight loop.
template <class Texts, class F>
[[gnu::always_inline]] inline void text_quadgrams(const Texts& texts, F&& f) {
    for (const std::string_view text : texts) {
        std::uint32_t window = 0;
        std::size_t run = 0;
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            window = (window << 8) | b;
            run = b == 0x0A ? 0 : run + 1;
            if (run >= 4) f(window);
        }
    }
}

namespace detail {

// Bit i set when byte i of the 64 at `p` is a line feed.
[[gnu::always_inline]] inline std::uint64_t line_feeds64(const unsigned char* p) noexcept {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed))))
             << (16 * k);
    }
    return m;
#else
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    return m;
#endif
}

// The windows that start at the 64 bytes of `p` and hold no line feed: `feeds` marks the
// line feeds of those bytes, `after` of the three that follow.
[[gnu::always_inline]] inline std::uint64_t clear_windows(std::uint64_t feeds, std::uint64_t after) noexcept {
    const std::uint64_t blocked = feeds | (feeds >> 1 | after << 63) | (feeds >> 2 | after << 62) | (feeds >> 3 | after << 61);
    return ~blocked;
}

[[gnu::always_inline]] inline std::uint32_t window_at(const unsigned char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

}  // namespace detail

// The quadgrams of one text 64 windows at a time: `f(base, clear)` for each run of 64
// window starts from `base`, bit i of `clear` set when the window at base + i is a
// quadgram (read it with detail::window_at). Line feeds are found 16 bytes at a time and a
// window is one load, so that no byte is looked at one by one; the last windows, which a
// run of 64 would read past the text, are copied into room padded with line feeds.
template <class F>
[[gnu::always_inline]] inline void text_window_runs(std::string_view text, F&& f) {
    if (text.size() < 4) return;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t starts = text.size() - 3;  // window starts
    std::size_t s = 0;
    // Whole runs whose 64 bytes and the three after lie in the text.
    while (s + 67 <= text.size()) {
        const std::uint64_t feeds = detail::line_feeds64(p + s);
        const std::uint64_t after = static_cast<std::uint64_t>(p[s + 64] == '\n') |
                                    static_cast<std::uint64_t>(p[s + 65] == '\n') << 1 |
                                    static_cast<std::uint64_t>(p[s + 66] == '\n') << 2;
        f(p + s, detail::clear_windows(feeds, after));
        s += 64;
    }
    if (s >= starts) return;
    alignas(16) unsigned char room[64 + 16];
    std::memset(room, '\n', sizeof room);
    std::memcpy(room, p + s, text.size() - s);
    const std::uint64_t feeds = detail::line_feeds64(room);
    const std::uint64_t after = static_cast<std::uint64_t>(room[64] == '\n') |
                                static_cast<std::uint64_t>(room[65] == '\n') << 1 |
                                static_cast<std::uint64_t>(room[66] == '\n') << 2;
    const std::size_t left = starts - s;  // below 64 here
    f(static_cast<const unsigned char*>(room), detail::clear_windows(feeds, after) & ((std::uint64_t{1} << left) - 1));
}

// Sorted, distinct; none when the literal has no quadgram.
std::optional<std::vector<std::uint32_t>> literal_quadgrams(std::string_view literal);

// 16 lowercase hex digits, distinct for every call of the process.
std::string unique_index_token();

// ---- Length-prefixed strings ----

struct ByteCursor {
    std::string_view bytes;
    std::size_t pos = 0;
    std::size_t remaining() const noexcept { return bytes.size() - pos; }
    std::optional<std::uint32_t> u32() noexcept;
    std::optional<std::uint64_t> u64() noexcept;
    std::optional<std::uint8_t> u8() noexcept;
    std::optional<std::string_view> take(std::uint64_t n) noexcept;
};

void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
std::uint32_t get_u32(std::string_view four);
std::uint64_t get_u64(std::string_view eight);

void write_length_prefixed_strings(std::string& out, std::span<const std::string_view> strings);
std::optional<std::string> read_length_prefixed_string(ByteCursor& cursor);
std::optional<std::vector<std::string>> read_length_prefixed_strings(ByteCursor& cursor);

// The encoded records of a run (each a u32 length d > 0 followed by d bytes), as views of
// `bytes` including their length field; none when the framing breaks anywhere.
std::optional<std::vector<std::string_view>> split_record_run(std::string_view bytes);

// ---- Files of an index directory ----

inline constexpr std::uint64_t kEventRecordBytes = 20;
inline constexpr std::uint64_t kSegmentHeaderBytes = 16;
inline constexpr std::uint64_t kSegmentEntryBytes = 16;
inline constexpr std::size_t kPostingsRun = 64;  // quadgrams per postings block
inline constexpr std::string_view kSegmentMagic = "TXS1";

std::string proj_file_name(std::string_view generation);
std::string events_file_name(std::string_view generation);
std::string segment_file_name(std::string_view generation, std::uint64_t first, std::uint64_t blocks,
                              std::string_view token);

// One line record of the events file.
struct EventRecord {
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    std::uint64_t digest = 0;
    bool operator==(const EventRecord&) const = default;
};
void append_event_record(std::string& out, const EventRecord& record);
EventRecord decode_event_record(std::string_view twenty);

// ---- Postings and segments ----

using Posting = std::pair<std::uint32_t, std::uint64_t>;  // quadgram, block mask
using Postings = std::vector<Posting>;                     // ascending quadgrams, each once

// One postings entry: the quadgram big-endian, then the set bits (fewer than 8) or the mask.
void append_posting(std::string& out, std::uint32_t quadgram, std::uint64_t mask);

// A whole postings block; none when an entry is short, a bit number is not below
// `blocks`, or bytes are left over.
std::optional<std::vector<Posting>> decode_postings_block(std::string_view bytes, std::uint64_t blocks);

struct SegmentImage {
    std::string bytes;
    std::uint64_t head = 0;  // scan_checkpoint::sip13_digest of header and entry table
};
SegmentImage build_segment_image(std::span<const Posting> postings, std::uint32_t blocks);

// ---- Pattern prefilters ----

// One half (prefix or suffix requirement): none when nothing can be required, else a list
// of alternatives, each a sorted list of distinct quadgrams that must all be present.
using PrefilterHalf = std::optional<std::vector<std::vector<std::uint32_t>>>;

struct PatternPrefilter {
    PrefilterHalf prefix;
    PrefilterHalf suffix;
    bool unfiltered() const noexcept { return !prefix && !suffix; }
    bool operator==(const PatternPrefilter&) const = default;
};

// The quadgrams every match of the pattern must contain, by a conservative reading of the
// pattern's syntax: a construct it does not understand yields no requirement, never a
// wrong one. Under ignore-case only literals without letters are used (case folding maps
// letters to other bytes, K to U+212A and s to U+017F among them).
PatternPrefilter pattern_prefilter(std::string_view pattern, bool ignore_case);
// The same reading's literal at the start of each top-level branch: every match begins with
// one of them. None when a branch has no literal or the reading is unsure (under
// ignore-case, whenever a literal holds a letter).
std::optional<std::vector<std::string>> pattern_prefix_literals(std::string_view pattern, bool ignore_case);

using PostingsLookup = std::unordered_map<std::uint32_t, std::uint64_t>;

// Absent half: full; no alternatives: 0; else OR of alternatives of AND of their masks.
std::uint64_t segment_block_mask(const PrefilterHalf& half, const PostingsLookup& postings, std::uint64_t full);

// The mask of a segment's blocks: all bits for 64, else the low `blocks` bits.
std::uint64_t full_block_mask(std::uint64_t blocks) noexcept;

}  // namespace rz::core::scan_index
