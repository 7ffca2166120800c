// Test fixture for tables of stored texts: each text reads, or fails with a message placed
// at a byte of the text as the record reader places it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "core/codec/reader.hpp"

namespace rz::core::test {

struct ErrorCase {
    std::string_view doc;
    std::string_view message;  // empty: the read succeeds
    std::size_t index;         // byte the fault is placed on
};

template <class Read>
void expect_errors(std::span<const ErrorCase> cases, Read read) {
    for (const ErrorCase& c : cases) {
        auto r = read(c.doc);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << c.doc << "\n" << (r.ok() ? "" : r.error().message);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error().message, codec::with_position(c.message, c.doc, c.index)) << c.doc;
    }
}

template <class Read>
void expect_errors(std::initializer_list<ErrorCase> cases, Read read) {
    expect_errors(std::span<const ErrorCase>(cases.begin(), cases.size()), read);
}

}  // namespace rz::core::test
