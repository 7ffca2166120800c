// One page of a window operation: what the window operations and the mining policies
// that run inside them both answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/snapshot/service/owner/operation_result.hpp"

namespace rz::core::snapshot_service {

// One page of a window operation; its data is kept as its reply record.
struct ProjectionPage {
    bool resumable = false;
    std::uint64_t position = 0;
    std::optional<std::string> reason;
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    ReplyData data;
    bool complete = true;
};

}  // namespace rz::core::snapshot_service
