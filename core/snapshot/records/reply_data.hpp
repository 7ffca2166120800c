// The data records of the snapshot operations' replies, each written in the member order of
// its definition in the reply schema (named beside it), so that a shape several operations
// answer with is spelled once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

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

// `ObservedScalarResult`: the answer and, per observer in order, true, false or null.
struct ObservedScalarData {
    bool value = false;
    std::vector<value::Value> observers;
};
value::Value write_reply_data(ObservedScalarData data);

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

// `PreparedGraphResult`: the prepared graph's handle.
struct PreparedGraphData {
    value::Value handle;
};
value::Value write_reply_data(PreparedGraphData data);

// `WarmedRootResult`: how far the root's facts were prepared.
struct WarmedRootData {
    std::string_view owner_epoch;
    std::string source_revision;
    std::uint64_t source_offset = 0;
    std::uint64_t source_size = 0;
    bool complete = false;
};
value::Value write_reply_data(WarmedRootData data);

// `WarmedRegistryResult`: how far a registered membership was warmed.
struct WarmedRegistryData {
    std::string_view owner_epoch;
    std::string_view membership_revision;
    std::uint64_t next_index = 0;
    bool complete = false;
    std::uint64_t source_offset = 0;
    std::uint64_t source_size = 0;
    std::uint64_t fact_cache_bytes = 0;
    std::uint64_t fact_cache_write_bytes = 0;
    std::uint64_t fact_cache_writes = 0;
};
value::Value write_reply_data(WarmedRegistryData data);

// `Acquired`: a lease's description ("describe", "retain", a finished acquisition).
struct AcquiredData {
    value::Value description;
};
value::Value write_reply_data(AcquiredData data);

// `Loading`: the reservation a preparation continues under.
struct LoadingData {
    value::Value reservation;
};
value::Value write_reply_data(LoadingData data);

// `Renewed`: the lease's new expiry.
struct RenewedData {
    std::uint64_t expires_unix_ms = 0;
};
value::Value write_reply_data(RenewedData data);

// `Released`: whether the token named something that was given back.
struct ReleasedData {
    bool released = false;
};
value::Value write_reply_data(ReleasedData data);

// `StatsResult`: the owner's counters and gauges.
struct StatsData {
    value::Value counters;
    value::Value gauges;
};
value::Value write_reply_data(StatsData data);

// `Resolved` and `Located`: one row per session.
struct ResolvedData {
    std::vector<value::Value> sessions;
};
value::Value write_reply_data(ResolvedData data);
struct LocatedData {
    std::vector<value::Value> sessions;
};
value::Value write_reply_data(LocatedData data);

// `Discovered`: a page of entries, and the checkpoint token of a finished walk.
struct DiscoveredData {
    std::vector<value::Value> entries;
    std::optional<std::string> checkpoint;
};
value::Value write_reply_data(DiscoveredData data);

// `Hydrated`: one rendered window per input window.
struct HydratedData {
    std::vector<value::Value> windows;
};
value::Value write_reply_data(HydratedData data);

}  // namespace rz::core::snapshot_records
