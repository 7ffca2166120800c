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

Value write_reply_data(ScalarData data) { return kind_object("scalar", M("value", std::move(data.value))); }

Value write_reply_data(RecordsData data) {
    return kind_object("records", M("record_schema", Value::string(data.record_schema)),
                       M("records_json", Value::array(std::move(data.records_json))));
}

Value encode_reply(RecordsPageData data) { return codec::record_value(kRecordsPageData, std::move(data)); }

std::vector<Value> record_text_values(std::vector<std::string> texts) {
    std::vector<Value> values;
    values.reserve(texts.size());
    for (std::string& text : texts) values.push_back(Value::string(std::move(text)));
    return values;
}

Value write_reply_data(StringsData data) {
    return kind_object("strings", M("values", Value::array(std::move(data.values))));
}

Value write_reply_data(TailResultData data) {
    return kind_object("tail", M("record_schema", Value::string(kEventSchema)),
                       M("records_json", Value::array(std::move(data.records_json))),
                       M("source_bytes", Value::from_u64(data.source_bytes)),
                       M("window_start_byte", Value::from_u64(data.window_start_byte)));
}

Value write_reply_data(WaitingData data) {
    return kind_object("activity_probe", M("waiting", Value::boolean(data.waiting)), M("reason", Value::string(data.reason)),
                       M("tool_registry_generation", Value::string(data.tool_registry_generation)));
}

Value encode_reply(AcquiredData data) { return codec::record_value(kAcquiredData, std::move(data)); }

Value write_reply_data(HydratedData data) {
    return kind_object("hydrated", M("windows", Value::array(std::move(data.windows))));
}

Value write_reply_data(CapturedData data) {
    return kind_object("captured", M("windows_json", Value::array(std::move(data.windows_json))));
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

Value encode_reply(AnswerData data) { return codec::record_value(kAnswerData, data); }

Value write_reply_record(HydratedItemRecord record) {
    const bool full = record.rendered.has_value();
    return object_of(M("input_index", Value::from_u64(record.input_index)),
                     M("availability", Value::string(full ? "full" : "missing_ref")),
                     M("rendered", full ? Value::string(*record.rendered) : Value::null()));
}

}  // namespace rz::core::snapshot_records
