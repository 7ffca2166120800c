// Records of the prepared-graph service shared by its operations: the identity of one
// revision of a source file and the handle that names a finished prepared graph.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

// One revision of a source file; two identities are equal only when every field is.
struct SourceIdentity {
    __int128 mtime_ns = 0;  // seconds × 10^9 + nanoseconds, in 128 bits
    __int128 ctime_ns = 0;
    std::uint64_t device = 0;  // the file status's device number, at the platform's full width
    std::uint64_t inode = 0;
    std::uint64_t start_offset = 0;  // 0 for graph sources and roots
    std::uint64_t size = 0;
    bool operator==(const SourceIdentity&) const = default;
};

// The identity of what a file status describes.
SourceIdentity source_identity_of(const struct stat& status, std::uint64_t start_offset = 0);

// The key the owner's per-source tables hold a source under: (device, inode, start offset).
ledger::SourceKey source_key_of(const SourceIdentity& identity);

// Names a finished prepared graph (complete is always true: an unfinished build answers
// with a cursor instead).
struct GraphHandle {
    std::string graph_id;
    std::string owner_epoch;
    std::string revision;
    bool operator==(const GraphHandle&) const = default;
};

// The handle as its reply record, whose table writes {"graph_id", "owner_epoch", "revision",
// "complete": true}, in this order.
snapshot_records::GraphHandleRecord graph_handle_record(const GraphHandle& handle);

}  // namespace rz::core::snapshot_prepared
