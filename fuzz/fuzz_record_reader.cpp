// Fuzz target of the stored-record reader: any bytes read as a strict record (nested
// records, lists, variants, raw values, timestamps) and as a lenient one must end in a
// record or an error; a record read must write back, measure and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/support/json_writer.hpp"

namespace {

using namespace rz::core::codec;
using rz::core::value::Value;

// Equality is defaulted here and in the other records because round_trip decides whether a reread
// record is unchanged with ==, so a member left out of it would go unchecked.
struct Run {
    std::string command;
    std::optional<std::int64_t> duration_ms;
    bool operator==(const Run&) const = default;
};
// A field ties a JSON key to a member and to the codec for its type. The key text is independent
// of the member's name, so renaming one does not rename the other.
constexpr auto kRun = record<Run>("Run", kStoredModelFamily, field("command", &Run::command, text),
                                  field("duration_ms", &Run::duration_ms, optional(i64)));

struct Other {
    std::string ty;
    Value raw;
    bool operator==(const Other&) const = default;
};
constexpr auto kOther = struct_variant_record<Other>("Block::Other", kStoredModelFamily, field("ty", &Other::ty, text),
                                                     field("raw", &Other::raw, raw));

enum class Channel { Default, Plan };
using Block = std::variant<std::string, Other, std::vector<Run>>;
constexpr auto kChannel = variant<Channel>(unit_case("Default", Channel::Default), unit_case("Plan", Channel::Plan));
// The number given to each alternative is its position in Block: 0 is the string, 1 is Other, 2 is
// the vector of Run. Reordering Block means renumbering these as well.
constexpr auto kBlock = variant<Block>(newtype_alt<0>("Text", text), struct_alt<1>("Other", kOther),
                                       newtype_alt<2>("Runs", list(nested(kRun))));

struct Strict {
    std::string id;
    std::optional<rz::core::support::Timestamp> at;
    std::vector<Block> blocks;
    Channel channel = Channel::Default;
    std::optional<Value> extra;
    std::optional<bool> flag;
    bool operator==(const Strict&) const = default;
};
// A member added to Strict needs a field here too. Without one it would keep its default in both
// reads, and the comparison in round_trip would pass without testing it.
constexpr auto kStrict = record<Strict>(
    "Strict", kStoredModelFamily, field("id", &Strict::id, text), field("at", &Strict::at, optional(timestamp)),
    field("blocks", &Strict::blocks, list(tagged(kBlock))), field("channel", &Strict::channel, tagged(kChannel)),
    field("extra", &Strict::extra, optional(raw)), field("flag", &Strict::flag, optional(boolean)));

struct Leaf {
    std::string key;
    std::uint64_t size = 0;
    bool operator==(const Leaf&) const = default;
};
constexpr auto kLeaf = record<Leaf>("Leaf", kCheckpointFamily, field("key", &Leaf::key, text),
                                    field("size", &Leaf::size, u64));
struct Lenient {
    std::string key;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> fence;
    std::optional<std::pair<std::string, std::uint64_t>> span;
    std::vector<Leaf> leaves;
    bool operator==(const Lenient&) const = default;
};
// This spec covers codecs kStrict does not use: usize, u8 elements, a pair inside an optional, and
// u64 through kLeaf.
constexpr auto kLenient = record<Lenient>(
    "Lenient", kCheckpointFamily, field("key", &Lenient::key, text), field("size", &Lenient::size, usize),
    field("fence", &Lenient::fence, list(u8)), field("span", &Lenient::span, optional(pair(text, u64))),
    field("leaves", &Lenient::leaves, list(nested(kLeaf))));

// Rejected input is a normal outcome and returns early, provided the error carries a message. For
// accepted input, the text from the plain writer is the reference for both the count and the
// second read.
template <class Spec>
void round_trip(std::string_view data, const Spec& spec) {
    auto first = read_document(data, spec);
    if (!first.ok()) {
        if (first.error().message.empty()) __builtin_trap();
        return;
    }
    std::string text;
    rz::core::support::PlainJsonWriter w(text);
    if (!write_record(w, spec, *first).ok()) __builtin_trap();
    rz::core::support::RecordCounter counter;
    // With the limit at kU64Max the budget cannot cut the count short, so a failure or a different
    // length means the two writers disagree.
    rz::core::support::LimitedJsonWriter cw(counter, rz::core::support::kU64Max);
    if (!write_record(cw, spec, *first).ok() || counter.count != text.size()) __builtin_trap();
    // Records are compared rather than texts, since the input may hold whitespace that the written
    // form does not.
    auto second = read_document(text, spec);
    if (!second.ok() || !(*second == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    // A rejection under kStrict only returns from round_trip, so the same bytes still reach
    // kLenient.
    round_trip(doc, kStrict);
    round_trip(doc, kLenient);
    return 0;
}
