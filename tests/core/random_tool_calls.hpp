// Test fixture: generated tool calls of every variant, every member filled through the
// record's own table, so a record and its table cannot drift apart unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/toolcall/stored.hpp"
#include "core/toolcall/types.hpp"
#include "core/value/value.hpp"

namespace rz::core::test {

using toolcall::EditSpan;
using toolcall::Hunk;
using toolcall::kToolCallVariantCount;
using toolcall::PatchEdit;
using toolcall::PatchKind;
using toolcall::ToolCall;
using toolcall::stored::kEditSpan;
using toolcall::stored::kHunk;
using toolcall::stored::kPatchEdit;
using toolcall::stored::kToolCall;
using toolcall::OptValue;
using value::Value;

// Builds a tool call of a chosen variant and fills it with random values by walking the field
// table that describes the record. call() finds the alternative, fill_record() visits the table's
// member pointers, and overload resolution on fill() picks the draw for each member's type, going
// back to fill_record() for nested records. A member of a type without a fill() does not compile,
// while one left out of its table keeps its initial value.
struct ToolCallGen {
    std::mt19937_64 rng;
    // n must not be zero. The remainder's bias is negligible for the small bounds used here.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

    std::string text() {
        static constexpr std::string_view kPieces[] = {"a", "Z", " ", "\xc3\xa9", "\"", "\\", "\n", "\t", "\x01",
                                                       "\x1f", "\x7f", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "/"};
        std::string out;
        for (std::size_t n = pick(6); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
        return out;
    }
    Value json(int depth) {
        // At depth 0 only the six scalar cases can be drawn, which is what ends the recursion.
        switch (pick(depth > 0 ? 8 : 6)) {
            case 0: return Value();
            case 1: return Value::boolean(pick(2) == 1);
            case 2: return Value::from_i64(static_cast<std::int64_t>(rng()));
            case 3: return Value::from_u64(rng());
            // A 32-bit integer over 64 is exact in a double and never infinite or NaN.
            case 4: return Value::from_f64(static_cast<double>(static_cast<std::int32_t>(rng())) / 64.0);
            case 5: return Value::string(text());
            case 6: {
                std::vector<Value> e;
                for (std::size_t n = pick(4); n > 0; --n) e.push_back(json(depth - 1));
                return Value::array(std::move(e));
            }
            default: {
                std::vector<value::Member> m;
                // Keys may repeat within an object, since text() can return the same text twice,
                // the empty one above all.
                for (std::size_t n = pick(4); n > 0; --n) m.emplace_back(text(), json(depth - 1));
                return Value::object(std::move(m));
            }
        }
    }

    void fill(std::string& v) { v = text(); }
    void fill(Value& v) { v = json(3); }
    void fill(bool& v) { v = pick(2) == 1; }
    void fill(std::int64_t& v) { v = static_cast<std::int64_t>(rng()); }
    void fill(PatchKind& v) { v = static_cast<PatchKind>(pick(3)); }
    void fill(OptValue& v) {
        v.reset();
        if (pick(3) == 0) return;
        Value j = json(3);
        // A drawn null is dropped, so a present optional value is never null.
        if (!j.is_null()) v = std::move(j);
    }
    template <class T>
    void fill(std::optional<T>& v) {
        v.reset();
        if (pick(3) != 0) fill(v.emplace());
    }
    template <class T>
    void fill(std::vector<T>& v) {
        v.resize(pick(4));
        for (T& e : v) fill(e);
    }
    void fill(Hunk& v) { fill_record(kHunk, v); }
    void fill(EditSpan& v) { fill_record(kEditSpan, v); }
    void fill(PatchEdit& v) { fill_record(kPatchEdit, v); }
    template <class Spec, class T>
    void fill_record(const Spec& spec, T& out) {
        // The comma fold fills the members in table order.
        codec::apply([&](const auto&... f) { (fill(out.*(f.member)), ...); }, spec.fields);
    }

    template <std::size_t I = 0>
    ToolCall call(std::size_t index) {
        // Instantiation stops at the last alternative, which skips the index check, so an index
        // past the end yields that last variant.
        if constexpr (I + 1 < kToolCallVariantCount) {
            if (index != I) return call<I + 1>(index);
        }
        ToolCall out(std::in_place_index<I>);
        fill_record(*codec::get<I>(kToolCall.cases).kind.spec, std::get<I>(out));
        return out;
    }
};

}  // namespace rz::core::test
