// The reader of the `tail_bytes` member, through which acquire asks for a window made of a
// source's last bytes: apart from the tail operation, so that acquire and the operations
// built on it do not recompile with the tail's own declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The request's `tail_bytes`: nothing when absent or null, the count when it is an integer
// of at least 1, else "tail_bytes must be a positive integer" (invalid_request). The
// kind of the member in the tables of the requests that carry it.
status::Result<std::optional<std::uint64_t>> read_tail_bytes(const value::Value& request,
                                                              std::string_view key = "tail_bytes");

}  // namespace rz::core::snapshot_service
