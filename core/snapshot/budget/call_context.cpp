// Reading the caller's context members once by their table, each refused with its uniform
// text when absent where a check needs it.
#include "core/snapshot/budget/call_context.hpp"

#include "core/codec/record.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"

namespace rz::core::snapshot_budget {

namespace {

// Reads a caller's context members in a single pass and answers later questions from what was
// found. The constructor runs the kCallContext table over the document and keeps the results; the
// accessors turn a missing member into an error only when it is asked for. A context lacking a
// member is therefore accepted until some check needs it.
struct ContextMembers : codec::TreeRecord<status::Error> {
    std::optional<std::string_view> claimant;
    std::optional<std::string_view> admission;
    const value::Value* authority = nullptr;
    std::optional<std::string_view> registry_generation;
    std::optional<std::string_view> work_class;
};
constexpr auto kCallContext = codec::record<ContextMembers>(
    "CallContext", kRequestFamily, codec::field("claimant", &ContextMembers::claimant, request_text_if_string),
    codec::field("admission", &ContextMembers::admission, request_text_if_string),
    codec::field("authority", &ContextMembers::authority, request_member),
    codec::field("registry_generation", &ContextMembers::registry_generation, request_text_if_string),
    codec::field("work_class", &ContextMembers::work_class, request_text_if_string));

}  // namespace

// Only the document's address is kept, so the document must outlive this object.
CallContext::CallContext(const value::Value& document) : document_(&document) {
    const ContextMembers context = codec::read_tree(document, kCallContext);
    claimant_ = context.claimant;
    admission_ = context.admission;
    registry_generation_ = context.registry_generation;
    authority_ = context.authority;
    // An absent work_class compares unequal, so the call counts as background only on an exact
    // match.
    background_ = context.work_class == "background";
}

status::Result<std::string_view> CallContext::claimant() const {
    return required_str(claimant_, "claimant");
}

status::Result<std::string_view> CallContext::admission() const {
    return required_str(admission_, "admission");
}

status::Result<std::string_view> CallContext::registry_generation() const {
    return required_str(registry_generation_, "registry_generation");
}

// Returns a copy, and null stands in for an absent authority, so callers cannot tell a missing
// member from an explicit null.
value::Value CallContext::authority_or_null() const { return authority_ ? *authority_ : value::Value::null(); }

}  // namespace rz::core::snapshot_budget
