#include "core/snapshot/records/reply_data.hpp"

#include <string_view>
#include <utility>

#include "core/snapshot/records/records.hpp"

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

Value write_reply_data(ObservedScalarData data) {
    return kind_object("observed_scalar", M("value", Value::boolean(data.value)),
                       M("observers", Value::array(std::move(data.observers))));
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
