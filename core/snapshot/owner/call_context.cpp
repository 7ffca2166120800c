/*
 * Picks the members that calls share out of a request document once, at construction, and hands
 * them out later as views. An absent or non-string member is no error until an accessor asks for
 * it, when required turns it into invalid_request. The document must outlive the context, which
 * keeps a pointer to it and views of its strings.
 */
#include "core/snapshot/owner/call_context.hpp"

#include <string>

namespace rz::core::owner {

namespace {

std::optional<std::string_view> text_member(const value::Value& document, std::string_view name) {
    const value::Value* v = document.find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

service_error::SnapshotResult<std::string_view> required(std::optional<std::string_view> text, std::string_view name) {
    if (text) return *text;
    return service_error::SnapshotError::invalid_request("missing string " + std::string(name));
}

}  // namespace

CallContext::CallContext(const value::Value& document)
    : document_(&document),
      claimant_(text_member(document, "claimant")),
      admission_(text_member(document, "admission")),
      registry_generation_(text_member(document, "registry_generation")),
      authority_(document.find("authority")),
      background_(text_member(document, "work_class") == "background") {}

service_error::SnapshotResult<std::string_view> CallContext::claimant() const { return required(claimant_, "claimant"); }

service_error::SnapshotResult<std::string_view> CallContext::admission() const {
    return required(admission_, "admission");
}

service_error::SnapshotResult<std::string_view> CallContext::registry_generation() const {
    return required(registry_generation_, "registry_generation");
}

// An absent authority and an explicit null look the same to the caller.
value::Value CallContext::authority_or_null() const { return authority_ ? *authority_ : value::Value::null(); }

}  // namespace rz::core::owner
