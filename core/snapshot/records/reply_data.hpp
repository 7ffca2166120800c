// The data records of the snapshot operations' replies that several operations share, each
// written in the member order of its definition in the reply schema (named beside it), so
// that such a shape is spelled once. A record with a field table (the description, its
// handle, Acquired, a graph's handle, the pages of projections and records) is kept as its
// struct until the envelope writes it; the others are still written to a tree where they
// are answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/records/handout.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

// An object of `kind` and then the shape's own members, in order: how every record below is
// written, and how an operation's own reply record is written beside the operation.
template <class... Members>
value::Value kind_object(std::string_view kind, Members... rest) {
    std::vector<value::Member> members;
    members.reserve(1 + sizeof...(rest));
    members.emplace_back("kind", value::Value::string(kind));
    (members.push_back(std::move(rest)), ...);
    return value::Value::object(std::move(members));
}

// The texts as the strings of a page.
std::vector<value::Value> record_text_values(std::vector<std::string> texts);


// The records nested in replies, each written by its one writer below in the member order
// of its definition.

// The family the reply records are declared in: written by the envelope, and read back
// strictly by a caller that takes a reply's record.
inline constexpr const codec::Family& kReplyFamily = codec::kStoredModelFamily;

// `Handle`: the lease a description hands out; its generation is its snapshot's id.
struct HandleRecord {
    std::string owner_epoch;
    std::string snapshot_id;
    std::string generation;
    std::string lease_id;
};
inline constexpr auto kHandleRecord = codec::record<HandleRecord>(
    "Handle", kReplyFamily, codec::field("owner_epoch", &HandleRecord::owner_epoch, codec::text),
    codec::field("snapshot_id", &HandleRecord::snapshot_id, codec::text),
    codec::field("generation", &HandleRecord::generation, codec::text),
    codec::field("lease_id", &HandleRecord::lease_id, codec::text));
// The handle's tree, for the readers of lease handles (which take a request's member).
value::Value encode_handle(const HandleRecord& record);

// A snapshot handle as the lease checks read it: its `owner_epoch`, `lease_id`,
// `snapshot_id` and `generation`, each "missing string <name>" (invalid_request) when the
// check that needs it is reached and it is no text. Read where a handle document is handed
// to the lease checks (implicitly) and travels through them as this record, and where the
// owned projections find the leases their handles name; the document must outlive it.
struct LeaseHandleMembers : codec::TreeRecord<status::Error> {
    std::string_view owner_epoch;
    std::string_view lease_id;
    std::string_view snapshot_id;
    std::string_view generation;
};
inline constexpr auto kLeaseHandle = codec::record<LeaseHandleMembers>(
    "Handle", snapshot_budget::kRequestFamily,
    codec::field("owner_epoch", &LeaseHandleMembers::owner_epoch, snapshot_budget::request_text),
    codec::field("lease_id", &LeaseHandleMembers::lease_id, snapshot_budget::request_text),
    codec::field("snapshot_id", &LeaseHandleMembers::snapshot_id, snapshot_budget::request_text),
    codec::field("generation", &LeaseHandleMembers::generation, snapshot_budget::request_text));

// `Classifier`: which classifier, at which version.
struct ClassifierRecord {
    std::string_view id;
    std::string_view version;
};
value::Value write_reply_record(const ClassifierRecord& record);

// `Description`: a leased snapshot, its source and its window; `source_id` is
// "<device>:<inode>", `classifier` the lease's classifier object as the caller gave it.
struct DescriptionRecord {
    HandleRecord handle;
    std::string canonical_path;
    std::string source_id;
    std::string device;
    std::string inode;
    std::string mtime_ns;
    std::string ctime_ns;
    std::string provider;
    std::string parser_version;
    std::uint64_t source_bytes = 0;
    std::uint64_t window_start = 0;
    std::optional<std::int64_t> window_started_unix_ms;
    std::optional<std::string> model;
    std::uint64_t committed_bytes = 0;
    std::uint64_t event_count = 0;
    std::uint64_t turn_count = 0;
    value::Value classifier;
    bool provisional_tail = false;
    std::uint64_t lease_expires_unix_ms = 0;
};
inline constexpr auto kDescriptionRecord = codec::record<DescriptionRecord>(
    "Description", kReplyFamily, codec::field("handle", &DescriptionRecord::handle, codec::nested(kHandleRecord)),
    codec::field("canonical_path", &DescriptionRecord::canonical_path, codec::text),
    codec::field("source_id", &DescriptionRecord::source_id, codec::text),
    codec::field("device", &DescriptionRecord::device, codec::text),
    codec::field("inode", &DescriptionRecord::inode, codec::text),
    codec::field("mtime_ns", &DescriptionRecord::mtime_ns, codec::text),
    codec::field("ctime_ns", &DescriptionRecord::ctime_ns, codec::text),
    codec::field("provider", &DescriptionRecord::provider, codec::text),
    codec::field("parser_version", &DescriptionRecord::parser_version, codec::text),
    codec::field("source_bytes", &DescriptionRecord::source_bytes, codec::u64),
    codec::field("window_start", &DescriptionRecord::window_start, codec::u64),
    codec::field("window_started_unix_ms", &DescriptionRecord::window_started_unix_ms, codec::optional(codec::i64)),
    codec::field("model", &DescriptionRecord::model, codec::optional(codec::text)),
    codec::field("committed_bytes", &DescriptionRecord::committed_bytes, codec::u64),
    codec::field("event_count", &DescriptionRecord::event_count, codec::u64),
    codec::field("turn_count", &DescriptionRecord::turn_count, codec::u64),
    codec::field("classifier", &DescriptionRecord::classifier, codec::raw),
    codec::field("provisional_tail", &DescriptionRecord::provisional_tail, codec::boolean),
    codec::field("lease_expires_unix_ms", &DescriptionRecord::lease_expires_unix_ms, codec::u64));
// The description's tree, where a record or row nests it.
value::Value encode_description(const DescriptionRecord& record);
// What the description's tree is accounted at (the value estimate of that tree).
std::uint64_t description_accounted_bytes(const DescriptionRecord& record);

// `Acquired`: a lease's description ("describe", "retain", a finished acquisition).
struct AcquiredData {
    codec::Fixed kind;
    DescriptionRecord description;
};
inline constexpr auto kAcquiredData = codec::record<AcquiredData>(
    "Acquired", kReplyFamily, codec::field("kind", &AcquiredData::kind, codec::fixed("acquired")),
    codec::field("description", &AcquiredData::description, codec::nested(kDescriptionRecord)));
value::Value encode_reply(AcquiredData data);
// The lease the description names, and its snapshot.
void reply_handout(const AcquiredData& data, ReplyHandout& out);

// ---- The pages of projections and window operations ----
// Each page record keeps its constant `kind` last, so that it is made from its own members
// alone; its table writes `kind` first.

// A record schema's name, borrowed: it is always one of the schema constants, which live as
// long as the program. Written only.
struct SchemaNameKind {
    using value_type = std::string_view;
    static constexpr bool kOptional = false;
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, std::string_view v) const { return codec::write_str(w, v); }
    value::Value to_value(std::string_view v) const { return value::Value::string(v); }
};
inline constexpr SchemaNameKind schema_name{};

// `ScalarResult`: one value (a count, a flag, a text) that answers a query.
struct ScalarData {
    value::Value value;
    codec::Fixed kind{};
};
inline constexpr auto kScalarData = codec::record<ScalarData>(
    "ScalarResult", kReplyFamily, codec::field("kind", &ScalarData::kind, codec::fixed("scalar")),
    codec::field("value", &ScalarData::value, codec::raw));
value::Value encode_reply(ScalarData data);
// The answer to a yes/no question (a prepared query, a graph's predicate).
inline ScalarData scalar_answer(bool answer) { return ScalarData{value::Value::boolean(answer)}; }

// `RecordsResult`: a page of record texts of one record schema, each text a JSON string.
struct RecordsData {
    std::string_view record_schema;
    std::vector<value::Value> records_json;
    codec::Fixed kind{};
};
inline constexpr auto kRecordsData = codec::record<RecordsData>(
    "RecordsResult", kReplyFamily, codec::field("kind", &RecordsData::kind, codec::fixed("records")),
    codec::field("record_schema", &RecordsData::record_schema, schema_name),
    codec::field("records_json", &RecordsData::records_json, codec::list(codec::raw)));
value::Value encode_reply(RecordsData data);
// The record texts of a sidechain page.
void reply_handout(const RecordsData& data, ReplyHandout& out);

// `StringsResult`: a page of texts.
struct StringsData {
    std::vector<value::Value> values;
    codec::Fixed kind{};
};
inline constexpr auto kStringsData = codec::record<StringsData>(
    "StringsResult", kReplyFamily, codec::field("kind", &StringsData::kind, codec::fixed("strings")),
    codec::field("values", &StringsData::values, codec::list(codec::raw)));
value::Value encode_reply(StringsData data);

// `WaitingResult`: whether the session waits on its user, why, under which registry generation.
struct WaitingData {
    bool waiting = false;
    std::string reason;
    std::string tool_registry_generation;
    codec::Fixed kind{};
};
inline constexpr auto kWaitingData = codec::record<WaitingData>(
    "WaitingResult", kReplyFamily, codec::field("kind", &WaitingData::kind, codec::fixed("activity_probe")),
    codec::field("waiting", &WaitingData::waiting, codec::boolean),
    codec::field("reason", &WaitingData::reason, codec::text),
    codec::field("tool_registry_generation", &WaitingData::tool_registry_generation, codec::text));
value::Value encode_reply(WaitingData data);

// `Captured`: one context window's text per anchor.
inline constexpr auto kCapturedWindows = codec::list(codec::raw);
struct CapturedData {
    std::vector<value::Value> windows_json;
    codec::Fixed kind{};
};
inline constexpr auto kCapturedData = codec::record<CapturedData>(
    "Captured", kReplyFamily, codec::field("kind", &CapturedData::kind, codec::fixed("captured")),
    codec::field("windows_json", &CapturedData::windows_json, kCapturedWindows));
value::Value encode_reply(CapturedData data);

// `HydratedItem`: an input window, rendered in full or missing its reference; its
// availability follows from whether it was rendered.
struct AvailabilityKind {
    using value_type = std::optional<std::string>;
    static constexpr bool kOptional = false;
    static std::string_view word(const value_type& rendered) { return rendered ? "full" : "missing_ref"; }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& rendered) const { return codec::write_str(w, word(rendered)); }
    value::Value to_value(const value_type& rendered) const { return value::Value::string(word(rendered)); }
};
struct HydratedItemRecord {
    std::uint64_t input_index = 0;
    std::optional<std::string> rendered;
};
inline constexpr auto kHydratedItemRecord = codec::record<HydratedItemRecord>(
    "HydratedItem", kReplyFamily, codec::field("input_index", &HydratedItemRecord::input_index, codec::u64),
    codec::field("availability", &HydratedItemRecord::rendered, AvailabilityKind{}),
    codec::field("rendered", &HydratedItemRecord::rendered, codec::optional(codec::text)));

// `Hydrated`: one rendered window per input window (null where none was rendered).
inline constexpr auto kHydratedWindows = codec::list(codec::optional(codec::nested(kHydratedItemRecord)));
struct HydratedData {
    std::vector<std::optional<HydratedItemRecord>> windows;
    codec::Fixed kind{};
};
inline constexpr auto kHydratedData = codec::record<HydratedData>(
    "Hydrated", kReplyFamily, codec::field("kind", &HydratedData::kind, codec::fixed("hydrated")),
    codec::field("windows", &HydratedData::windows, kHydratedWindows));
value::Value encode_reply(HydratedData data);

// What a projection answers, kept as its record until its reply is written.
using ProjectionData = std::variant<ScalarData, RecordsData, StringsData, WaitingData, CapturedData, HydratedData>;

// The page's items: its records, texts or windows, or 1 for a single answer.
std::uint64_t projection_data_items(const ProjectionData& data);

// Each page record's table, for the writers over the variant.
constexpr const auto& table_of(const ScalarData&) { return kScalarData; }
constexpr const auto& table_of(const RecordsData&) { return kRecordsData; }
constexpr const auto& table_of(const StringsData&) { return kStringsData; }
constexpr const auto& table_of(const WaitingData&) { return kWaitingData; }
constexpr const auto& table_of(const CapturedData&) { return kCapturedData; }
constexpr const auto& table_of(const HydratedData&) { return kHydratedData; }
constexpr const auto& table_of(const HydratedItemRecord&) { return kHydratedItemRecord; }

// The page written as its reply writes it, over any sink (the counting sink measures it).
template <support::JsonOutput W>
support::WriteStatus write_projection_data(W& w, const ProjectionData& data) {
    return std::visit([&](const auto& page) { return codec::write_record(w, table_of(page), page); }, data);
}
// The compact JSON length of one page record (where it is kept as a reply), or of the page.
template <class R>
    requires requires(const R& page) { table_of(page); }
std::uint64_t measure_reply(const R& page) {
    support::CappedCounter<support::OutputLimit::none> counter;
    support::LimitedJsonWriter writer(counter, support::kU64Max);
    (void)codec::write_record(writer, table_of(page), page);
    return counter.count;
}

// `GraphHandle`: a prepared graph, always complete once it has a handle.
struct GraphHandleRecord {
    std::string graph_id;
    std::string owner_epoch;
    std::string revision;
    bool complete = true;
};
inline constexpr auto kGraphHandleRecord = codec::record<GraphHandleRecord>(
    "GraphHandle", kReplyFamily, codec::field("graph_id", &GraphHandleRecord::graph_id, codec::text),
    codec::field("owner_epoch", &GraphHandleRecord::owner_epoch, codec::text),
    codec::field("revision", &GraphHandleRecord::revision, codec::text),
    codec::field("complete", &GraphHandleRecord::complete, codec::boolean));


}  // namespace rz::core::snapshot_records
