// What an operation's handler answers with, apart from the operation table: an operation's
// own header (its records, its continuation's table and hooks, its handler) is included by
// service_tables.hpp, which the state includes, so what that header's declarations need
// from the owner stands here, where it includes nothing of the state or the lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/status/error.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::snapshot_records {
struct ReplyHandout;
}  // namespace rz::core::snapshot_records

namespace rz::core::snapshot_service {

// An operation's reply data: one reply record, kept as its struct until the envelope
// writes it. A record R stands here when `encode_reply(R)` (found beside R) gives its tree
// by R's field table; internal callers read the struct itself (`get<R>()`), never the tree.
class ReplyData {
public:
    // No data: the envelope writes null (a page that stopped before it had any).
    ReplyData() = default;
    template <class R>
        requires(!std::is_same_v<std::remove_cvref_t<R>, value::Value> &&
                 !std::is_same_v<std::remove_cvref_t<R>, ReplyData>)
    ReplyData(R reply) : held_(std::make_unique<Typed<R>>(std::move(reply))) {}  // NOLINT(google-explicit-constructor)

    ReplyData(ReplyData&&) noexcept = default;
    ReplyData& operator=(ReplyData&&) noexcept = default;
    ReplyData(const ReplyData& other) : held_(other.held_ ? other.held_->clone() : nullptr) {}
    ReplyData& operator=(const ReplyData& other) {
        if (this != &other) held_ = other.held_ ? other.held_->clone() : nullptr;
        return *this;
    }

    // The record when the data is an R, else null.
    template <class R>
    const R* get() const {
        return held_ && held_->tag() == &kTag<R> ? &static_cast<const Typed<R>&>(*held_).reply : nullptr;
    }
    template <class R>
    R* get_mut() {
        return held_ && held_->tag() == &kTag<R> ? &static_cast<Typed<R>&>(*held_).reply : nullptr;
    }

    // The data's tree (null when there is none), as the envelope writes it.
    value::Value encode() const { return held_ ? held_->encode() : value::Value::null(); }
    // The compact JSON length of that tree; a record that has `measure_reply(R)` beside it
    // is measured without writing its tree.
    std::uint64_t measure() const { return held_ ? held_->measure() : value::measure_json_value(value::Value::null()); }
    // The same, giving the record's texts and values over to the tree.
    value::Value take_encoded() && { return held_ ? held_->take() : value::Value::null(); }
    // What the record hands its caller (the leases it names, its own cursor), borrowed
    // from it: what `reply_handout(R, out)` beside R gives, nothing for a record without.
    void handout(snapshot_records::ReplyHandout& out) const {
        if (held_) held_->handout(out);
    }

private:
    struct Held {
        virtual ~Held() = default;
        virtual std::unique_ptr<Held> clone() const = 0;
        virtual value::Value encode() const = 0;
        virtual value::Value take() = 0;
        virtual std::uint64_t measure() const = 0;
        virtual void handout(snapshot_records::ReplyHandout& out) const = 0;
        virtual const void* tag() const = 0;
    };
    template <class R>
    static constexpr char kTag = 0;
    template <class R>
    struct Typed final : Held {
        explicit Typed(R r) : reply(std::move(r)) {}
        R reply;
        std::unique_ptr<Held> clone() const override { return std::make_unique<Typed>(reply); }
        value::Value encode() const override { return encode_reply(R(reply)); }
        value::Value take() override { return encode_reply(std::move(reply)); }
        std::uint64_t measure() const override {
            if constexpr (requires { measure_reply(reply); }) return measure_reply(reply);
            else return value::measure_json_value(encode_reply(R(reply)));
        }
        void handout(snapshot_records::ReplyHandout& out) const override {
            if constexpr (requires { reply_handout(reply, out); }) reply_handout(reply, out);
        }
        const void* tag() const override { return &kTag<R>; }
    };
    std::unique_ptr<Held> held_;
};

// What an operation answers: its data, the continuation token the caller may resume with,
// and why the result stops short (a reason makes the reply "incomplete").
struct OperationResult {
    ReplyData data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
};

using OperationOutcome = status::Result<OperationResult>;

}  // namespace rz::core::snapshot_service
