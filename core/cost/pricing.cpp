// The price table and the lexeme arithmetic.
#include "core/cost/pricing.hpp"

#include <cmath>
#include <cstdlib>

#include "core/support/assert.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::cost {

// Prices the token counts of a usage object with per-million rates. price_usage finds the rates by
// looking for a family name inside the model name, reads the counts through token_member, and
// multiplies. Counts reach it already divided by a million, because read_token_millions moves the
// decimal point in the number's text and so avoids rounding a large integer before the division.
// The first failure is returned as a PricingError, which pricing_error_message turns into text,
// and no partial cost comes back.
const std::array<ModelPricing, 4> kPriceTable = {{
    {"velta", 10.0, 50.0, 1.0, 12.5, 20.0},
    {"morvo", 5.0, 25.0, 0.5, 6.25, 10.0},
    {"skiel", 3.0, 15.0, 0.3, 3.75, 6.0},
    {"pandu", 1.0, 5.0, 0.1, 1.25, 2.0},
}};

std::string pricing_error_message(const PricingError& error) {
    switch (error.kind) {
        case PricingError::Kind::unknown_model: return "no pricing for model: " + error.subject;
        // The message is the bare key name, with no words around it.
        case PricingError::Kind::missing_key: return error.subject;
        case PricingError::Kind::not_a_mapping: return "cache_creation is not a mapping";
        case PricingError::Kind::overflow: return "token count overflows f64";
        case PricingError::Kind::not_a_number: return "token count is not a number: " + error.subject;
    }
    return {};
}

namespace {

double read_double(const std::string& text) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, which also requires a C locale whose decimal point is '.'.
    // A value beyond the range still parses, as infinity, so callers test for that themselves.
    RZ_ASSERT(end == text.c_str() + text.size(), "shifted decimal text parses");
    return d;
}

support::Result<double, PricingError> token_member(const value::Value& object, std::string_view key) {
    // A value that is not an object is reported like an object lacking the key. The number check
    // below repeats the one in read_token_millions so that the error can name the key.
    const value::Value* member = object.is_object() ? object.find(key) : nullptr;
    if (!member) return PricingError{PricingError::Kind::missing_key, std::string(key)};
    if (!member->is_number()) return PricingError{PricingError::Kind::not_a_number, std::string(key)};
    return read_token_millions(*member);
}

}  // namespace

support::Result<double, PricingError> read_token_millions(const value::Value& number) {
    if (!number.is_number()) return PricingError{PricingError::Kind::not_a_number, {}};
    std::string lexeme;
    value::append_json_number(number, lexeme);
    double millions = 0;
    // Text without a point or exponent is shifted digit by digit and rounded once, by strtod;
    // other forms are parsed first and then divided.
    if (lexeme.find_first_of(".eE") == std::string::npos) {
        const bool negative = !lexeme.empty() && lexeme[0] == '-';
        const std::string digits = lexeme.substr(negative ? 1 : 0);
        std::string shifted = negative ? "-" : "";
        // Fewer than seven digits need leading zeros: 42 becomes 0.000042, with four zeros added,
        // and 123456 becomes 0.123456 with none. From seven digits on the point goes before the
        // last six, so 1234567 becomes 1.234567.
        if (digits.size() < 7) {
            shifted += "0.";
            shifted.append(6 - digits.size(), '0');
            shifted += digits;
        } else {
            shifted.append(digits, 0, digits.size() - 6);
            shifted += '.';
            shifted.append(digits, digits.size() - 6);
        }
        millions = read_double(shifted);
        if (millions == 0) millions = 0.0;  // -0 gives positive zero
    } else {
        const double x = read_double(lexeme);
        if (std::isinf(x)) return PricingError{PricingError::Kind::overflow, {}};
        millions = x / 1'000'000.0;
    }
    // An integer of some three hundred digits passes the double range on this path too.
    if (std::isinf(millions)) return PricingError{PricingError::Kind::overflow, {}};
    return millions;
}

support::Result<UsageCost, PricingError> price_usage(const value::Value& usage, std::string_view model) {
    const ModelPricing* row = nullptr;
    // The family may stand anywhere in the model name, and the first matching row wins, so table
    // order decides when a name contains two families.
    for (const ModelPricing& candidate : kPriceTable)
        if (model.find(candidate.family) != std::string_view::npos) {
            row = &candidate;
            break;
        }
    if (!row) return PricingError{PricingError::Kind::unknown_model, std::string(model)};

    const value::Value* creation = usage.is_object() ? usage.find("cache_creation") : nullptr;
    // A cache_creation that counts as false is treated as absent and the flat count is used; one
    // that counts as true but is no object is an error.
    const bool use_creation = creation && value::json_truth_value(*creation);
    if (use_creation && !creation->is_object()) return PricingError{PricingError::Kind::not_a_mapping, {}};

    // w1 stays 0 when there is no breakdown, so the flat count is charged entirely at the
    // five-minute rate. With a breakdown both of its keys are required and the flat count is not
    // read, which keeps writes from being charged twice.
    double w5 = 0, w1 = 0;
    if (use_creation) {
        w5 = RZ_TRY(token_member(*creation, "ephemeral_5m_input_tokens"));
        w1 = RZ_TRY(token_member(*creation, "ephemeral_1h_input_tokens"));
    } else {
        w5 = RZ_TRY(token_member(usage, "cache_creation_input_tokens"));
    }
    const double i = RZ_TRY(token_member(usage, "input_tokens"));
    const double o = RZ_TRY(token_member(usage, "output_tokens"));
    const double r = RZ_TRY(token_member(usage, "cache_read_input_tokens"));

    UsageCost cost;
    cost.input_cost = i * row->input;
    cost.output_cost = o * row->output;
    cost.cache_read_cost = r * row->cache_read;
    cost.cache_write_cost = w1 * row->cache_write_1h + w5 * row->cache_write_5m;
    // The grouping fixes the order of the additions; floating-point sums depend on it, so
    // regrouping could change the last digits of the total.
    cost.total = ((cost.input_cost + cost.output_cost) + cost.cache_read_cost) + cost.cache_write_cost;
    return cost;
}

}  // namespace rz::core::cost
