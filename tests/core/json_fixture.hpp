// Test fixture: a JSON text as a value tree, failing the running test when it does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::test {

inline value::Value json(std::string_view text) {
    auto parsed = value::parse_json_text(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : value::Value();
}

// The same, each number keeping the text it was written with.
inline value::Value json_kept(std::string_view text) {
    auto parsed = value::parse_json_text(text, {.keep_number_text = true});
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : value::Value();
}

}  // namespace rz::core::test
