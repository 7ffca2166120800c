// Opening a stored index against its layer, checking every segment before its table is
// read, and reading blocks and line spans back under the index budget.
#include "core/scan/index/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/scan/checkpoint/validate.hpp"
#include "core/support/assert.hpp"

namespace rz::core::scan_index {

using support::UniqueFd;

namespace {

using scan_checkpoint::BlockRef;
using scan_checkpoint::IndexLayer;
using scan_checkpoint::SegmentRef;
using scan_checkpoint::Span;
using support::Unit;

// Wraps an index fault as the inner result, so the outer status stays successful. Callers test
// both layers: an outer error, such as one from the budget, ends the work as it is, while an inner
// fault says the stored index could not be used.
template <class T>
IndexOpen<T> fault(IndexFault f) {
    return support::Result<T, IndexFault>(f);
}

// Any failure other than not-found counts as damage, so a file that exists but may not be opened
// is not reported as missing.
IndexFault fault_of(const support::OsError& e) { return e.not_found() ? IndexFault::missing : IndexFault::damaged; }

// None when the descriptor cannot be queried or reports a negative size, which the cast would
// otherwise turn into a huge one.
std::optional<std::uint64_t> file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The run's records, each checked by the record decoder when there is one.
std::optional<std::vector<std::string>> decode_run(std::string_view bytes, const RecordTexts& texts) {
    const auto run = split_record_run(bytes);
    if (!run) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(run->size());
    for (std::string_view r : *run) {
        // One refused record discards the whole run, because dropping just that record would shift
        // the position of each one after it.
        if (texts && !texts(r)) return std::nullopt;
        out.emplace_back(r);
    }
    return out;
}

}  // namespace

IoResult<UniqueFd> open_index_dir(const std::string& dir) {
    // A symbolic link as the last path component, or anything that is not a directory, makes the
    // open fail here.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first, since later calls may overwrite it.
        const int code = errno;
        return support::OsError{code, code == ENOENT ? "index directory not found" : "index directory cannot be opened"};
    }
    return UniqueFd(fd);
}

// Checks run from cheap to costly: name, header, declared length, real file size, then the digest
// over header and table. Postings are not read here; read_postings_block checks each block against
// its entry's digest when it is needed.
IndexOpen<OpenSegment> check_index_segment(int dir_fd, const SegmentRef& ref, IndexBudget& budget) {
    // A name with a separator would leave the index directory.
    if (ref.name.empty() || ref.name.find('/') != std::string::npos || ref.name == "." || ref.name == "..") {
        return fault<OpenSegment>(IndexFault::damaged);
    }
    auto fd = open_index_file(dir_fd, ref.name, false);
    if (!fd.ok()) return fault<OpenSegment>(fault_of(fd.error()));
    // The budget is charged before the read, so a refused charge costs no I/O.
    RZ_TRY(budget.charge_read(kSegmentHeaderBytes));
    const auto header = read_index_range(fd->get(), 0, kSegmentHeaderBytes);
    if (!header || header->substr(0, 4) != kSegmentMagic) return fault<OpenSegment>(IndexFault::damaged);
    const std::uint64_t blocks = get_u32(std::string_view(*header).substr(4, 4));
    const std::uint64_t entry_count = get_u32(std::string_view(*header).substr(12, 4));
    const std::uint64_t payload_start = kSegmentHeaderBytes + kSegmentEntryBytes * entry_count;  // < 2^37
    // A length that covers header and table guarantees that payload_start never lies past the end
    // of the segment.
    if (blocks != ref.blocks || ref.len < payload_start) return fault<OpenSegment>(IndexFault::damaged);
    const auto size = file_size(fd->get());
    // A file longer than the reference is accepted; the last postings block ends at ref.len, so
    // surplus bytes are never read.
    if (!size || *size < ref.len) return fault<OpenSegment>(IndexFault::damaged);
    // The table is read only once the file is known to hold it, so a forged count cannot
    // size a buffer beyond the file.
    RZ_TRY(budget.charge_read(kSegmentEntryBytes * entry_count));
    const auto table = read_index_range(fd->get(), kSegmentHeaderBytes, kSegmentEntryBytes * entry_count);
    // Header and table are hashed together, which ties both the counts and the entries to the
    // reference.
    if (!table || scan_checkpoint::sip13_digest(*header + *table) != ref.head) return fault<OpenSegment>(IndexFault::damaged);
    OpenSegment out;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(table->data());
    for (const scan_checkpoint::IndexEntry& e :
         scan_checkpoint::split_index_chunks({raw, table->size()}, scan_checkpoint::kIndexEntryBytes)) {
        out.entries.push_back(SegmentEntry{e.first, e.second, e.third});
    }
    out.blocks = blocks;
    out.payload_start = payload_start;
    out.len = ref.len;
    // The segment takes over the descriptor, which keeps the file open for later postings reads.
    out.fd = std::move(*fd);
    return support::Result<OpenSegment, IndexFault>(std::move(out));
}

status::Result<support::Result<std::vector<Posting>, IndexFault>> read_postings_block(const OpenSegment& segment,
                                                                                      std::size_t i,
                                                                                      IndexBudget& budget) {
    using Out = support::Result<std::vector<Posting>, IndexFault>;
    RZ_ASSERT(i < segment.entries.size(), "a postings block of the segment");
    // Entry offsets count from the end of the table, and a block ends where the next begins or,
    // for the last, at the segment's length. With payload_start 100, offsets 0 and 40 and length
    // 190, the blocks are 100 to 140 and 140 to 190.
    const std::uint64_t start = segment.payload_start + segment.entries[i].offset;
    const std::uint64_t end =
        i + 1 < segment.entries.size() ? segment.payload_start + segment.entries[i + 1].offset : segment.len;
    // Offsets that go backwards would make the unsigned subtraction below wrap into an enormous
    // read.
    if (end > segment.len || end < start) return Out(IndexFault::damaged);
    RZ_TRY(budget.charge_read(end - start));
    const auto bytes = read_index_range(segment.fd.get(), start, end - start);
    if (!bytes || scan_checkpoint::sip13_digest(*bytes) != segment.entries[i].digest) return Out(IndexFault::damaged);
    auto postings = decode_postings_block(*bytes, segment.blocks);
    if (!postings) return Out(IndexFault::damaged);
    return Out(std::move(*postings));
}

IndexOpen<ScanIndexReader> open_scan_index(const std::string& dir, IndexLayer layer,
                                           std::span<const PatternPrefilter> patterns, IndexBudget& budget,
                                           RecordTexts texts) {
    // A generation that names another directory is damage, never a path to open.
    if (layer.generation.empty() || layer.generation.find('/') != std::string::npos) {
        return fault<ScanIndexReader>(IndexFault::damaged);
    }
    auto dir_fd = open_index_dir(dir);
    if (!dir_fd.ok()) return fault<ScanIndexReader>(fault_of(dir_fd.error()));
    auto proj = open_index_file(dir_fd->get(), proj_file_name(layer.generation), false);
    auto events = open_index_file(dir_fd->get(), events_file_name(layer.generation), false);
    if (!proj.ok() || !events.ok()) {
        // If either file is not found the index counts as missing, even when the other failed for
        // a different reason.
        const bool missing = (!proj.ok() && proj.error().not_found()) || (!events.ok() && events.error().not_found());
        return fault<ScanIndexReader>(missing ? IndexFault::missing : IndexFault::damaged);
    }
    // Every number of the layer came from a checkpoint file: check them all before any
    // sizes a buffer or indexes a list.
    if (!scan_checkpoint::index_layer_consistent(layer)) {
        return fault<ScanIndexReader>(IndexFault::damaged);
    }
    const auto events_bytes = scan_checkpoint::events_layer_bytes(layer);
    const auto proj_size = file_size(proj->get());
    const auto events_size = file_size(events->get());
    if (!proj_size || *proj_size < layer.proj || !events_bytes || !events_size || *events_size < *events_bytes) {
        return fault<ScanIndexReader>(IndexFault::damaged);
    }

    ScanIndexReader reader;
    // Each sealed block starts as a candidate, and only a segment's mask can clear it. When some
    // pattern is unfiltered no block can be ruled out, so the segments are not even opened.
    reader.candidates_.assign(layer.blocks.size(), true);
    const bool some_unfiltered =
        std::any_of(patterns.begin(), patterns.end(), [](const PatternPrefilter& p) { return p.unfiltered(); });
    if (!some_unfiltered) {
        std::vector<std::uint32_t> wanted;
        for (const PatternPrefilter& p : patterns) {
            for (const PrefilterHalf* half : {&p.prefix, &p.suffix}) {
                // An absent half imposes no requirement and so has no quadgrams to look up.
                if (!*half) continue;
                for (const auto& alternative : **half) wanted.insert(wanted.end(), alternative.begin(), alternative.end());
            }
        }
        // Ascending order lets one decoded block serve as the whole cache: with entries sorted by
        // key, the block index never goes back, so each block is read at most once per segment.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

        for (const SegmentRef& ref : layer.segments) {
            auto opened = check_index_segment(dir_fd->get(), ref, budget);
            if (!opened.ok()) return std::move(opened).error();
            if (!opened->ok()) return fault<ScanIndexReader>(opened->error());
            const OpenSegment& segment = opened->value();
            PostingsLookup postings;
            std::optional<std::size_t> decoded_index;
            std::vector<Posting> decoded;
            for (std::uint32_t q : wanted) {
                const auto& entries = segment.entries;
                // A key below the first entry's lies in no block, and the subtraction below would
                // wrap for it.
                if (entries.empty() || q < entries.front().key) continue;
                const auto after = std::upper_bound(entries.begin(), entries.end(), q,
                                                    [](std::uint32_t v, const SegmentEntry& e) { return v < e.key; });
                // The block is the last one whose first key is not above q. For entry keys 10, 50
                // and 90 and q = 60, the search stops at index 2, giving block 1.
                const auto block = static_cast<std::size_t>(after - entries.begin()) - 1;
                if (decoded_index != block) {
                    auto pairs = read_postings_block(segment, block, budget);
                    if (!pairs.ok()) return std::move(pairs).error();
                    if (!pairs->ok()) return fault<ScanIndexReader>(IndexFault::damaged);
                    decoded = std::move(pairs->value());
                    decoded_index = block;
                }
                const auto hit = std::lower_bound(decoded.begin(), decoded.end(), q,
                                                  [](const Posting& p, std::uint32_t v) { return p.first < v; });
                if (hit != decoded.end() && hit->first == q) postings[q] = hit->second;
            }
            const std::uint64_t full = full_block_mask(segment.blocks);
            std::uint64_t mask = 0;
            for (const PatternPrefilter& p : patterns) {
                // A block must satisfy both halves of a pattern, but one pattern is enough to keep
                // it. Prefix mask 0110 and suffix mask 0011 leave 0010; a second pattern yielding
                // 1000 makes it 1010, so blocks 1 and 3 stay.
                mask |= segment_block_mask(p.prefix, postings, full) & segment_block_mask(p.suffix, postings, full);
            }
            // The tiling check bounds first + blocks by the number of sealed blocks.
            for (std::uint64_t k = 0; k < segment.blocks; ++k) {
                // Bit k stands for block first + k, so with first = 64, bit 3 decides block 67.
                // The shift is defined only while a segment has at most 64 blocks.
                reader.candidates_[static_cast<std::size_t>(ref.first + k)] = ((mask >> k) & 1) != 0;
            }
        }
    }
    // The layer is moved only now because the loop above still walks its segments.
    reader.layer_ = std::move(layer);
    reader.proj_fd_ = std::move(*proj);
    reader.events_fd_ = std::move(*events);
    reader.texts_ = std::move(texts);
    return support::Result<ScanIndexReader, IndexFault>(std::move(reader));
}

status::Result<IndexBlock> ScanIndexReader::read_index_block(std::size_t i, IndexBudget& budget) {
    const std::size_t sealed = layer_.blocks.size();
    // A block stores only its start, so its end comes from its successor. With three sealed
    // blocks, index 2 ends where the open block starts, and index 3 is the open block itself,
    // ending at the layer's event and projection totals.
    const BlockRef from = i < sealed ? layer_.blocks[i] : layer_.open;
    const BlockRef to = i + 1 < sealed ? layer_.blocks[i + 1]
                        : i < sealed   ? layer_.open
                                       : BlockRef{layer_.events, layer_.proj, 0};
    // The layer was checked at open: offsets never go back.
    const std::uint64_t size = to.offset - from.offset;
    RZ_TRY(budget.charge_read(size));
    // Raw bytes and decoded copies exist at the same time, hence twice the size. Where doubling
    // would overflow, the largest value is requested instead of a small wrapped one.
    auto hold = RZ_TRY(StagingHold::take(budget, size > (~std::uint64_t{0}) / 2 ? ~std::uint64_t{0} : 2 * size));
    const auto bytes = read_index_range(proj_fd_.get(), from.offset, size);
    std::optional<std::vector<std::string>> records;
    if (bytes && scan_checkpoint::sip13_digest(*bytes) == from.digest) records = decode_run(*bytes, texts_);
    // The run must hold one record per line: starts of 200 and 260 demand exactly 60.
    const std::uint64_t lines = to.first < from.first ? 0 : to.first - from.first;
    if (!records || records->size() != lines) {
        // A failed read, a digest mismatch, a refused record and a wrong count all end here. A
        // budget error returns earlier and leaves the flag alone.
        changed_ = true;
        return index_changed_error();
    }
    // The hold travels with the records, so the staging charge lasts as long as the block does.
    return IndexBlock{std::move(*records), std::move(hold)};
}

status::Result<Span> ScanIndexReader::read_event_span(std::uint64_t i, IndexBudget& budget) {
    RZ_TRY(budget.charge_read(kEventRecordBytes));
    std::optional<std::string> bytes;
    // Records have a fixed size, so the index gives the position directly. An index past the
    // layer's events is not read, even if the file is longer, and is reported as a changed index.
    if (i < layer_.events) bytes = read_index_range(events_fd_.get(), i * kEventRecordBytes, kEventRecordBytes);
    if (!bytes) {
        changed_ = true;
        return index_changed_error();
    }
    const EventRecord r = decode_event_record(*bytes);
    return Span{r.offset, r.len, true, r.digest};
}

}  // namespace rz::core::scan_index
