// Invariant checks. A broken invariant is a bug in this library, never bad input: it
// throws InvariantViolation, which the Python boundary turns into the panic exception
// (derived from BaseException) instead of crashing the host process.
#pragma once

#include <stdexcept>
#include <string>

// Nearly every unit includes this header, early: the standard instances declared there
// reach them before their own code uses a string.
#include "core/support/instances.hpp"

namespace rz::core::support {

class InvariantViolation : public std::logic_error {
public:
    explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void invariant_failed(const char* statement, const char* file, int line);

}  // namespace rz::core::support

// `statement` says positively what must hold, e.g. "cursor lies inside the buffer".
#define RZ_ASSERT(cond, statement)                                                 \
    do {                                                                           \
        if (!(cond)) [[unlikely]]                                                  \
            ::rz::core::support::invariant_failed((statement), __FILE__, __LINE__); \
    } while (0)
