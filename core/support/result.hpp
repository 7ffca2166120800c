// Result<T>: a value or an error value. The core reports failures this way; only the
// Python boundary turns them into exceptions.
#pragma once

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
// Not used here: kept for the units that have std::variant through this header.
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

// The value or the error lives in a union of the two beside a flag, not in a std::variant:
// every Result type of the core is one instantiation, and a variant's layers of bases,
// visitation tables and accessors made each of them dozens of functions in every unit
// that uses it. The members behave as the variant's did: copyable and movable as T and E
// are (moves noexcept as theirs are), a value assigned over a value (an error over an
// error) by its own assignment.
template <class T, class E = Error>
class [[nodiscard]] Result {
    static constexpr bool kCopyable = std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>;
    static constexpr bool kMovable = std::is_move_constructible_v<T> && std::is_move_constructible_v<E>;
    static constexpr bool kNothrowMove =
        std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;

public:
    Result(T value) : value_(std::move(value)), ok_(true) {}
    Result(E error) : error_(std::move(error)), ok_(false) {}

    Result(const Result& other) requires kCopyable : ok_(other.ok_) {
        if (ok_) ::new (static_cast<void*>(&value_)) T(other.value_);
        else ::new (static_cast<void*>(&error_)) E(other.error_);
    }
    Result(Result&& other) noexcept(kNothrowMove) requires kMovable : ok_(other.ok_) {
        if (ok_) ::new (static_cast<void*>(&value_)) T(std::move(other.value_));
        else ::new (static_cast<void*>(&error_)) E(std::move(other.error_));
    }
    Result& operator=(const Result& other) requires kCopyable {
        if (this != &other) assign_from(other);
        return *this;
    }
    Result& operator=(Result&& other) noexcept(kNothrowMove) requires kMovable {
        if (this != &other) assign_from(std::move(other));
        return *this;
    }
    ~Result() { destroy(); }

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return value_;
    }
    const T& value() const& {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return value_;
    }
    T&& value() && {
        RZ_ASSERT(ok(), "result holds a value when its value is taken");
        return std::move(value_);
    }
    const E& error() const& {
        RZ_ASSERT(!ok(), "result holds an error when its error is taken");
        return error_;
    }
    E&& error() && {
        RZ_ASSERT(!ok(), "result holds an error when its error is taken");
        return std::move(error_);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    void destroy() noexcept {
        if (ok_) value_.~T();
        else error_.~E();
    }
    // `other` is a const Result& or a Result&&: its members are taken as it is.
    template <class Other>
    void assign_from(Other&& other) {
        using ValueRef = std::conditional_t<std::is_const_v<std::remove_reference_t<Other>>, const T&, T&&>;
        using ErrorRef = std::conditional_t<std::is_const_v<std::remove_reference_t<Other>>, const E&, E&&>;
        if (ok_ && other.ok_ && std::is_assignable_v<T&, ValueRef>) {
            if constexpr (std::is_assignable_v<T&, ValueRef>) value_ = static_cast<ValueRef>(other.value_);
            return;
        }
        if (!ok_ && !other.ok_ && std::is_assignable_v<E&, ErrorRef>) {
            if constexpr (std::is_assignable_v<E&, ErrorRef>) error_ = static_cast<ErrorRef>(other.error_);
            return;
        }
        destroy();
        ok_ = other.ok_;
        if (ok_) ::new (static_cast<void*>(&value_)) T(static_cast<ValueRef>(other.value_));
        else ::new (static_cast<void*>(&error_)) E(static_cast<ErrorRef>(other.error_));
    }

    union {
        T value_;
        E error_;
    };
    bool ok_;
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
