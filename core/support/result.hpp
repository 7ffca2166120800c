// Result<T>: a value or an error value. The core reports failures this way; only the
// Python boundary turns them into exceptions.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/support/assert.hpp"

namespace rz::core::support {

// What a caller tells an error apart by where its kind is not enough. The module that
// produces such an error declares its code beside the producer, once, as
// `inline constexpr support::ErrorCode kName{"name"};`, and the error carries that
// constant's address: two codes are the same only when they are the same constant, so no
// list here names any module's outcomes, and no message text stands in for a code.
struct ErrorCode {
    std::string_view name;
};

// Which Python exception an error becomes at the boundary.
enum class ErrorKind { value, key };

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::value;
    const ErrorCode* code = nullptr;

    static Error value(std::string m) { return Error{std::move(m), ErrorKind::value}; }
    static Error key(std::string m) { return Error{std::move(m), ErrorKind::key}; }
    bool has_code(const ErrorCode& c) const noexcept { return code == &c; }
    // What the boundary makes of an error: its message and kind.
    bool operator==(const Error& other) const { return message == other.message && kind == other.kind; }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return std::get<0>(v_);
    }
    const T& value() const& {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return std::get<0>(v_);
    }
    T&& value() && {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return std::get<0>(std::move(v_));
    }
    const E& error() const& {
        RZ_ASSERT(!ok(), "result holds an error when its error is taken");
        return std::get<1>(v_);
    }
    E&& error() && {
        RZ_ASSERT(!ok(), "result holds an error when its error is taken");
        return std::get<1>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {
    bool operator==(const Unit&) const = default;
};
template <class E = Error>
using Status = Result<Unit, E>;

inline Status<> ok_status() { return Unit{}; }

}  // namespace rz::core::support

// Propagates the error of a Result-returning expression, else yields its value.
#define RZ_TRY(expr)                                        \
    ({                                                      \
        auto rz_try_result_ = (expr);                       \
        if (!rz_try_result_.ok()) return std::move(rz_try_result_).error(); \
        std::move(rz_try_result_).value();                  \
    })
