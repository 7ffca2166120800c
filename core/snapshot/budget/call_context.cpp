// Reading the caller's context members once, each refused with its uniform text when absent.
#include "core/snapshot/budget/call_context.hpp"

#include "core/snapshot/budget/limits.hpp"

namespace rz::core::snapshot_budget {

CallContext::CallContext(const value::Value& document)
    : document_(&document),
      claimant_(find_str(document, "claimant")),
      admission_(find_str(document, "admission")),
      registry_generation_(find_str(document, "registry_generation")),
      authority_(document.find("authority")),
      background_(find_str(document, "work_class") == "background") {}

status::Result<std::string_view> CallContext::claimant() const {
    return required_str(claimant_, "claimant");
}

status::Result<std::string_view> CallContext::admission() const {
    return required_str(admission_, "admission");
}

status::Result<std::string_view> CallContext::registry_generation() const {
    return required_str(registry_generation_, "registry_generation");
}

value::Value CallContext::authority_or_null() const { return authority_ ? *authority_ : value::Value::null(); }

}  // namespace rz::core::snapshot_budget
