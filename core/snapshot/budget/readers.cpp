// Small readers for the snapshot and prepared-query code: lease ids of a resolution reply,
// string elements of query members.
#include "core/snapshot/budget/readers.hpp"

namespace rz::core::snapshot_budget {

using status::Error;
using status::ErrorKind;

namespace {

using value::Value;

// The views point into the strings of the elements, so those must outlive the result. The error
// text is a callable so that its string is built only on failure.
template <class ErrorText>
support::Result<std::vector<std::string_view>, Error> read_strings(
    std::span<const Value> elements, ErrorText error_text) {
    std::vector<std::string_view> texts;
    texts.reserve(elements.size());
    for (const Value& element : elements) {
        if (!element.is_string()) {
            // Returning here drops the views gathered so far: a caller gets the full list or an
            // error, never a part. An empty span succeeds with an empty list.
            return Error{error_text(), ErrorKind::invalid_request};
        }
        texts.push_back(element.as_string());
    }
    return texts;
}

}  // namespace

support::Result<std::vector<std::string_view>, Error> read_string_list_member(
    std::span<const Value> elements, std::string_view member) {
    // The lambda is called before read_strings returns, so the captured view needs to last only
    // for this call.
    return read_strings(elements, [member] { return "invalid " + std::string(member); });
}

support::Result<std::vector<std::string_view>, Error> read_string_array_member(
    std::span<const Value> elements, std::string_view member) {
    return read_strings(elements, [member] { return std::string(member) + " must contain strings"; });
}

}  // namespace rz::core::snapshot_budget
