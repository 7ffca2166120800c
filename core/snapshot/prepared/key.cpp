// The facts key, the build compatibility digest and the text key of a source identity,
// with 128-bit counts written as decimals.
#include "core/snapshot/prepared/key.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"

namespace rz::core::snapshot_prepared {

using status::Error;
using status::ErrorKind;

namespace {

// The decimal digits of n, written backwards so that they end at `end`; returns their start.
char* int128_digits_before(char* end, Int128 n) {
    // The magnitude as unsigned, so that the most negative value has one too.
    __extension__ typedef unsigned __int128 U128;
    // Negation happens in unsigned arithmetic because the lowest value, -2^127, has no positive
    // signed counterpart; here it becomes 2^127.
    U128 m = n < 0 ? U128(0) - U128(n) : U128(n);
    char* p = end;
    // Most counts fit 64 bits, whose division is far cheaper.
    if (m <= UINT64_MAX) {
        std::uint64_t small = static_cast<std::uint64_t>(m);
        // The body runs before the test, so zero still yields "0". For -42 it writes 2, then 4
        // before it, and the sign goes in front last.
        do {
            *--p = static_cast<char>('0' + static_cast<int>(small % 10));
            small /= 10;
        } while (small != 0);
        if (n < 0) *--p = '-';
        return p;
    }
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (n < 0) *--p = '-';
    return p;
}

}  // namespace

std::string int128_decimal(Int128 n) {
    // The longest result is 40 characters, 39 digits and a sign. No terminator is written, so the
    // string is built from the start and end pointers.
    char buf[48];
    char* end = buf + sizeof buf;
    return std::string(int128_digits_before(end, n), end);
}

namespace {

// Counts are stored as JSON strings, which keeps each digit exact; readers that hold numbers as
// doubles lose precision above 2^53.
value::Value decimal(std::uint64_t n) { return value::Value::string(std::to_string(n)); }
value::Value decimal(Int128 n) { return value::Value::string(int128_decimal(n)); }

// A classifier's `id` and `version` when they are texts: only the native one's are looked at.
struct ClassifierTexts : codec::TreeRecord<status::Error> {
    std::optional<std::string_view> id;
    std::optional<std::string_view> version;
};
constexpr auto kClassifierTexts = codec::record<ClassifierTexts>(
    "Classifier", snapshot_budget::kRequestFamily,
    codec::field("id", &ClassifierTexts::id, snapshot_budget::request_text_if_string),
    codec::field("version", &ClassifierTexts::version, snapshot_budget::request_text_if_string));

bool is_native_classifier(const value::Value& classifier) {
    const ClassifierTexts texts = codec::read_tree(classifier, kClassifierTexts);
    // An unset text compares unequal, so a classifier with the id "native" but no version is not
    // native.
    return texts.id == "native" && texts.version == "1";
}

}  // namespace

status::Result<PreparedFactsKey> prepared_facts_key(const snapshot_prepared::SourceIdentity& source,
                                                              std::string_view registry_generation,
                                                              std::string_view admission,
                                                              const value::Value* authority,
                                                              const value::Value& classifier) {
    std::vector<value::Value> parts;
    parts.reserve(6);
    // The array's order is part of the hashed text, so moving an element changes the digests. It
    // is the same order that append_facts_key uses.
    parts.push_back(decimal(static_cast<std::uint64_t>(source.device)));
    parts.push_back(decimal(source.inode));
    parts.push_back(decimal(source.start_offset));
    parts.push_back(decimal(source.size));
    parts.push_back(decimal(source.mtime_ns));
    parts.push_back(decimal(source.ctime_ns));
    std::vector<value::Member> members;
    members.reserve(6);
    // The version is hashed with the rest, so changing this text gives new digests for the same
    // source and scope.
    members.emplace_back("version", value::Value::string("prepared-facts/1"));
    members.emplace_back("source", value::Value::array(std::move(parts)));
    members.emplace_back("registry_generation", value::Value::string(registry_generation));
    members.emplace_back("admission", value::Value::string(admission));
    // A null pointer and an authority that is itself JSON null lead to the same key.
    members.emplace_back("authority", authority ? *authority : value::Value::null());
    members.emplace_back("classifier", classifier);
    const value::Value record = value::Value::object(std::move(members));

    std::string canonical;
    if (auto st = canonical_json::write_canonical_json(record, canonical); !st.ok())
        return status::Error{"prepared facts key: " + st.error().message, status::ErrorKind::incomplete};
    PreparedFactsKey key;
    key.key_digest = support::sha256(canonical);
    // The second digest is taken over the raw bytes of the first, not over its hexadecimal text.
    key.hashed_key_digest = support::sha256(
        std::string_view(reinterpret_cast<const char*>(key.key_digest.data()), key.key_digest.size()));
    // This flag is not hashed separately; the whole classifier is already in the record.
    key.native_classifier = is_native_classifier(classifier);
    return key;
}

std::string_view prepared_facts_engine() {
    // Revision 2: edited files are {"path": ...} objects (revision 1 wrote bare strings).
    static const std::string engine = support::sha256_hex("tc-transcript prepared facts engine, revision 2");
    return engine;
}

status::Result<support::Sha256Digest> compatibility_digest(std::string_view engine,
                                                      std::optional<std::string_view> producer,
                                                      std::uint64_t max_source_bytes,
                                                      std::uint64_t max_entry_bytes, std::string_view binding) {
    std::vector<value::Member> members;
    members.reserve(7);
    members.emplace_back("version", value::Value::string("prepared-facts/2"));
    members.emplace_back("parser", value::Value::string("tc-transcript.snapshot/1"));
    // A missing producer is written as null, which differs from any producer text.
    members.emplace_back("producer", producer ? value::Value::string(*producer) : value::Value::null());
    members.emplace_back("engine", value::Value::string(engine));
    // Both limits are hashed, so raising or lowering either gives a different compatibility digest
    // even when parser and engine are unchanged.
    members.emplace_back("max_source_bytes", decimal(max_source_bytes));
    members.emplace_back("max_entry_bytes", decimal(max_entry_bytes));
    members.emplace_back("binding", value::Value::string(binding));
    std::string canonical;
    if (auto st = canonical_json::write_canonical_json(value::Value::object(std::move(members)), canonical); !st.ok())
        return status::Error{"prepared facts compatibility: " + st.error().message, status::ErrorKind::incomplete};
    return support::sha256(canonical);
}

std::uint64_t compatibility_prefix(const support::Sha256Digest& digest) noexcept {
    std::uint64_t n = 0;
    // Reads the first eight bytes with the first as the lowest, whatever the machine's byte order.
    // Bytes 1 and 2 followed by six zeros give 2 * 256 + 1 = 513.
    for (int i = 7; i >= 0; --i) n = n << 8 | digest[static_cast<std::size_t>(i)];
    return n;
}

std::string format_facts_key(const snapshot_prepared::SourceIdentity& s) {
    std::string out;
    append_facts_key(out, s);
    return out;
}

void append_facts_key(std::string& out, const snapshot_prepared::SourceIdentity& s) {
    // Six fields: four 64-bit ones of at most 20 digits and two signed 128-bit ones of at
    // most 40, with five separators.
    char buf[4 * 20 + 2 * 40 + 5];
    char* end = buf + sizeof buf;
    // The text is filled from the back, so the last field is written first and each call returns
    // the point where the next must end. This needs neither temporary strings nor lengths known in
    // advance.
    char* p = int128_digits_before(end, s.ctime_ns);
    *--p = ':';
    p = int128_digits_before(p, s.mtime_ns);
    // Listed in reverse for the same reason. Device 1, inode 2, start offset 0, size 50, mtime 7
    // and ctime 9 come out as "1:2:0:50:7:9".
    for (const std::uint64_t n : {s.size, s.start_offset, s.inode, static_cast<std::uint64_t>(s.device)}) {
        *--p = ':';
        // Widening to 128 bits keeps the largest unsigned 64-bit value positive, so no sign
        // appears and 20 digits are enough.
        p = int128_digits_before(p, static_cast<Int128>(n));
    }
    // Only the filled tail of the buffer is added, after whatever the caller's string already
    // holds.
    out.append(p, end);
}

}  // namespace rz::core::snapshot_prepared
