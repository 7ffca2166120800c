// Reading a stored scan index: a segment's header and entry table checked against its
// reference, postings blocks decoded, the index opened against its layer with the sealed
// blocks that can hold a match of a live pattern marked, and proj blocks and line records
// read back. Opening tells a missing index from a damaged one; after a good open any
// inconsistency is "grep index changed" (kind changed) and marks the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/checkpoint/records.hpp"
#include "core/scan/index/budget.hpp"
#include "core/scan/index/format.hpp"

namespace rz::core::scan_index {

// What the index needs of the projected-record encoding: the texts of one encoded record
// (its own length field first) whose quadgrams the postings hold, or none when the record
// is malformed. Without one, records are checked for their framing only.
using RecordTexts = std::function<std::optional<std::vector<std::string>>(std::string_view record)>;

enum class IndexFault : std::uint8_t { missing, damaged };
template <class T>
using IndexOpen = status::Result<support::Result<T, IndexFault>>;

struct SegmentEntry {
    std::uint32_t key = 0;
    std::uint64_t offset = 0;
    std::uint64_t digest = 0;
};

struct OpenSegment {
    std::vector<SegmentEntry> entries;
    std::uint64_t blocks = 0;
    std::uint64_t payload_start = 0;
    std::uint64_t len = 0;
    support::UniqueFd fd;
};

// A directory of the index opened without following a link; `dir` must be a directory.
IoResult<support::UniqueFd> open_index_dir(const std::string& dir);

IndexOpen<OpenSegment> check_index_segment(int dir_fd, const scan_checkpoint::SegmentRef& ref, IndexBudget& budget);

// Postings block `i` (below the number of entries) in file order; damaged when its range,
// digest or entries are wrong.
status::Result<support::Result<std::vector<Posting>, IndexFault>> read_postings_block(const OpenSegment& segment,
                                                                                      std::size_t i,
                                                                                      IndexBudget& budget);

// The records of one proj block with the staging memory they hold.
struct IndexBlock {
    std::vector<std::string> records;  // each an encoded record, its length field first
    StagingHold hold;
};

class ScanIndexReader {
public:
    const scan_checkpoint::IndexLayer& layer() const noexcept { return layer_; }
    // One per sealed block: false only when the block holds no match of any pattern.
    const std::vector<bool>& candidates() const noexcept { return candidates_; }
    bool changed() const noexcept { return changed_; }
    void mark_changed() noexcept { changed_ = true; }

    // Sealed block i, or the open block when i is not below the number of sealed blocks.
    status::Result<IndexBlock> read_index_block(std::size_t i, IndexBudget& budget);
    // The span of indexed line i.
    status::Result<scan_checkpoint::Span> read_event_span(std::uint64_t i, IndexBudget& budget);

private:
    friend IndexOpen<ScanIndexReader> open_scan_index(const std::string&, scan_checkpoint::IndexLayer,
                                                      std::span<const PatternPrefilter>, IndexBudget&, RecordTexts);
    scan_checkpoint::IndexLayer layer_;
    std::vector<bool> candidates_;
    support::UniqueFd proj_fd_;
    support::UniqueFd events_fd_;
    RecordTexts texts_;
    bool changed_ = false;
};

IndexOpen<ScanIndexReader> open_scan_index(const std::string& dir, scan_checkpoint::IndexLayer layer,
                                           std::span<const PatternPrefilter> patterns, IndexBudget& budget,
                                           RecordTexts texts = {});

}  // namespace rz::core::scan_index
