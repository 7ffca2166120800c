// What every snapshot request carries besides its operation's own members, read once where
// the request enters the service: its `id`, `schema` and `operation`, the `cursor` of a
// resume and the `max_output_bytes` of its `limits`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {

class RequestHead {
public:
    // Reads a request document, which must outlive the record. Implicit, so that a request
    // handed to the service is read where it enters and then travels as this record.
    RequestHead(const value::Value& document);  // NOLINT(google-explicit-constructor)
    // The head of a request a caller inside the program made of its members, which has no
    // document: its `id` (which must outlive the record), schema, operation, the cursor it
    // resumes and the output bound its limits ask for.
    RequestHead(const value::Value& id, std::string_view schema, std::string_view operation,
                std::optional<std::string_view> cursor, std::optional<std::uint64_t> asked_output_bytes);

    // The `id` member as given, or null without one.
    const value::Value* id() const { return id_; }
    // "missing string schema" / "missing string operation" (invalid_request) when the
    // member is not a string.
    status::Result<std::string_view> schema() const;
    status::Result<std::string_view> operation() const;
    std::optional<std::string_view> operation_if_present() const { return operation_; }
    std::optional<std::string_view> cursor_if_present() const { return cursor_; }
    // The `max_output_bytes` of an object `limits`, when it is a count.
    std::optional<std::uint64_t> asked_output_bytes() const { return asked_output_bytes_; }

    // The whole request, for the operation that reads its own members (a request made of
    // its members has none).
    bool has_document() const { return document_ != nullptr; }
    const value::Value& document() const { return *document_; }

private:
    const value::Value* document_;
    const value::Value* id_ = nullptr;
    std::optional<std::string_view> schema_;
    std::optional<std::string_view> operation_;
    std::optional<std::string_view> cursor_;
    std::optional<std::uint64_t> asked_output_bytes_;
};

}  // namespace rz::core::snapshot_budget
