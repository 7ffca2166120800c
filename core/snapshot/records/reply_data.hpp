// The data records of the snapshot operations' replies that several operations share, each
// written in the member order of its definition in the reply schema (named beside it), so
// that such a shape is spelled once. A record with a field table (the description, its
// handle, Acquired, a graph's handle, a yes/no answer, a records page) is kept as its
// struct until the envelope writes it; the others are still written to a tree where they
// are answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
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

// `ScalarResult`: one value (a count, a flag) that answers a query.
struct ScalarData {
    value::Value value;
};
value::Value write_reply_data(ScalarData data);

// `RecordsResult`: a page of record texts of one record schema.
struct RecordsData {
    std::string_view record_schema;
    // Each record's JSON text, as a string.
    std::vector<value::Value> records_json;
};
value::Value write_reply_data(RecordsData data);
// The texts as the strings of a page.
std::vector<value::Value> record_text_values(std::vector<std::string> texts);

// `StringsResult`: a page of texts.
struct StringsData {
    std::vector<value::Value> values;
};
value::Value write_reply_data(StringsData data);

// `TailResult`: the last events' record texts, the source's size and where the window began.
struct TailResultData {
    std::vector<value::Value> records_json;
    std::uint64_t source_bytes = 0;
    std::uint64_t window_start_byte = 0;
};
value::Value write_reply_data(TailResultData data);

// `WaitingResult`: whether the session waits on its user, why, under which registry generation.
struct WaitingData {
    bool waiting = false;
    std::string_view reason;
    std::string_view tool_registry_generation;
};
value::Value write_reply_data(WaitingData data);

// `Hydrated`: one rendered window per input window.
struct HydratedData {
    std::vector<value::Value> windows;
};
value::Value write_reply_data(HydratedData data);

// `Captured`: one context window's text per anchor.
struct CapturedData {
    std::vector<value::Value> windows_json;
};
value::Value write_reply_data(CapturedData data);

// The records nested in replies, each written by its one writer below in the member order
// of its definition.

// `CompleteResponse`, `IncompleteResponse` and `FailedResponse`: the envelope every answer
// travels in. `usage` is the owner's counters as written for this call.
struct ResponseRecord {
    std::string_view schema;
    value::Value id;
    std::string_view status;
    bool complete = false;
    value::Value data;
    value::Value cursor;
    value::Value reason;
    value::Value usage;
};
value::Value write_reply_record(ResponseRecord record);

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

// `ScalarResult` of a yes/no question (a prepared query, a graph's predicate): its answer.
struct AnswerData {
    codec::Fixed kind;
    bool value = false;
};
inline constexpr auto kAnswerData = codec::record<AnswerData>(
    "ScalarResult", kReplyFamily, codec::field("kind", &AnswerData::kind, codec::fixed("scalar")),
    codec::field("value", &AnswerData::value, codec::boolean));
value::Value encode_reply(AnswerData data);

// `RecordsResult` kept as its record until the envelope writes it, where its operation
// answers with a record (RecordsData's writer serves the answers still given as trees).
struct RecordsPageData {
    codec::Fixed kind;
    std::string record_schema;
    std::vector<std::string> records_json;
};
inline constexpr auto kRecordsPageData = codec::record<RecordsPageData>(
    "RecordsResult", kReplyFamily, codec::field("kind", &RecordsPageData::kind, codec::fixed("records")),
    codec::field("record_schema", &RecordsPageData::record_schema, codec::text),
    codec::field("records_json", &RecordsPageData::records_json, codec::list(codec::text)));
value::Value encode_reply(RecordsPageData data);

// `HydratedItem`: an input window, rendered in full or missing its reference.
struct HydratedItemRecord {
    std::uint64_t input_index = 0;
    std::optional<std::string> rendered;
};
value::Value write_reply_record(HydratedItemRecord record);

}  // namespace rz::core::snapshot_records
