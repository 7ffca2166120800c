// Sizing a tool block's haystack by walking its input and result under the budget, without
// building the text.
#include "core/snapshot/records/haystack_size.hpp"

#include <string>

#include "core/model/numbers.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::snapshot_records {

namespace {

using SizeResult = support::Result<std::uint64_t, status::Error>;

status::Error budget_error() {
    return status::Error{std::string(kHaystackBudgetMessage), status::ErrorKind::incomplete};
}

// Bytes of the string literal of `s` against what is left of the budget.
SizeResult string_cost(std::string_view s, std::uint64_t budget) {
    const std::string_view one[] = {s};
    // The text-cost error is replaced here because the haystack functions report a spent budget
    // with kind incomplete.
    auto r = projection_text_cost(one, budget);
    if (!r.ok()) return budget_error();
    return *r;
}

}  // namespace

// The sum is tested after each text, so later texts are not measured once it has passed the
// budget. A sum equal to the budget fits: "ab" costs 4 bytes with its quotes and passes a budget
// of 4 but not 3.
support::Result<std::uint64_t> projection_text_cost(std::span<const std::string_view> texts, std::uint64_t budget) {
    std::uint64_t total = 0;
    for (std::string_view t : texts) {
        total += support::json_string_length(t, true);
        if (total > budget) return support::Error::value(std::string(kProjectionTextMessage));
    }
    return total;
}

SizeResult tool_haystack_size(const model::ContentBlock& block, std::uint64_t budget) {
    if (const auto* u = std::get_if<model::ToolUseBlock>(&block)) {
        const std::uint64_t n = u->name.size();
        // Leaves room for the one byte counted after the name, so the subtraction below cannot
        // wrap. A 4-byte name under a budget of 10 leaves 5 for the input; an empty object then
        // gives 4 + 1 + 2 = 7.
        if (budget <= n) return budget_error();
        const std::uint64_t s = RZ_TRY(walk_tool_input_haystack(u->input, budget - n - 1));
        const std::uint64_t total = n + 1 + s;
        // Still needed after the walk, which returns 2 for an empty array or object whatever
        // budget it was given.
        if (total > budget) return budget_error();
        return total;
    }
    const auto* r = std::get_if<model::ToolResultBlock>(&block);
    RZ_ASSERT(r != nullptr, "tool haystack requires a tool block");
    // Result content counts as its raw bytes, without quotes or escapes.
    if (r->content.size() > budget) return budget_error();
    return static_cast<std::uint64_t>(r->content.size());
}

SizeResult walk_tool_input_haystack(const value::Value& v, std::uint64_t budget) {
    auto fixed = [&](std::uint64_t n) -> SizeResult {
        if (n > budget) return budget_error();
        return n;
    };
    switch (v.kind()) {
        case value::Kind::null: return fixed(4);
        case value::Kind::boolean: return fixed(v.as_bool() ? 4 : 5);
        case value::Kind::i64:
        case value::Kind::u64:
        case value::Kind::f64: {
            std::string text;
            value::append_json_number(v, text, value::NumberStyle::json);
            return fixed(text.size());
        }
        case value::Kind::string: return string_cost(v.as_string(), budget);
        case value::Kind::array: {
            if (v.size() == 0) return std::uint64_t{2};
            std::uint64_t total = 2;
            bool first = true;
            for (const value::Value& item : v.as_array()) {
                if (!first) total += 1;
                first = false;
                // Must come before the subtraction, which would wrap if the comma had passed the
                // budget. For [1,"a"] the total runs 2, 3, 4, 7.
                if (total > budget) return budget_error();
                total += RZ_TRY(walk_tool_input_haystack(item, budget - total));
                if (total > budget) return budget_error();
            }
            return total;
        }
        case value::Kind::object: {
            if (v.size() == 0) return std::uint64_t{2};
            std::uint64_t total = 2;
            bool first = true;
            // Commas are counted over the deduplicated members, not over v.size().
            for (const auto& [key, val] : value::deduplicated_members(v)) {
                if (!first) total += 1;
                first = false;
                if (total > budget) return budget_error();
                total += RZ_TRY(string_cost(key, budget - total)) + 1;
                // The colon is added after string_cost made its check, so a key that fitted
                // exactly can still pass the budget here. {"a":1} counts 2 + 3 + 1 + 1 = 7.
                if (total > budget) return budget_error();
                total += RZ_TRY(walk_tool_input_haystack(*val, budget - total));
                if (total > budget) return budget_error();
            }
            return total;
        }
    }
    return budget_error();
}

support::Status<status::Error> charge_projection_budget(std::uint64_t& count, std::uint64_t n, std::uint64_t budget) {
    // The first test catches a sum that would wrap and look small to the second. With 90 counted
    // of 100, 10 more are accepted and 11 refused.
    if (n > UINT64_MAX - count || count + n > budget) return budget_error();
    count += n;
    return support::Unit{};
}

}  // namespace rz::core::snapshot_records
