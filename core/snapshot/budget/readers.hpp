// Small readers of the snapshot service: the lease ids of a resolution reply and the
// string elements of prepared-query and projection array members.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {


// The elements of a prepared-query array member, borrowed from the array. The first
// element that is not a string ends the read with "invalid <member>" (kind invalid_request).
support::Result<std::vector<std::string_view>, status::Error> read_string_list_member(
    std::span<const value::Value> elements, std::string_view member);
// As above, for the projection code's members; the error is "<member> must contain strings".
support::Result<std::vector<std::string_view>, status::Error> read_string_array_member(
    std::span<const value::Value> elements, std::string_view member);

}  // namespace rz::core::snapshot_budget
