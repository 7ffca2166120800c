// Reading a request's head members once by their table, each as it stands (the texts when
// they are texts, the output bound only when it is a count): the checks that need them
// answer for them later.
#include "core/snapshot/budget/request_head.hpp"

#include "core/codec/record.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"

namespace rz::core::snapshot_budget {

namespace {

struct HeadMembers : codec::TreeRecord<status::Error> {
    const value::Value* id = nullptr;
    std::optional<std::string_view> schema;
    std::optional<std::string_view> operation;
    std::optional<std::string_view> cursor;
    std::optional<std::uint64_t> asked_output_bytes;
};
constexpr auto kRequestHead = codec::record<HeadMembers>(
    "SnapshotRequest", kRequestFamily, codec::field("id", &HeadMembers::id, request_member),
    codec::field("schema", &HeadMembers::schema, request_text_if_string),
    codec::field("operation", &HeadMembers::operation, request_text_if_string),
    codec::field("cursor", &HeadMembers::cursor, request_text_if_string),
    codec::field("max_output_bytes", &HeadMembers::asked_output_bytes,
                 request_within("limits", request_count_if_count)));

}  // namespace

RequestHead::RequestHead(const value::Value& document) : document_(&document) {
    const HeadMembers head = codec::read_tree(document, kRequestHead);
    id_ = head.id;
    schema_ = head.schema;
    operation_ = head.operation;
    cursor_ = head.cursor;
    asked_output_bytes_ = head.asked_output_bytes;
}

RequestHead::RequestHead(const value::Value& id, std::string_view schema, std::string_view operation,
                         std::optional<std::string_view> cursor, std::optional<std::uint64_t> asked_output_bytes)
    : document_(nullptr),
      id_(&id),
      schema_(schema),
      operation_(operation),
      cursor_(cursor),
      asked_output_bytes_(asked_output_bytes) {}

status::Result<std::string_view> RequestHead::schema() const { return required_str(schema_, "schema"); }

status::Result<std::string_view> RequestHead::operation() const {
    return required_str(operation_, "operation");
}

}  // namespace rz::core::snapshot_budget
