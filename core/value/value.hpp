// The JSON value tree: the one in-memory form of every JSON value the system keeps whole.
// Objects keep their members in text order, repeated keys included; numbers remember
// their kind, whether their text had a fraction or exponent, and (when asked) the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "core/support/instances.hpp"

namespace rz::core::value {

enum class Kind : std::uint8_t { null, boolean, i64, u64, f64, string, array, object };

// Deepest nesting of arrays and objects any value may have: a scalar is depth 0, [] is 1,
// [[1]] is 2. Text nested deeper does not parse; building a deeper value from code breaks
// an invariant. Every recursive walk over values relies on this bound.
inline constexpr std::size_t kMaxNesting = 128;

class Member;

// One JSON value, 16 bytes. Owns its storage; copies are deep. Strings up to 14 bytes are
// held inline, so string_views taken from a value stay valid only while it is not moved.
class Value {
public:
    Value() noexcept { init(Kind::null); }
    // Most values own nothing; only those that do leave the inline path.
    ~Value() {
        if (owns_storage()) release();
    }
    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&& other) noexcept {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
        other.init(Kind::null);
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            if (owns_storage()) release();
            std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
            other.init(Kind::null);
        }
        return *this;
    }

    static Value null() { return Value(); }
    static Value boolean(bool b);
    static Value from_i64(std::int64_t n);
    static Value from_u64(std::uint64_t n);
    // `fraction_or_exponent`: whether the number's text had one (a double read from an
    // integer text too large for 64 bits has neither).
    static Value from_f64(double d, bool fraction_or_exponent = true);
    // A number read from its JSON text `lexeme` (the JSON number grammar); `keep_text`
    // keeps the lexeme in the value. Nothing when the text is not a JSON number; beyond the
    // double range nothing too, or with the lexeme kept the number its text says, its
    // double the signed infinity (as the transcript reader keeping lexemes holds it).
    static std::optional<Value> number_from_text(std::string_view lexeme, bool keep_text);
    static Value string(std::string_view text);
    static Value array(std::vector<Value>&& elements);
    static Value object(std::vector<Member>&& members);

    Kind kind() const noexcept { return static_cast<Kind>(h_.kind); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    bool is_number() const noexcept {
        return kind() == Kind::i64 || kind() == Kind::u64 || kind() == Kind::f64;
    }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_array() const noexcept { return kind() == Kind::array; }
    bool is_object() const noexcept { return kind() == Kind::object; }

    // Accessors of one kind; calling one on another kind breaks an invariant.
    bool as_bool() const;
    std::int64_t as_i64() const;
    std::uint64_t as_u64() const;
    double as_f64() const;  // kind f64 only
    // Any number as a double (integers rounded to nearest).
    double number_as_double() const;
    // A number whose text had a fraction or an exponent (5.0, 1e3).
    bool has_fraction_or_exponent() const noexcept;
    // The number's source text, when it was kept; empty otherwise.
    bool has_number_text() const noexcept;
    std::string_view number_text() const noexcept;
    // The integer rule of the transcript readers: a number written without fraction or
    // exponent that fits a signed 64-bit value; nothing for any other value.
    std::optional<std::int64_t> exact_i64() const noexcept;

    std::string_view as_string() const;
    std::span<const Value> as_array() const;
    std::span<Value> as_array_mut();
    std::span<const Member> members() const;
    std::span<Member> members_mut();

    // Elements of an array, members of an object, bytes of a string; 0 otherwise.
    std::size_t size() const noexcept;
    // Nesting depth of arrays and objects (0 for scalars).
    std::size_t depth() const noexcept;
    // The first member with this key; nullptr when absent or when this is not an object.
    const Value* find(std::string_view key) const noexcept;
    Value* find_mut(std::string_view key) noexcept;

    // Structural equality: same kind and value, members compared in order. Numbers
    // compare by value (an i64 and a u64 holding the same integer are equal); kept number
    // text and the fraction flag are ignored.
    bool operator==(const Value& other) const noexcept;

private:
    enum Flag : std::uint8_t {
        kFraction = 1,    // number text had a fraction or exponent
        kNumberBox = 2,   // number payload lives in a NumberBox with its text
        kInline = 4,      // string bytes held inline; length in the high nibble
        kBorrowed = 8,    // string bytes or container slots owned by a line parser, never freed here
    };
    static constexpr std::size_t kInlineCapacity = 14;
    struct NumberBox;

    struct Heap {
        std::uint8_t kind;
        std::uint8_t flags;
        std::uint16_t depth;
        std::uint32_t size;
        union {
            std::int64_t i;
            std::uint64_t u;
            double d;
            char* str;
            Value* arr;
            Member* obj;
            NumberBox* num;
        } p;
    };
    struct Inline {
        std::uint8_t kind;
        std::uint8_t flags;
        char chars[kInlineCapacity];
    };
    union {
        Heap h_;
        Inline s_;
    };

    void init(Kind k) noexcept {
        h_.kind = static_cast<std::uint8_t>(k);
        h_.flags = 0;
        h_.depth = 0;
        h_.size = 0;
        h_.p.u = 0;
    }
    bool owns_storage() const noexcept {
        switch (kind()) {
            case Kind::null:
            case Kind::boolean: return false;
            case Kind::string: return !(h_.flags & (kInline | kBorrowed));
            case Kind::array:
            case Kind::object: return h_.size != 0 && !(h_.flags & kBorrowed);
            default: return (h_.flags & kNumberBox) != 0;
        }
    }
    void release() noexcept;
    void copy_from(const Value& other);
    const NumberBox* box() const noexcept { return h_.p.num; }

    friend class Member;
    friend struct ValueBuilder;
};

static_assert(sizeof(Value) == 16, "a JSON value is 16 bytes");

// One member of an object: a key and a value.
class Member {
public:
    Member() = default;
    Member(std::string_view key, Value value) : key_(Value::string(key)), value_(std::move(value)) {}
    std::string_view key() const { return key_.as_string(); }
    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    bool operator==(const Member& other) const noexcept {
        return key() == other.key() && value_ == other.value_;
    }

private:
    Value key_;
    Value value_;
    friend struct ValueBuilder;
};

struct ParseOptions {
    // Keep every number's source lexeme; integers beyond 64 bits keep theirs regardless.
    bool keep_number_text = false;
    bool check_utf8 = true;         // off only for text this system wrote itself
};

// Whether the text holds nothing but JSON whitespace (spaces, tabs, CRs and LFs).
bool is_json_blank(std::string_view text) noexcept;

// One transcript line: leading spaces, tabs, CRs and LFs skipped; blank, invalid (bad
// UTF-8 and nesting beyond kMaxNesting included) and non-object lines give nothing.
std::optional<Value> parse_json_value(std::string_view line);

// The same read of one transcript line, for a reader that copies what it keeps: strings
// longer than the inline capacity and the slots of arrays and objects belong to this
// thread's line parser and are valid only until its next call on this thread. Copying a value (or any part of it) gives owned
// strings; never move a part of the result into anything that outlives the next call.
// `readable_after` is the number of bytes that may be read past the line's end (the rest
// of its buffer); with enough of them the line is parsed where it stands, without a copy.
std::optional<Value> parse_json_line_borrowed(std::string_view line, std::size_t readable_after = 0);

// The buffers the calling thread's parsers keep between calls grow to the largest text
// they were given. Past `keep_bytes` of capacity they are given back here; call it when no
// borrowed value is alive (at the end of a file), so that one huge line does not pin its
// buffers for the thread's life.
inline constexpr std::size_t kKeptParseBufferBytes = std::size_t{4} << 20;
void trim_thread_parse_buffers(std::size_t keep_bytes = kKeptParseBufferBytes);
// The largest capacity, in bytes of text, that one of the calling thread's parse buffers holds now.
std::size_t thread_parse_buffer_bytes();

// The room of a line tokeniser, apart from any thread: a reader that parses lines of many MB
// on several threads hands one room from line to line instead of having each thread grow
// its own and give it back.
class LineTokeniserRoom {
public:
    LineTokeniserRoom();
    ~LineTokeniserRoom();
    LineTokeniserRoom(LineTokeniserRoom&&) noexcept;
    LineTokeniserRoom& operator=(LineTokeniserRoom&&) noexcept;

    struct Held;

private:
    std::unique_ptr<Held> held_;
    friend void swap_thread_line_tokeniser(LineTokeniserRoom& room);
};
// Exchanges the calling thread's line tokeniser (what tokenise_line and the borrowed line
// reads use) with `room`; call it again to take the thread's own back. No borrowed value of
// the thread may be alive across either call.
void swap_thread_line_tokeniser(LineTokeniserRoom& room);

// One whole JSON text of any kind; nothing when it is not valid JSON.
std::optional<Value> parse_json_text(std::string_view text, ParseOptions options = {});

// The reason given for JSON that the tree cannot hold (a container or text too large).
inline constexpr std::string_view kJsonBeyondLimits = "nesting deeper than 128 levels or number out of range";
static_assert(kMaxNesting == 128, "kJsonBeyondLimits names the nesting limit");
// As parse_json_text, or the reason the text is not a value: the tokeniser's message or
// kJsonBeyondLimits. Callers word their errors from it instead of parsing a second time.
support::Result<Value, std::string> parse_json_text_or_reason(std::string_view text, ParseOptions options = {});

// How the compact writer gives a number. as_read: the kept lexeme as it stands, else the
// decimal digits of an integer, else the shortest round-trip digits of a double (fixed
// notation for decimal exponents -5..15 with ".0" on integral values, otherwise mantissa,
// "e", the exponent's sign and digits: 1e+16, 1.5e-7). json and python (the renderers'
// styles): a kept integer lexeme with "-0" as "0", a kept float lexeme read and written
// again, doubles by format_json_f64 or format_python_f64 (Python's float repr).
enum class NumberStyle : std::uint8_t { as_read, json, python };

// Appends the text write_json_number gives for a number in the style.
void append_json_number(const Value& number, std::string& out, NumberStyle style = NumberStyle::as_read);

// The nearest double of a JSON float lexeme; beyond the range an infinity (or a zero
// below it), each with the lexeme's sign. A lexeme that is no number breaks an invariant.
double read_float_lexeme(std::string_view lexeme);
// "-0", "-000" and "" give "0"; any other integer lexeme is returned unchanged.
std::string_view normalize_integer_text(std::string_view lexeme);

// Appends the value's compact text, as write_json_value (value_writer.hpp) writes it into a
// plain buffer. Repeated keys are kept, or with `collapse_repeated_keys` written once, at
// their first place with their last value.
void append_compact_json(const Value& value, std::string& out, bool collapse_repeated_keys = false,
                         NumberStyle numbers = NumberStyle::as_read);

}  // namespace rz::core::value

// The vectors of values and members every unit builds, copies or destroys, compiled once in
// value.cpp.
RZ_VECTOR_INSTANCE(extern, rz::core::value::Value)
RZ_VECTOR_INSTANCE(extern, rz::core::value::Member)
