// What an operation's handler answers with, apart from the operation table: an operation's
// own header (its records, its continuation's table and hooks, its handler) is included by
// service_tables.hpp, which the state includes, so what that header's declarations need
// from the owner stands here, where it includes nothing of the state or the lists.
#pragma once

#include <optional>
#include <string>

#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What an operation answers: its data, the continuation token the caller may resume with,
// and why the result stops short (a reason makes the reply "incomplete").
struct OperationResult {
    value::Value data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
};

using OperationOutcome = status::Result<OperationResult>;

}  // namespace rz::core::snapshot_service
