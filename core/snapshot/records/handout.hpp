// What a reply's data hands its caller, read from the reply's record rather than from its
// encoded tree: exposure files it under the reply, so that giving the reply back releases
// the same things.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

// Borrowed from the record it was read from, which must outlive it: the lease ids the data
// names, in reply order; the continuation it carries itself; the snapshot its description's
// handle names; and the record texts of a sidechain page, whose descriptions name leases
// too (each text is read where the handout is filed).
struct ReplyHandout {
    std::vector<std::string_view> lease_ids;
    std::optional<std::string_view> cursor;
    std::optional<std::string_view> description_snapshot_id;
    std::vector<const value::Value*> sidechain_records;
};

}  // namespace rz::core::snapshot_records
