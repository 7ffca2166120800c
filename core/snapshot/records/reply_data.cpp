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

std::vector<Value> record_text_values(std::vector<std::string> texts) {
    std::vector<Value> values;
    values.reserve(texts.size());
    for (std::string& text : texts) values.push_back(Value::string(std::move(text)));
    return values;
}

Value write_reply_data(ObservedScalarData data) {
    return kind_object("observed_scalar", M("value", Value::boolean(data.value)),
                       M("observers", Value::array(std::move(data.observers))));
}

Value write_reply_data(PreparedGraphData data) {
    return kind_object("prepared_graph", M("handle", std::move(data.handle)));
}

Value write_reply_data(WarmedRootData data) {
    // The facts are complete exactly when the root is.
    return kind_object("warmed_root", M("owner_epoch", Value::string(data.owner_epoch)),
                       M("source_revision", Value::string(data.source_revision)),
                       M("source_offset", Value::from_u64(data.source_offset)),
                       M("source_size", Value::from_u64(data.source_size)), M("complete", Value::boolean(data.complete)),
                       M("facts_complete", Value::boolean(data.complete)));
}

Value write_reply_data(WarmedRegistryData data) {
    return kind_object("warmed_registry", M("owner_epoch", Value::string(data.owner_epoch)),
                       M("membership_revision", Value::string(data.membership_revision)),
                       M("next_index", Value::from_u64(data.next_index)), M("complete", Value::boolean(data.complete)),
                       M("source_offset", Value::from_u64(data.source_offset)),
                       M("source_size", Value::from_u64(data.source_size)),
                       M("fact_cache_bytes", Value::from_u64(data.fact_cache_bytes)),
                       M("fact_cache_write_bytes", Value::from_u64(data.fact_cache_write_bytes)),
                       M("fact_cache_writes", Value::from_u64(data.fact_cache_writes)));
}

Value encode_reply(AcquiredData data) { return codec::record_value(kAcquiredData, std::move(data)); }

Value encode_reply(ScalarData data) { return codec::record_value(kScalarData, std::move(data)); }
Value write_reply_data(ScalarData data) { return encode_reply(std::move(data)); }
Value encode_reply(RecordsData data) { return codec::record_value(kRecordsData, std::move(data)); }
Value write_reply_data(RecordsData data) { return encode_reply(std::move(data)); }
Value encode_reply(StringsData data) { return codec::record_value(kStringsData, std::move(data)); }
Value encode_reply(WaitingData data) { return codec::record_value(kWaitingData, std::move(data)); }
Value encode_reply(CapturedData data) { return codec::record_value(kCapturedData, std::move(data)); }
Value encode_reply(HydratedData data) { return codec::record_value(kHydratedData, std::move(data)); }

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

Value encode_projection_data(ProjectionData data) {
    return std::visit([](auto& page) { return encode_reply(std::move(page)); }, data);
}

std::uint64_t measure_projection_data(const ProjectionData& data) {
    return std::visit([](const auto& page) { return measure_reply(page); }, data);
}

Value write_reply_data(DiscoveredData data) {
    return kind_object("discovered", M("entries", Value::array(std::move(data.entries))),
                       M("checkpoint", data.checkpoint ? Value::string(*data.checkpoint) : Value::null()));
}

namespace {

template <class... Members>
Value object_of(Members... members) {
    std::vector<value::Member> out;
    out.reserve(sizeof...(members));
    (out.push_back(std::move(members)), ...);
    return Value::object(std::move(out));
}


}  // namespace

Value write_reply_record(ResponseRecord record) {
    return object_of(M("schema", Value::string(record.schema)), M("id", std::move(record.id)),
                     M("status", Value::string(record.status)), M("complete", Value::boolean(record.complete)),
                     M("data", std::move(record.data)), M("cursor", std::move(record.cursor)),
                     M("reason", std::move(record.reason)), M("usage", std::move(record.usage)));
}

Value encode_handle(const HandleRecord& record) { return codec::record_value(kHandleRecord, record); }

Value write_reply_record(const ClassifierRecord& record) {
    return object_of(M("id", Value::string(record.id)), M("version", Value::string(record.version)));
}

Value encode_description(const DescriptionRecord& record) {
    return codec::record_value(kDescriptionRecord, record);
}

std::uint64_t description_accounted_bytes(const DescriptionRecord& record) {
    return value::estimate_value_bytes(encode_description(record));
}

Value write_reply_record(const GraphHandleRecord& record) {
    return object_of(M("graph_id", Value::string(record.graph_id)), M("owner_epoch", Value::string(record.owner_epoch)),
                     M("revision", Value::string(record.revision)), M("complete", Value::boolean(true)));
}

Value write_reply_record(const DiscoveryEntryRecord& record) {
    return object_of(M("path", Value::string(record.path)), M("revision", Value::string(record.revision)),
                     M("state", Value::string("present")), M("size", Value::from_u64(record.size)),
                     M("mtime_ns", Value::string(record.mtime_ns)));
}

Value write_reply_record(const LabelRunRecord& record) {
    const LabelWorkRecord& w = record.work;
    Value work = object_of(M("events", Value::from_u64(w.events)), M("input_bytes", Value::from_u64(w.input_bytes)),
                           M("items", Value::from_u64(w.items)), M("output_bytes", Value::from_u64(w.output_bytes)));
    if (const std::optional<LabelPageRecord>& page = record.page) {
        return object_of(M("complete", Value::boolean(false)), M("cursor", Value::string(page->cursor)),
                         M("record_schema", Value::string(page->record_schema)),
                         M("records_json", Value::array(std::vector<Value>(page->records_json))),
                         M("event_start", Value::from_u64(page->event_start)), M("work", std::move(work)),
                         M("usage", record.usage));
    }
    return object_of(M("complete", Value::boolean(true)), M("cursor", Value::null()), M("description", record.description),
                     M("work", std::move(work)), M("usage", record.usage));
}

}  // namespace rz::core::snapshot_records
