// A source identity taken from a file's status, its ledger key, and a graph handle as the
// reply value.
#include "core/snapshot/prepared/records.hpp"

#include <vector>

#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_prepared {

namespace {
__int128 nanoseconds(const struct timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + static_cast<__int128>(t.tv_nsec);
}
}  // namespace

SourceIdentity source_identity_of(const struct stat& status, std::uint64_t start_offset) {
    return SourceIdentity{nanoseconds(status.st_mtim),
                          nanoseconds(status.st_ctim),
                          // Linux's dev_t is 64 bits wide: narrowed, two devices could share a key.
                          static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino),
                          start_offset,
                          static_cast<std::uint64_t>(status.st_size)};
}

ledger::SourceKey source_key_of(const SourceIdentity& identity) {
    return ledger::SourceKey{static_cast<std::uint64_t>(identity.device), identity.inode, identity.start_offset};
}

snapshot_records::GraphHandleRecord graph_handle_record(const GraphHandle& handle) {
    return snapshot_records::GraphHandleRecord{handle.graph_id, handle.owner_epoch, handle.revision};
}

}  // namespace rz::core::snapshot_prepared
