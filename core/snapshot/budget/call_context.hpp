// The caller's context, read once where a call enters the service: who asks (`claimant`),
// how it is admitted (`admission`, `work_class`), what it may read (`authority`) and which
// tool registry its requests are read with (`registry_generation`).
#pragma once

#include <optional>
#include <string_view>

#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {

class CallContext {
public:
    // Reads the members of a context document, which must outlive the record. Implicit, so
    // that a document handed to the service is read where it enters and then travels as
    // this record.
    CallContext(const value::Value& document);  // NOLINT(google-explicit-constructor)

    // Each text member, or "missing string <name>" (invalid_request) when it is not a
    // string: the error the check that needs the member answers with, where it needs it.
    status::Result<std::string_view> claimant() const;
    status::Result<std::string_view> admission() const;
    status::Result<std::string_view> registry_generation() const;

    // The same members where their absence is no error.
    std::optional<std::string_view> claimant_if_present() const { return claimant_; }
    std::optional<std::string_view> admission_if_present() const { return admission_; }
    std::optional<std::string_view> registry_generation_if_present() const { return registry_generation_; }

    // The `authority` member, or null without one; a copy of it, or JSON null without one.
    const value::Value* authority() const { return authority_; }
    value::Value authority_or_null() const;

    // Whether `work_class` is the string "background" (absent means foreground).
    bool background() const { return background_; }

    // The document itself, for what records the whole context (a load's reservation, a
    // cache key) or reads it below the service.
    const value::Value& document() const { return *document_; }

private:
    const value::Value* document_;
    std::optional<std::string_view> claimant_;
    std::optional<std::string_view> admission_;
    std::optional<std::string_view> registry_generation_;
    const value::Value* authority_ = nullptr;
    bool background_ = false;
};

}  // namespace rz::core::snapshot_budget
