// The byte formats of the on-disk scan index: quadgrams, the unique token, private index
// file opens and ranged reads and writes, length-prefixed strings, postings and segment
// images, and the per-pattern quadgram requirements evaluated against postings. Every
// number read from an index file is untrusted: decoders check it before it sizes or
// indexes anything and answer "nothing" (damage) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Creates a new file exclusively (0600, write-only, no link followed); EEXIST when the name is taken.
IoResult<support::UniqueFd> create_private_file(int dir_fd, const std::string& path);

// Exactly `size` bytes at `offset` by positional reads; nothing on a short file or any error.
std::optional<std::string> read_index_range(int fd, std::uint64_t offset, std::uint64_t size);

// The whole of `bytes` at `offset` by positional writes; a write of 0 bytes is a failure.
IoResult<support::Unit> write_index_range(int fd, std::uint64_t offset, std::string_view bytes);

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
