// Writers of each reply data record and nested record, members in their schema's order.
#include "core/snapshot/records/reply_data.hpp"

#include <string_view>
#include <utility>

#include "core/snapshot/records/records.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_records {

using value::Value;

namespace {

using M = value::Member;

}  // namespace

// Takes the texts by value so that each string can be moved into its tree node; the result keeps
// their order and count, and an empty input gives an empty page.
std::vector<Value> record_text_values(std::vector<std::string> texts) {
    std::vector<Value> values;
    values.reserve(texts.size());
    for (std::string& text : texts) values.push_back(Value::string(std::move(text)));
    return values;
}

Value encode_reply(AcquiredData data) { return codec::record_value(kAcquiredData, std::move(data)); }

Value encode_reply(ScalarData data) { return codec::record_value(kScalarData, std::move(data)); }
Value encode_reply(RecordsData data) { return codec::record_value(kRecordsData, std::move(data)); }

// Appends the lease id but overwrites the snapshot id: after two calls on one `out`, both leases
// are listed and only the second snapshot id remains.
void reply_handout(const AcquiredData& data, ReplyHandout& out) {
    out.lease_ids.push_back(data.description.handle.lease_id);
    out.description_snapshot_id = data.description.handle.snapshot_id;
}

void reply_handout(const RecordsData& data, ReplyHandout& out) {
    // A page of another record schema leaves `out` untouched.
    if (data.record_schema != kSidechainSchema) return;
    // Stores pointers into `records_json`, not the texts themselves, so the page must outlive
    // `out` and its vector must not change while they are read.
    for (const Value& text : data.records_json) out.sidechain_records.push_back(&text);
}
Value encode_reply(StringsData data) { return codec::record_value(kStringsData, std::move(data)); }
Value encode_reply(WaitingData data) { return codec::record_value(kWaitingData, std::move(data)); }
Value encode_reply(CapturedData data) { return codec::record_value(kCapturedData, std::move(data)); }
Value encode_reply(HydratedData data) { return codec::record_value(kHydratedData, std::move(data)); }

// Visits the variant with one overload per alternative, so a new page type fails to compile until
// it is given a count here. An empty list counts 0, and hydrated windows count even when null:
// three windows with one unrendered give 3.
std::uint64_t projection_data_items(const ProjectionData& data) {
    struct Items {
        std::uint64_t operator()(const RecordsData& d) const { return d.records_json.size(); }
        std::uint64_t operator()(const StringsData& d) const { return d.values.size(); }
        std::uint64_t operator()(const CapturedData& d) const { return d.windows_json.size(); }
        std::uint64_t operator()(const HydratedData& d) const { return d.windows.size(); }
        std::uint64_t operator()(const ScalarData&) const { return 1; }
        std::uint64_t operator()(const WaitingData&) const { return 1; }
    };
    return std::visit(Items{}, data);
}



namespace {

// The comma fold pushes the arguments left to right, so the order at the call is the member order
// written.
template <class... Members>
Value object_of(Members... members) {
    std::vector<value::Member> out;
    out.reserve(sizeof...(members));
    (out.push_back(std::move(members)), ...);
    return Value::object(std::move(out));
}

}  // namespace

Value encode_handle(const HandleRecord& record) { return codec::record_value(kHandleRecord, record); }

Value write_reply_record(const ClassifierRecord& record) {
    return object_of(M("id", Value::string(record.id)), M("version", Value::string(record.version)));
}

Value encode_description(const DescriptionRecord& record) {
    return codec::record_value(kDescriptionRecord, record);
}

// Builds the whole description tree just to estimate it, through the same encoder that nests it in
// replies, so a field added to the table enters the estimate too.
std::uint64_t description_accounted_bytes(const DescriptionRecord& record) {
    return value::estimate_value_bytes(encode_description(record));
}

}  // namespace rz::core::snapshot_records
