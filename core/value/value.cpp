// The JSON value tree's storage, the transcript-line reader over simdjson's on-demand
// tokeniser, and the compact JSON writer of values.
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/support/allocation.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/helpers.hpp"
#include "core/value/pyjson.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::value {

struct Value::NumberBox {
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
    } v;
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

namespace {

template <class T>
T* allocate_slots(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
}

constexpr std::uint32_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Element and member slots of borrowed trees: bump-allocated, dropped wholesale when the
// next line is read. One chunk of ordinary size stays for reuse; a line that needs more
// gets chunks of its own, given back at the next reset.
class SlotArena {
public:
    void* take(std::size_t bytes) {
        bytes = (bytes + 15) & ~std::size_t{15};
        if (chunks_.empty() || chunks_.back().size - used_ < bytes) {
            const std::size_t size = std::max(bytes, kChunkBytes);
            const support::KeptMemoryPause thread_storage;
            chunks_.push_back(Chunk{std::unique_ptr<std::byte[]>(new std::byte[size]), size});
            used_ = 0;
        }
        void* p = chunks_.back().data.get() + used_;
        used_ += bytes;
        return p;
    }
    void reset() {
        if (chunks_.size() > 1 || (!chunks_.empty() && chunks_.front().size > kChunkBytes)) chunks_.clear();
        used_ = 0;
    }

private:
    static constexpr std::size_t kChunkBytes = 64 * 1024;
    struct Chunk {
        std::unique_ptr<std::byte[]> data;
        std::size_t size;
    };
    std::vector<Chunk> chunks_;
    std::size_t used_ = 0;
};

}  // namespace

// Moves whole element runs into a container without touching them one by one; a Value
// is relocatable by copying its 16 bytes.
struct ValueBuilder {
    static Value make_array(Value* elements, std::size_t n) {
        RZ_ASSERT(n <= kMaxLength, "an array holds fewer than 2^32 elements");
        Value v;
        v.init(Kind::array);
        std::size_t depth = 0;
        for (std::size_t i = 0; i < n; ++i) depth = std::max(depth, elements[i].depth());
        RZ_ASSERT(depth < kMaxNesting, "a value nests at most kMaxNesting levels");
        if (n != 0) {
            v.h_.p.arr = allocate_slots<Value>(n);
            std::memcpy(static_cast<void*>(v.h_.p.arr), static_cast<const void*>(elements),
                        n * sizeof(Value));
            for (std::size_t i = 0; i < n; ++i) elements[i].init(Kind::null);
        }
        v.h_.size = static_cast<std::uint32_t>(n);
        v.h_.depth = static_cast<std::uint16_t>(depth + 1);
        return v;
    }
    static Value make_object(Member* members, std::size_t n) {
        RZ_ASSERT(n <= kMaxLength, "an object holds fewer than 2^32 members");
        Value v;
        v.init(Kind::object);
        std::size_t depth = 0;
        for (std::size_t i = 0; i < n; ++i) depth = std::max(depth, members[i].value_.depth());
        RZ_ASSERT(depth < kMaxNesting, "a value nests at most kMaxNesting levels");
        if (n != 0) {
            v.h_.p.obj = allocate_slots<Member>(n);
            std::memcpy(static_cast<void*>(v.h_.p.obj), static_cast<const void*>(members),
                        n * sizeof(Member));
            for (std::size_t i = 0; i < n; ++i) {
                members[i].key_.init(Kind::null);
                members[i].value_.init(Kind::null);
            }
        }
        v.h_.size = static_cast<std::uint32_t>(n);
        v.h_.depth = static_cast<std::uint16_t>(depth + 1);
        return v;
    }
    // A string that refers to bytes someone else keeps alive; short ones are inline anyway.
    static Value borrowed_string(std::string_view text) {
        if (text.size() <= Value::kInlineCapacity) return Value::string(text);
        Value v;
        v.init(Kind::string);
        v.h_.flags = Value::kBorrowed;
        v.h_.p.str = const_cast<char*>(text.data());
        v.h_.size = static_cast<std::uint32_t>(text.size());
        return v;
    }
    // An array (Slot Value) or object (Slot Member) of `n` null slots in `v`, which owns
    // nothing, its storage of exactly that size (none when n is 0; taken from `arena`, and
    // borrowed, where one is given), for the caller to fill in place; then close().
    template <class Slot>
    static Slot* open(Value& v, std::size_t n, SlotArena* arena) {
        constexpr bool kArray = std::is_same_v<Slot, Value>;
        v.init(kArray ? Kind::array : Kind::object);
        v.h_.depth = 1;
        if (arena) v.h_.flags = Value::kBorrowed;
        if (n == 0) return nullptr;
        auto* slots = arena ? static_cast<Slot*>(arena->take(n * sizeof(Slot))) : allocate_slots<Slot>(n);
        for (std::size_t i = 0; i < n; ++i) new (&slots[i]) Slot();
        if constexpr (kArray) v.h_.p.arr = slots;
        else v.h_.p.obj = slots;
        v.h_.size = static_cast<std::uint32_t>(n);
        return slots;
    }
    static void set_key(Member& m, Value key) { m.key_ = std::move(key); }
    // `deepest`: the largest depth among the filled slots.
    static void close(Value& v, std::size_t deepest) {
        RZ_ASSERT(deepest < kMaxNesting, "a value nests at most kMaxNesting levels");
        v.h_.depth = static_cast<std::uint16_t>(deepest + 1);
    }
    static Value make_number(Kind kind, std::uint64_t bits, bool fraction, std::string_view text,
                             bool keep_text) {
        Value v;
        v.init(kind);
        if (fraction) v.h_.flags |= Value::kFraction;
        if (keep_text) {
            RZ_ASSERT(text.size() <= kMaxLength, "a number text is shorter than 2^32 bytes");
            auto* box = static_cast<Value::NumberBox*>(
                ::operator new(sizeof(Value::NumberBox) + text.size()));
            box->v.u = bits;
            std::memcpy(box->text(), text.data(), text.size());
            v.h_.flags |= Value::kNumberBox;
            v.h_.size = static_cast<std::uint32_t>(text.size());
            v.h_.p.num = box;
        } else {
            v.h_.p.u = bits;
        }
        return v;
    }
};

// ---- Storage ----

Value::Value(const Value& other) { copy_from(other); }

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Value::release() noexcept {
    switch (kind()) {
        case Kind::i64:
        case Kind::u64:
        case Kind::f64:
            if (h_.flags & kNumberBox) ::operator delete(h_.p.num);
            break;
        case Kind::string:
            if (!(h_.flags & (kInline | kBorrowed))) ::operator delete(h_.p.str);
            break;
        case Kind::array:
            // A borrowed container holds only borrowed and inline values: nothing to free.
            if (h_.size != 0 && !(h_.flags & kBorrowed)) {
                for (std::uint32_t i = 0; i < h_.size; ++i) h_.p.arr[i].~Value();
                ::operator delete(h_.p.arr);
            }
            break;
        case Kind::object:
            if (h_.size != 0 && !(h_.flags & kBorrowed)) {
                for (std::uint32_t i = 0; i < h_.size; ++i) h_.p.obj[i].~Member();
                ::operator delete(h_.p.obj);
            }
            break;
        default:
            break;
    }
    init(Kind::null);
}

void Value::copy_from(const Value& other) {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    h_.flags &= static_cast<std::uint8_t>(~kBorrowed);  // a copy owns everything it holds
    switch (other.kind()) {
        case Kind::i64:
        case Kind::u64:
        case Kind::f64:
            if (other.h_.flags & kNumberBox) {
                std::size_t bytes = sizeof(NumberBox) + other.h_.size;
                h_.p.num = static_cast<NumberBox*>(::operator new(bytes));
                std::memcpy(static_cast<void*>(h_.p.num), other.h_.p.num, bytes);
            }
            break;
        case Kind::string:
            if (!(other.h_.flags & kInline)) {
                h_.p.str = static_cast<char*>(::operator new(other.h_.size));
                std::memcpy(h_.p.str, other.h_.p.str, other.h_.size);
            }
            break;
        case Kind::array:
            if (other.h_.size != 0) {
                h_.p.arr = allocate_slots<Value>(other.h_.size);
                std::uint32_t done = 0;
                try {
                    for (; done < other.h_.size; ++done) new (&h_.p.arr[done]) Value(other.h_.p.arr[done]);
                } catch (...) {
                    for (std::uint32_t i = 0; i < done; ++i) h_.p.arr[i].~Value();
                    ::operator delete(h_.p.arr);
                    init(Kind::null);
                    throw;
                }
            }
            break;
        case Kind::object:
            if (other.h_.size != 0) {
                h_.p.obj = allocate_slots<Member>(other.h_.size);
                std::uint32_t done = 0;
                try {
                    for (; done < other.h_.size; ++done) new (&h_.p.obj[done]) Member(other.h_.p.obj[done]);
                } catch (...) {
                    for (std::uint32_t i = 0; i < done; ++i) h_.p.obj[i].~Member();
                    ::operator delete(h_.p.obj);
                    init(Kind::null);
                    throw;
                }
            }
            break;
        default:
            break;
    }
}

Value Value::boolean(bool b) {
    Value v;
    v.init(Kind::boolean);
    v.h_.p.u = b ? 1 : 0;
    return v;
}

Value Value::from_i64(std::int64_t n) {
    Value v;
    v.init(Kind::i64);
    v.h_.p.i = n;
    return v;
}

Value Value::from_u64(std::uint64_t n) {
    Value v;
    v.init(Kind::u64);
    v.h_.p.u = n;
    return v;
}

Value Value::from_f64(double d, bool fraction_or_exponent) {
    RZ_ASSERT(std::isfinite(d), "a JSON number is finite");
    Value v;
    v.init(Kind::f64);
    v.h_.p.d = d;
    if (fraction_or_exponent) v.h_.flags |= kFraction;
    return v;
}

Value Value::string(std::string_view text) {
    RZ_ASSERT(text.size() <= kMaxLength, "a string is shorter than 2^32 bytes");
    Value v;
    v.init(Kind::string);
    if (text.size() <= kInlineCapacity) {
        v.s_.flags = static_cast<std::uint8_t>(kInline | (text.size() << 4));
        if (!text.empty()) std::memcpy(v.s_.chars, text.data(), text.size());
    } else {
        v.h_.p.str = static_cast<char*>(::operator new(text.size()));
        std::memcpy(v.h_.p.str, text.data(), text.size());
        v.h_.size = static_cast<std::uint32_t>(text.size());
    }
    return v;
}

Value Value::array(std::vector<Value>&& elements) {
    Value v = ValueBuilder::make_array(elements.data(), elements.size());
    elements.clear();
    return v;
}

Value Value::object(std::vector<Member>&& members) {
    Value v = ValueBuilder::make_object(members.data(), members.size());
    members.clear();
    return v;
}

// ---- Access ----

bool Value::as_bool() const {
    RZ_ASSERT(is_bool(), "value is a boolean when read as one");
    return h_.p.u != 0;
}

std::int64_t Value::as_i64() const {
    RZ_ASSERT(kind() == Kind::i64, "value is an i64 when read as one");
    return (h_.flags & kNumberBox) ? box()->v.i : h_.p.i;
}

std::uint64_t Value::as_u64() const {
    RZ_ASSERT(kind() == Kind::u64, "value is a u64 when read as one");
    return (h_.flags & kNumberBox) ? box()->v.u : h_.p.u;
}

double Value::as_f64() const {
    RZ_ASSERT(kind() == Kind::f64, "value is an f64 when read as one");
    return (h_.flags & kNumberBox) ? box()->v.d : h_.p.d;
}

double Value::number_as_double() const {
    switch (kind()) {
        case Kind::i64: return static_cast<double>(as_i64());
        case Kind::u64: return static_cast<double>(as_u64());
        case Kind::f64: return as_f64();
        default: RZ_ASSERT(false, "value is a number when read as a double");
    }
    return 0;
}

bool Value::has_fraction_or_exponent() const noexcept {
    return is_number() && (h_.flags & kFraction) != 0;
}

bool Value::has_number_text() const noexcept { return is_number() && (h_.flags & kNumberBox) != 0; }

std::string_view Value::number_text() const noexcept {
    if (!has_number_text()) return {};
    return std::string_view(box()->text(), h_.size);
}

std::optional<std::int64_t> Value::exact_i64() const noexcept {
    if (h_.flags & kFraction) return std::nullopt;
    if (kind() == Kind::i64) return as_i64();
    if (kind() == Kind::u64 && as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(as_u64());
    }
    return std::nullopt;
}

std::string_view Value::as_string() const {
    RZ_ASSERT(is_string(), "value is a string when read as one");
    if (s_.flags & kInline) return std::string_view(s_.chars, s_.flags >> 4);
    return std::string_view(h_.p.str, h_.size);
}

std::span<const Value> Value::as_array() const {
    RZ_ASSERT(is_array(), "value is an array when read as one");
    return std::span<const Value>(h_.p.arr, h_.size);
}

std::span<Value> Value::as_array_mut() {
    RZ_ASSERT(is_array(), "value is an array when read as one");
    return std::span<Value>(h_.p.arr, h_.size);
}

std::span<const Member> Value::members() const {
    RZ_ASSERT(is_object(), "value is an object when its members are read");
    return std::span<const Member>(h_.p.obj, h_.size);
}

std::span<Member> Value::members_mut() {
    RZ_ASSERT(is_object(), "value is an object when its members are read");
    return std::span<Member>(h_.p.obj, h_.size);
}

std::size_t Value::size() const noexcept {
    switch (kind()) {
        case Kind::string: return (s_.flags & kInline) ? (s_.flags >> 4) : h_.size;
        case Kind::array:
        case Kind::object: return h_.size;
        default: return 0;
    }
}

std::size_t Value::depth() const noexcept {
    return (is_array() || is_object()) ? h_.depth : 0;
}

const Value* Value::find(std::string_view key) const noexcept {
    if (!is_object()) return nullptr;
    for (std::uint32_t i = 0; i < h_.size; ++i) {
        if (h_.p.obj[i].key() == key) return &h_.p.obj[i].value();
    }
    return nullptr;
}

Value* Value::find_mut(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

bool Value::operator==(const Value& other) const noexcept {
    if (is_number() && other.is_number()) {
        Kind a = kind(), b = other.kind();
        if (a == Kind::f64 || b == Kind::f64) {
            return a == b && as_f64() == other.as_f64();
        }
        if (a == b) return a == Kind::i64 ? as_i64() == other.as_i64() : as_u64() == other.as_u64();
        // One i64, one u64: equal only when the i64 is non-negative and the same.
        std::int64_t i = a == Kind::i64 ? as_i64() : other.as_i64();
        std::uint64_t u = a == Kind::u64 ? as_u64() : other.as_u64();
        return i >= 0 && static_cast<std::uint64_t>(i) == u;
    }
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::null: return true;
        case Kind::boolean: return as_bool() == other.as_bool();
        case Kind::string: return as_string() == other.as_string();
        case Kind::array: {
            auto x = as_array(), y = other.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        case Kind::object: {
            auto x = members(), y = other.members();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!(x[i] == y[i])) return false;
            return true;
        }
        default: return false;
    }
}

// ---- Numbers from text ----

namespace {

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
// Gives whether the text matches, and whether it had a fraction or exponent.
bool scan_json_number(std::string_view t, bool& fraction) {
    std::size_t i = 0, n = t.size();
    auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
    if (i < n && t[i] == '-') ++i;
    if (!digit(i)) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    fraction = false;
    if (i < n && t[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        fraction = true;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
        fraction = true;
    }
    return i == n;
}

// Reads a grammatical JSON number text as a double (a value too small reads as zero or a
// subnormal, like every JSON reader). Beyond the double range it gives nothing, or the
// signed infinity when `beyond_range_infinite`.
std::optional<double> read_double(std::string_view t, bool beyond_range_infinite) {
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return d;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    std::string copy(t);
    d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(d) && !beyond_range_infinite) return std::nullopt;
    return d;
}

std::optional<Value> number_value(std::string_view t, bool keep_text, bool beyond_range_infinite = false) {
    bool fraction = false;
    if (!scan_json_number(t, fraction)) return std::nullopt;
    if (!fraction) {
        if (t[0] == '-') {
            std::int64_t i = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), i);
            if (r.ec == std::errc()) {
                return ValueBuilder::make_number(Kind::i64, static_cast<std::uint64_t>(i), false, t,
                                                 keep_text);
            }
        } else {
            std::uint64_t u = 0;
            auto r = std::from_chars(t.data(), t.data() + t.size(), u);
            if (r.ec == std::errc()) {
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
                    return ValueBuilder::make_number(Kind::i64, u, false, t, keep_text);
                }
                return ValueBuilder::make_number(Kind::u64, u, false, t, keep_text);
            }
        }
    }
    auto d = read_double(t, beyond_range_infinite);
    if (!d) return std::nullopt;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &*d, sizeof bits);
    return ValueBuilder::make_number(Kind::f64, bits, fraction, t, keep_text);
}

}  // namespace

std::optional<Value> Value::number_from_text(std::string_view lexeme, bool keep_text) {
    return number_value(lexeme, keep_text, keep_text);
}

// Declared with the Python-literal reader (pyjson.hpp), its one reason to exist.
Value non_finite_number(double d) {
    RZ_ASSERT(!std::isfinite(d), "a non-finite number is NaN or an infinity");
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return ValueBuilder::make_number(Kind::f64, bits, true, {}, false);
}

// ---- Parsing ----

namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;

std::string_view trim_token(std::string_view t) {
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
        t.remove_suffix(1);
    }
    return t;
}

// The parsers' buffers below live as long as their thread and are reused by every text it
// parses: grown outside the memory a parse keeps for its rows, which goes back to the
// system once the rows are freed, and could not while a buffer lay among them.
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() < v.capacity()) return;
    const support::KeptMemoryPause thread_storage;
    v.reserve(std::max<std::size_t>(16, v.capacity() * 2));
}

void make_room(std::vector<char>& padded, std::size_t need) {
    if (padded.size() >= need) return;
    const support::KeptMemoryPause thread_storage;
    padded.resize(need);
}

// Where a call of a tokeniser that may grow its buffers (texts longer than any it read since
// they were made) takes them from.
class TokeniserRoom {
public:
    TokeniserRoom(std::size_t& room, std::size_t len) {
        if (len <= room) return;
        pause_.emplace();
        room = len;
    }

private:
    std::optional<support::KeptMemoryPause> pause_;
};

// Children are gathered on shared stacks and moved into exactly sized storage when their
// container closes, so building allocates once per string and per container.
struct Stacks {
    std::vector<Value> elements;
    std::vector<Member> members;

    void reset() {
        elements.clear();
        members.clear();
    }
    bool close_array(std::size_t mark, Value& out) {
        std::size_t n = elements.size() - mark;
        if (n > kMaxLength) return false;
        out = ValueBuilder::make_array(elements.data() + mark, n);
        elements.resize(mark);
        return true;
    }
    bool close_object(std::size_t mark, Value& out) {
        std::size_t n = members.size() - mark;
        if (n > kMaxLength) return false;
        out = ValueBuilder::make_object(members.data() + mark, n);
        members.resize(mark);
        return true;
    }
};

// A number, boolean or null of the tape as a value.
Value dom_scalar(dom::element e) {
    switch (e.type()) {
        case dom::element_type::INT64: return Value::from_i64(int64_t(e));
        case dom::element_type::UINT64: {
            const std::uint64_t u = uint64_t(e);
            return u <= static_cast<std::uint64_t>(INT64_MAX) ? Value::from_i64(static_cast<std::int64_t>(u))
                                                              : Value::from_u64(u);
        }
        case dom::element_type::DOUBLE: return Value::from_f64(double(e), true);
        case dom::element_type::BOOL: return Value::boolean(bool(e));
        default: return Value();
    }
}

// The fast path: simdjson's DOM parser (validating, dispatched at run time to the best
// instruction set), then one walk over its tape, each container built straight into storage
// of its exact size: the tape holds every container's count, so no child is gathered on a
// stack and moved again. With an arena, the containers are taken from it and the strings
// point into the parser's buffer: the tree is borrowed.
struct DomBuilder {
    SlotArena* arena = nullptr;

    // The tape's count stops at 2^24 - 1; past it the container is counted.
    template <class C>
    static std::size_t count(C container) {
        constexpr std::size_t kSaturated = 0xFFFFFF;
        std::size_t n = container.size();
        if (n < kSaturated) return n;
        n = 0;
        for (auto it = container.begin(); it != container.end(); ++it) ++n;
        return n;
    }

    Value string(std::string_view text) const {
        return arena ? ValueBuilder::borrowed_string(text) : Value::string(text);
    }

    // The slots of a container, each built from one of its items by `fill` (the value it
    // built, or nullptr to refuse the element).
    template <class Slot, class Items, class Fill>
    bool container(Items items, std::size_t depth, Value& out, Fill fill) const {
        if (depth >= kMaxNesting) return false;
        const std::size_t n = count(items);
        if (n > kMaxLength) return false;
        Slot* slots = ValueBuilder::open<Slot>(out, n, arena);
        std::size_t deepest = 0;
        std::size_t i = 0;
        for (auto item : items) {
            const Value* built = fill(slots[i++], item);
            if (built == nullptr) return false;
            deepest = std::max(deepest, built->depth());
        }
        ValueBuilder::close(out, deepest);
        return true;
    }

    // `depth` counts the containers enclosing `e`. On false `out` holds a part of the tree.
    bool build(dom::element e, std::size_t depth, Value& out) const {
        switch (e.type()) {
            case dom::element_type::OBJECT:
                return container<Member>(dom::object(e), depth, out, [&](Member& m, dom::key_value_pair kv) -> const Value* {
                    if (kv.key.size() > kMaxLength) return nullptr;
                    ValueBuilder::set_key(m, string(kv.key));
                    return build(kv.value, depth + 1, m.value()) ? &m.value() : nullptr;
                });
            case dom::element_type::ARRAY:
                return container<Value>(dom::array(e), depth, out, [&](Value& v, dom::element child) -> const Value* {
                    return build(child, depth + 1, v) ? &v : nullptr;
                });
            case dom::element_type::STRING: {
                const std::string_view text(e);
                if (text.size() > kMaxLength) return false;
                out = string(text);
                return true;
            }
            default:
                out = dom_scalar(e);
                return true;
        }
    }
};


// The path that keeps number lexemes, and reads integers too large for 64 bits (which
// the DOM parser refuses) as doubles: simdjson's on-demand front end, numbers read from
// their own text.
struct OnDemandBuilder {
    Stacks& stacks;
    bool keep_number_text = false;

    bool scalar(od::json_type type, std::string_view token, Value& out) {
        token = trim_token(token);
        switch (type) {
            case od::json_type::number: {
                // With its lexeme kept a literal beyond the double range is still the
                // number its text says (its double is the infinity); callers such as the
                // pricing see the text and decide. Without it such a literal is refused.
                auto v = number_value(token, keep_number_text, keep_number_text);
                // An integer beyond 64 bits keeps its digits: the double alone would round it.
                if (v && !keep_number_text && v->kind() == Kind::f64 && !v->has_fraction_or_exponent()) {
                    v = number_value(token, true);
                }
                if (!v) return false;
                out = std::move(*v);
                return true;
            }
            case od::json_type::boolean:
                if (token == "true") out = Value::boolean(true);
                else if (token == "false") out = Value::boolean(false);
                else return false;
                return true;
            case od::json_type::null:
                if (token != "null") return false;
                out = Value();
                return true;
            default:
                return false;
        }
    }

    template <class V>
    bool string(V& v, Value& out) {
        std::string_view s;
        if (v.get_string().get(s)) return false;
        if (s.size() > kMaxLength) return false;
        out = Value::string(s);
        return true;
    }

    bool array(od::array arr, std::size_t depth, Value& out) {
        std::size_t mark = stacks.elements.size();
        for (auto item : arr) {
            od::value child;
            if (std::move(item).get(child)) return false;
            Value built;
            if (!build(child, depth + 1, built)) return false;
            make_room(stacks.elements);
            stacks.elements.push_back(std::move(built));
        }
        return stacks.close_array(mark, out);
    }

    bool object(od::object obj, std::size_t depth, Value& out) {
        std::size_t mark = stacks.members.size();
        for (auto item : obj) {
            od::field field;
            if (std::move(item).get(field)) return false;
            std::string_view key;
            if (field.unescaped_key().get(key)) return false;
            if (key.size() > kMaxLength) return false;
            Value built;
            if (!build(field.value(), depth + 1, built)) return false;
            make_room(stacks.members);
            stacks.members.emplace_back(key, std::move(built));
        }
        return stacks.close_object(mark, out);
    }

    bool build(od::value v, std::size_t depth, Value& out) {
        od::json_type type;
        if (v.type().get(type)) return false;
        switch (type) {
            case od::json_type::object: {
                if (depth >= kMaxNesting) return false;
                od::object obj;
                if (v.get_object().get(obj)) return false;
                return object(obj, depth, out);
            }
            case od::json_type::array: {
                if (depth >= kMaxNesting) return false;
                od::array arr;
                if (v.get_array().get(arr)) return false;
                return array(arr, depth, out);
            }
            case od::json_type::string:
                return string(v, out);
            default:
                return scalar(type, v.raw_json_token(), out);
        }
    }

    bool document(od::document& doc, std::string_view text, Value& out) {
        od::json_type type;
        if (doc.type().get(type)) return false;
        bool ok = false;
        switch (type) {
            case od::json_type::object: {
                od::object obj;
                ok = !doc.get_object().get(obj) && object(obj, 0, out);
                break;
            }
            case od::json_type::array: {
                od::array arr;
                ok = !doc.get_array().get(arr) && array(arr, 0, out);
                break;
            }
            case od::json_type::string:
                ok = string(doc, out);
                break;
            default: {
                // A scalar document must be the whole text, give or take whitespace.
                std::string_view token;
                if (doc.raw_json_token().get(token)) return false;
                token = trim_token(token);
                std::size_t start = text.find_first_not_of(" \t\n\r");
                std::size_t end = text.find_last_not_of(" \t\n\r");
                if (start == std::string_view::npos || text.substr(start, end - start + 1) != token) {
                    return false;
                }
                return scalar(type, token, out);
            }
        }
        if (!ok) return false;
        // Anything but the end of input after the value makes the text invalid.
        const char* where = nullptr;
        return doc.current_location().get(where) == simdjson::OUT_OF_BOUNDS;
    }
};

struct ThreadParser {
    dom::parser dom_parser;
    od::parser od_parser;
    Stacks stacks;
    std::vector<char> padded;
    // The longest text each tokeniser read since its buffers were made, which they hold.
    std::size_t dom_room = 0;
    std::size_t od_room = 0;
};

ThreadParser& thread_parser() {
    thread_local ThreadParser tp;
    return tp;
}

// Kept apart from the general parser: a borrowed tree lives on while the reader of its
// line parses other texts (nested JSON arguments, for one) with the general parser.
struct LineParser : ThreadParser {
    SlotArena slots;
};

LineParser& line_parser() {
    thread_local LineParser lp;
    return lp;
}

std::optional<Value> parse_on_demand(ThreadParser& tp, std::size_t len, bool keep_number_text,
                                     bool objects_only) {
    od::document doc;
    {
        const TokeniserRoom room(tp.od_room, len);
        if (tp.od_parser.iterate(tp.padded.data(), len, tp.padded.size()).get(doc)) return std::nullopt;
    }
    if (objects_only) {
        od::json_type type;
        if (doc.type().get(type) || type != od::json_type::object) return std::nullopt;
    }
    tp.stacks.reset();
    OnDemandBuilder builder{tp.stacks, keep_number_text};
    Value out;
    bool ok = builder.document(doc, std::string_view(tp.padded.data(), len), out);
    tp.stacks.reset();
    if (!ok) return std::nullopt;
    return out;
}

// Why the text in `tp.padded` (of `len` bytes) did not build: the tokeniser's message, or,
// when the tokeniser accepts it, the limits of our own tree.
std::string failure_reason(ThreadParser& tp, std::size_t len, simdjson::error_code err) {
    if (err == simdjson::SUCCESS || err == simdjson::NUMBER_ERROR) {
        // The on-demand front end reports its faults only as it walks: ask the validating one.
        dom::element root;
        const TokeniserRoom room(tp.dom_room, len);
        err = tp.dom_parser.parse(tp.padded.data(), len, false).get(root);
    }
    if (err != simdjson::SUCCESS && err != simdjson::NUMBER_ERROR) return simdjson::error_message(err);
    return std::string(kJsonBeyondLimits);
}

// `reason`, when given, receives why a text that gives nothing is not a value we hold.
std::optional<Value> parse_text(std::string_view text, ParseOptions options, bool objects_only,
                                std::string* reason = nullptr) {
    // Both simdjson front ends validate UTF-8 while tokenising, so check_utf8 costs nothing
    // extra and is always honoured.
    ThreadParser& tp = thread_parser();
    make_room(tp.padded, text.size() + simdjson::SIMDJSON_PADDING);
    if (!text.empty()) std::memcpy(tp.padded.data(), text.data(), text.size());
    std::memset(tp.padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    auto on_demand = [&](bool keep_number_text) {
        auto out = parse_on_demand(tp, text.size(), keep_number_text, objects_only);
        if (!out && reason) *reason = failure_reason(tp, text.size(), simdjson::SUCCESS);
        return out;
    };
    if (options.keep_number_text) return on_demand(true);

    dom::element root;
    simdjson::error_code err;
    {
        const TokeniserRoom room(tp.dom_room, text.size());
        err = tp.dom_parser.parse(tp.padded.data(), text.size(), false).get(root);
    }
    if (err == simdjson::NUMBER_ERROR) {
        // An integer beyond 64 bits is valid JSON; only the on-demand path reads it.
        return on_demand(false);
    }
    if (err) {
        if (reason) *reason = simdjson::error_message(err);
        return std::nullopt;
    }
    if (objects_only && root.type() != dom::element_type::OBJECT) return std::nullopt;
    Value out;
    if (!DomBuilder{}.build(root, 0, out)) {
        if (reason) *reason = std::string(kJsonBeyondLimits);
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Value> value_from_dom(simdjson::dom::element element) {
    Value out;
    if (!DomBuilder{}.build(element, 0, out)) return std::nullopt;
    return out;
}

Value DomNode::copy() const {
    // Every element of a tokenised line lies within the nesting bound the tokeniser enforced.
    std::optional<Value> built = value_from_dom(e_);
    RZ_ASSERT(built.has_value(), "an element of a tokenised line builds");
    return std::move(*built);
}

bool is_json_blank(std::string_view text) noexcept {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::optional<Value> parse_json_value(std::string_view line) {
    if (is_json_blank(line)) return std::nullopt;
    return parse_text(line, ParseOptions{}, true);
}

// The tokeniser's nesting bound: it refuses a text that nests deeper than max_depth
// levels, so it refuses exactly the lines our tree cannot hold.
constexpr std::size_t kLineMaxDepth = kMaxNesting;

LineTokens tokenise_line(std::string_view line, std::size_t readable_after, dom::element& root) {
    if (is_json_blank(line)) return LineTokens::skip;
    LineParser& lp = line_parser();
    if (lp.dom_parser.max_depth() != kLineMaxDepth) {
        const support::KeptMemoryPause thread_storage;
        if (lp.dom_parser.allocate(std::max<std::size_t>(line.size(), 4096), kLineMaxDepth) != simdjson::SUCCESS)
            throw std::bad_alloc();
    }
    // The parser reads (but never interprets) up to its padding past the end, so the rest
    // of the caller's buffer serves as padding when there is enough of it.
    const char* data = line.data();
    if (readable_after < simdjson::SIMDJSON_PADDING) {
        make_room(lp.padded, line.size() + simdjson::SIMDJSON_PADDING);
        std::memcpy(lp.padded.data(), line.data(), line.size());
        std::memset(lp.padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
        data = lp.padded.data();
    }
    simdjson::error_code err;
    {
        const TokeniserRoom room(lp.dom_room, line.size());
        err = lp.dom_parser.parse(data, line.size(), false).get(root);
    }
    if (err == simdjson::NUMBER_ERROR) return LineTokens::need_tree;
    if (err == simdjson::MEMALLOC) throw std::bad_alloc();
    if (err || root.type() != dom::element_type::OBJECT) return LineTokens::skip;
    return LineTokens::dom;
}

std::optional<Value> parse_json_line_borrowed(std::string_view line, std::size_t readable_after) {
    dom::element root;
    switch (tokenise_line(line, readable_after, root)) {
        case LineTokens::skip: return std::nullopt;
        case LineTokens::need_tree: return parse_json_value(line);  // integers beyond 64 bits
        case LineTokens::dom: break;
    }
    LineParser& lp = line_parser();
    lp.slots.reset();
    Value out;
    if (!DomBuilder{&lp.slots}.build(root, 0, out)) return std::nullopt;
    return out;
}

namespace {

template <class V>
void shrink_vector(V& v, std::size_t keep_elements) {
    if (v.capacity() > keep_elements) V().swap(v);
}

// A value slot stands for at least two bytes of text.
void trim_stacks(Stacks& stacks, std::size_t keep_bytes) {
    shrink_vector(stacks.elements, keep_bytes / 2);
    shrink_vector(stacks.members, keep_bytes / 2);
}

std::size_t held_bytes(const Stacks& stacks) {
    return std::max(stacks.elements.capacity() * 2, stacks.members.capacity() * 2);
}

void trim_parser(ThreadParser& tp, std::size_t keep_bytes) {
    if (tp.dom_parser.capacity() > keep_bytes) {
        tp.dom_parser = dom::parser();
        tp.dom_room = 0;
    }
    if (tp.od_parser.capacity() > keep_bytes) {
        tp.od_parser = od::parser();
        tp.od_room = 0;
    }
    shrink_vector(tp.padded, keep_bytes);
    trim_stacks(tp.stacks, keep_bytes);
}

std::size_t held_bytes(const ThreadParser& tp) {
    return std::max({tp.dom_parser.capacity(), tp.od_parser.capacity(), tp.padded.capacity(), held_bytes(tp.stacks)});
}

}  // namespace

void trim_thread_parse_buffers(std::size_t keep_bytes) {
    trim_parser(thread_parser(), keep_bytes);
    LineParser& lp = line_parser();
    trim_parser(lp, keep_bytes);
    lp.slots.reset();
}

struct LineTokeniserRoom::Held {
    dom::parser parser;
};

LineTokeniserRoom::LineTokeniserRoom() : held_(std::make_unique<Held>()) {}
LineTokeniserRoom::~LineTokeniserRoom() = default;
LineTokeniserRoom::LineTokeniserRoom(LineTokeniserRoom&&) noexcept = default;
LineTokeniserRoom& LineTokeniserRoom::operator=(LineTokeniserRoom&&) noexcept = default;
void swap_thread_line_tokeniser(LineTokeniserRoom& room) {
    if (!room.held_) room.held_ = std::make_unique<LineTokeniserRoom::Held>();
    std::swap(line_parser().dom_parser, room.held_->parser);
}

std::size_t thread_parse_buffer_bytes() {
    return std::max(held_bytes(thread_parser()), held_bytes(line_parser()));
}

std::optional<Value> parse_json_text(std::string_view text, ParseOptions options) {
    return parse_text(text, options, false);
}

support::Result<Value, std::string> parse_json_text_or_reason(std::string_view text, ParseOptions options) {
    std::string reason;
    std::optional<Value> out = parse_text(text, options, false, &reason);
    if (!out) return reason;
    return std::move(*out);
}

// ---- Writing ----

void append_json_number(const Value& number, std::string& out, NumberStyle style) {
    support::PlainJsonWriter w(out);
    (void)write_json_number(w, number, style);
}

double read_float_lexeme(std::string_view lexeme) {
    double d = 0;
    const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as an infinity, too small as a zero, each with its sign.
        const bool negative = !lexeme.empty() && lexeme[0] == '-';
        const std::size_t e = lexeme.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < lexeme.size() && lexeme[e + 1] == '-';
        const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -mag : mag;
    }
    RZ_ASSERT(r.ec == std::errc() && r.ptr == lexeme.data() + lexeme.size(), "JSON float lexeme parses");
    return d;
}

std::string_view normalize_integer_text(std::string_view lexeme) {
    std::size_t i = 0;
    while (i < lexeme.size() && lexeme[i] == '-') ++i;
    for (std::size_t j = i; j < lexeme.size(); ++j)
        if (lexeme[j] != '0') return lexeme;
    return "0";
}

void append_compact_json(const Value& value, std::string& out, bool collapse_repeated_keys, NumberStyle numbers) {
    support::PlainJsonWriter w(out);
    (void)write_json_value(w, value, collapse_repeated_keys ? RepeatedKeys::collapse : RepeatedKeys::keep, numbers);
}

}  // namespace rz::core::value

RZ_VECTOR_INSTANCE(, rz::core::value::Value)
RZ_VECTOR_INSTANCE(, rz::core::value::Member)
RZ_VALUE_WRITER_INSTANCES()
