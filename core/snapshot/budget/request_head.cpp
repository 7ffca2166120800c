// Reading a request's head members once, the output bound taken only when it is a count.
#include "core/snapshot/budget/request_head.hpp"

#include "core/snapshot/budget/limits.hpp"

namespace rz::core::snapshot_budget {

namespace {

std::optional<std::uint64_t> read_asked_output_bytes(const value::Value& document) {
    const value::Value* limits = document.find("limits");
    if (limits == nullptr || !limits->is_object()) return std::nullopt;
    auto asked = read_required_count(*limits, "max_output_bytes");
    return asked.ok() ? std::optional<std::uint64_t>(asked.value()) : std::nullopt;
}

}  // namespace

RequestHead::RequestHead(const value::Value& document)
    : document_(&document),
      id_(document.find("id")),
      schema_(find_str(document, "schema")),
      operation_(find_str(document, "operation")),
      cursor_(find_str(document, "cursor")),
      asked_output_bytes_(read_asked_output_bytes(document)) {}

status::Result<std::string_view> RequestHead::schema() const { return required_str(schema_, "schema"); }

status::Result<std::string_view> RequestHead::operation() const {
    return required_str(operation_, "operation");
}

}  // namespace rz::core::snapshot_budget
