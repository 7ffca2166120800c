// The merge of a saved checkpoint record with the stored one: which record's file state is
// the base, which index layer survives, and which query layers stay (the current query's
// first, at most 16). Layers of the record that is not the base are kept only within the
// prefix the two records provably share.
#include <optional>
#include <utility>
#include <vector>

#include "core/scan/index/store.hpp"
#include "core/support/assert.hpp"

namespace rz::core::scan_index {

namespace {

using scan_checkpoint::IndexLayer;
using scan_checkpoint::QueryLayer;
using scan_checkpoint::SourceRecord;

std::uint64_t last_prefix_offset(const SourceRecord& r) {
    return r.file.prefix.empty() ? 0 : r.file.prefix.back().first;
}

// The offset of the last equal pair of the two prefix chains; 0 when the first differ.
std::uint64_t common_prefix_offset(const SourceRecord& a, const SourceRecord& b) {
    std::uint64_t common = 0;
    const std::size_t n = std::min(a.file.prefix.size(), b.file.prefix.size());
    for (std::size_t k = 0; k < n && a.file.prefix[k] == b.file.prefix[k]; ++k) common = a.file.prefix[k].first;
    return common;
}

// The common prefix offset, unknown when the stored record is the caller's own copy.
struct Common {
    bool known = false;
    std::uint64_t offset = 0;
    bool within(std::uint64_t committed) const { return !known || committed <= offset; }
};

}  // namespace

bool same_index_layer(const std::optional<IndexLayer>& a, const std::optional<IndexLayer>& b) noexcept {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

bool merge_keeps_stored(const SourceRecord& stored, const SourceRecord& incoming, bool fresh_index) {
    if (incoming.queries.empty() || stored.queries.empty() || stored.queries.size() > kMaxQueryLayers) return false;
    const QueryLayer& current = incoming.queries.front();
    const bool incoming_base = incoming.file.committed > stored.file.committed && !incoming.file.prefix.empty() &&
                               incoming.file.prefix.back().first == incoming.file.committed;
    // The stored record is the base and keeps its index, and its layers come out as they
    // are: the current one first, no other of its key, none of the incoming's besides it.
    if (incoming_base || (fresh_index && incoming.file.index) || !(stored.queries.front() == current)) return false;
    for (std::size_t i = 1; i < stored.queries.size(); ++i)
        if (stored.queries[i].key == current.key) return false;
    for (const QueryLayer& q : incoming.queries)
        if (q.key != current.key) return false;
    return true;
}

std::optional<SourceRecord> merge_checkpoint_records(std::optional<SourceRecord> stored, bool reused,
                                                     SourceRecord incoming, bool fresh_index) {
    RZ_ASSERT(!incoming.queries.empty(), "a saved record carries the current query's layer");
    if (!stored) {
        if (last_prefix_offset(incoming) != incoming.file.committed) return std::nullopt;
        return incoming;
    }
    const Common common = reused ? Common{} : Common{true, common_prefix_offset(incoming, *stored)};
    const QueryLayer current = incoming.queries.front();
    const bool incoming_base = incoming.file.committed > stored->file.committed && !incoming.file.prefix.empty() &&
                               incoming.file.prefix.back().first == incoming.file.committed;

    std::optional<IndexLayer> index;
    if (incoming_base) {
        index = std::move(incoming.file.index);
        if (!fresh_index && stored->file.index && common.within(stored->file.index->committed)) {
            index = std::move(stored->file.index);
        }
    } else {
        index = std::move(stored->file.index);
        if (fresh_index && incoming.file.index && common.within(incoming.file.index->committed)) {
            index = std::move(incoming.file.index);
        }
    }

    const bool admitted = incoming_base || !common.known || (!current.indexed && current.committed <= common.offset);
    SourceRecord base = incoming_base ? std::move(incoming) : std::move(*stored);
    SourceRecord& other = incoming_base ? *stored : incoming;

    std::vector<QueryLayer> queries;
    if (admitted) queries.push_back(current);
    for (QueryLayer& q : base.queries) {
        if (admitted && q.key == current.key) continue;
        queries.push_back(std::move(q));
    }
    for (QueryLayer& q : other.queries) {
        if (admitted && q.key == current.key) continue;
        if (common.known && (q.indexed || q.committed > common.offset)) continue;
        queries.push_back(std::move(q));
    }
    if (queries.size() > kMaxQueryLayers) queries.resize(kMaxQueryLayers);
    base.queries = std::move(queries);
    base.file.index = std::move(index);
    return base;
}

}  // namespace rz::core::scan_index
