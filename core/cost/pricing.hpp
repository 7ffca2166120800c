// Pricing by model family: what one assistant turn's token usage cost in US dollars, from
// the usage record as the transcript stores it. Token counts are read from their source
// lexemes, so an integer count is divided by 10^6 exactly as decimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::cost {

// Dollars per million tokens.
struct ModelPricing {
    std::string_view family;  // matched as a substring of the model name
    double input;
    double output;
    double cache_read;
    double cache_write_5m;
    double cache_write_1h;
};

// The built-in table in match order.
extern const std::array<ModelPricing, 4> kPriceTable;

struct UsageCost {
    double input_cost = 0;
    double output_cost = 0;
    double cache_read_cost = 0;
    double cache_write_cost = 0;
    double total = 0;
    bool operator==(const UsageCost&) const = default;
};

struct PricingError {
    enum class Kind : std::uint8_t {
        unknown_model,  // `subject`: the model name
        missing_key,    // `subject`: the key
        not_a_mapping,  // "cache_creation" is truthy but not an object
        overflow,       // a token count reads as infinity
        not_a_number,   // `subject`: the key whose value is not a JSON number
    };
    Kind kind = Kind::unknown_model;
    std::string subject;
    bool operator==(const PricingError&) const = default;
};

// The message the callers show: "no pricing for model: {model}", the key alone,
// "cache_creation is not a mapping", "token count overflows f64",
// "token count is not a number: {key}".
std::string pricing_error_message(const PricingError& error);

// The usage value should keep its number lexemes (a value read without them is priced
// from the text its numbers write as).
support::Result<UsageCost, PricingError> price_usage(const value::Value& usage, std::string_view model);

// The count in millions: an integer lexeme with the decimal point moved six places and
// read as a double (correctly rounded), a fractional one read and divided by 10^6.
// Either that reads as infinity is an overflow.
support::Result<double, PricingError> read_token_millions(const value::Value& number);

}  // namespace rz::core::cost
