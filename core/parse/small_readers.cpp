// Small readers for the snapshot, prepared-query and hunk-overlap code: lease ids of a
// resolution reply, string elements of query members, normalised text lines.
#include "core/parse/small_readers.hpp"

#include "core/support/unicode.hpp"

namespace rz::core::parse {

namespace {

using value::Value;

// A missing member, like any member of a non-object, reads as null.
const Value* follow(const Value* object, std::string_view key) {
    // Passing null through lets lookups be nested: if one step of a path is missing, the steps
    // after it give null too, and the caller tests only the final result.
    return object == nullptr ? nullptr : object->find(key);
}

// The error text comes as a callable, so its string is built only when an element is refused. The
// views point into the strings of `elements`, which must outlive the result.
template <class ErrorText>
support::Result<std::vector<std::string_view>, SnapshotError> read_strings(
    std::span<const Value> elements, ErrorText error_text) {
    std::vector<std::string_view> texts;
    texts.reserve(elements.size());
    for (const Value& element : elements) {
        if (!element.is_string()) {
            // Texts gathered so far are dropped: the caller gets the full list or the error. An
            // empty span gives an empty list.
            return SnapshotError{error_text(), SnapshotErrorKind::invalid_request};
        }
        texts.push_back(element.as_string());
    }
    return texts;
}

bool is_line_break(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

}  // namespace

std::optional<std::string> read_resolution_lease(std::span<const Value>& records) {
    while (!records.empty()) {
        const Value& record = records.front();
        // Step past the record before testing it, so a rejected one is not met again on the next
        // pass or call. `record` stays valid, since only the span shrinks.
        records = records.subspan(1);
        const Value* status = record.find("status");
        if (status == nullptr || !status->is_string() || status->as_string() != "ok") continue;
        const Value* lease = follow(follow(follow(&record, "description"), "handle"), "lease_id");
        if (lease != nullptr && lease->is_string()) return std::string(lease->as_string());
    }
    return std::nullopt;
}

support::Result<std::vector<std::string_view>, SnapshotError> read_string_list_member(
    std::span<const Value> elements, std::string_view member) {
    return read_strings(elements, [member] { return "invalid " + std::string(member); });
}

support::Result<std::vector<std::string_view>, SnapshotError> read_string_array_member(
    std::span<const Value> elements, std::string_view member) {
    return read_strings(elements, [member] { return std::string(member) + " must contain strings"; });
}

std::optional<std::string> next_normalized_line(std::string_view& rest) {
    std::string line;
    std::size_t pos = 0;
    bool space_pending = false;
    while (pos < rest.size()) {
        const auto byte = static_cast<unsigned char>(rest[pos]);
        char32_t c = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            const support::Utf8Char decoded = support::decode_utf8_at(rest, pos);
            c = decoded.code_point;
            length = decoded.length;
        }
        // Tested before the space rule, because Python's isspace set holds these characters too
        // and would join the lines. With "a\r\n b  c" the first call gives "a"; the next skips the
        // empty line at LF and gives "b c".
        if (is_line_break(c)) {
            pos += length;
            if (!line.empty()) {
                rest.remove_prefix(pos);
                return line;
            }
            space_pending = false;
            continue;
        }
        if (support::is_python_space(c)) {
            space_pending = true;
        } else {
            // The space is written only once a further word arrives, so leading and trailing runs
            // leave nothing.
            if (space_pending && !line.empty()) line.push_back(' ');
            space_pending = false;
            line.append(rest.substr(pos, length));
        }
        pos += length;
    }
    // The last line needs no line break to be returned; emptying `rest` makes the following call
    // give nothing.
    rest = {};
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace rz::core::parse
