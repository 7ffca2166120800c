// The status error's fixed texts.
#include <gtest/gtest.h>

#include "core/status/error.hpp"

namespace {

using namespace rz::core;
using status::Error;
using status::ErrorKind;

// Error compares by text and kind together, so changing either the wording or invalid_request
// fails this test.
TEST(StatusErrorTest, ExponentOutOfRange) {
    EXPECT_EQ(status::exponent_out_of_range_error(),
              (Error{"integer exponent exceeds safe range", ErrorKind::invalid_request}));
}

}  // namespace
