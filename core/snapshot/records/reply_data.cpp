#include "core/snapshot/records/reply_data.hpp"

#include <string_view>
#include <utility>

namespace rz::core::snapshot_records {

using value::Value;

namespace {

// An object of `kind` and then the shape's own members, in order.
template <class... Members>
Value kind_object(std::string_view kind, Members... rest) {
    std::vector<value::Member> members;
    members.reserve(1 + sizeof...(rest));
    members.emplace_back("kind", Value::string(kind));
    (members.push_back(std::move(rest)), ...);
    return Value::object(std::move(members));
}

using M = value::Member;

}  // namespace

Value write_reply_data(ScalarData data) { return kind_object("scalar", M("value", std::move(data.value))); }

Value write_reply_data(RecordsData data) {
    return kind_object("records", M("record_schema", Value::string(data.record_schema)),
                       M("records_json", Value::array(std::move(data.records_json))));
}

std::vector<Value> record_text_values(std::vector<std::string> texts) {
    std::vector<Value> values;
    values.reserve(texts.size());
    for (std::string& text : texts) values.push_back(Value::string(std::move(text)));
    return values;
}

Value write_reply_data(AcquiredData data) {
    return kind_object("acquired", M("description", std::move(data.description)));
}

Value write_reply_data(LoadingData data) {
    return kind_object("loading", M("reservation", std::move(data.reservation)));
}

Value write_reply_data(RenewedData data) {
    return kind_object("renewed", M("expires_unix_ms", Value::from_u64(data.expires_unix_ms)));
}

Value write_reply_data(ReleasedData data) {
    return kind_object("released", M("released", Value::boolean(data.released)));
}

Value write_reply_data(StatsData data) {
    return kind_object("stats", M("counters", std::move(data.counters)), M("gauges", std::move(data.gauges)));
}

Value write_reply_data(ResolvedData data) {
    return kind_object("resolved", M("sessions", Value::array(std::move(data.sessions))));
}

Value write_reply_data(LocatedData data) {
    return kind_object("located", M("sessions", Value::array(std::move(data.sessions))));
}

Value write_reply_data(DiscoveredData data) {
    return kind_object("discovered", M("entries", Value::array(std::move(data.entries))),
                       M("checkpoint", data.checkpoint ? Value::string(*data.checkpoint) : Value::null()));
}

Value write_reply_data(HydratedData data) {
    return kind_object("hydrated", M("windows", Value::array(std::move(data.windows))));
}

}  // namespace rz::core::snapshot_records
