#include "core/snapshot/service/owner/describe.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/support/utf8.hpp"

namespace rz::core::snapshot_service {

namespace {

std::string decimal_i128(__int128 n) {
    const bool negative = n < 0;
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
}

value::Value handle_value(const SnapshotOwner& owner, const Snapshot& snapshot, std::string_view lease_id) {
    std::vector<value::Member> members;
    members.reserve(4);
    members.emplace_back("owner_epoch", value::Value::string(owner.owner_epoch));
    members.emplace_back("snapshot_id", value::Value::string(snapshot.snapshot_id));
    members.emplace_back("generation", value::Value::string(snapshot.snapshot_id));
    members.emplace_back("lease_id", value::Value::string(lease_id));
    return value::Value::object(std::move(members));
}

}  // namespace

std::optional<std::int64_t> window_started_unix_ms(const Snapshot& snapshot) {
    if (snapshot.window_start == 0) return std::nullopt;
    for (const EventChunk& chunk : snapshot.chunks) {
        if (!chunk.rows) continue;
        for (const model::TranscriptEvent& event : chunk.rows->rows) {
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta == nullptr) continue;
            const std::int64_t seconds = meta->timestamp.unix_seconds;
            return seconds * 1000 + static_cast<std::int64_t>(meta->timestamp.nanos / 1'000'000);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> description_model(const Snapshot& snapshot) {
    for (auto chunk = snapshot.chunks.rbegin(); chunk != snapshot.chunks.rend(); ++chunk) {
        if (!chunk->rows) continue;
        const std::vector<model::TranscriptEvent>& rows = chunk->rows->rows;
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            const auto* assistant = std::get_if<model::AssistantEntry>(&*row);
            if (assistant == nullptr || assistant->model == "<synthetic>") continue;
            return std::string_view(assistant->model);
        }
    }
    return std::nullopt;
}

value::Value write_snapshot_description(const SnapshotOwner& owner, const Snapshot& snapshot,
                                        const value::Value& classifier, std::string_view lease_id,
                                        std::uint64_t lease_expires_unix_ms) {
    const std::string device = std::to_string(snapshot.identity.device);
    const std::string inode = std::to_string(snapshot.identity.inode);
    const std::optional<std::int64_t> started = window_started_unix_ms(snapshot);
    const std::optional<std::string_view> model = description_model(snapshot);
    const std::uint64_t turns = snapshot.activity.turns ? snapshot.activity.turns->size() : 0;

    std::vector<value::Member> members;
    members.reserve(19);
    members.emplace_back("handle", handle_value(owner, snapshot, lease_id));
    members.emplace_back("canonical_path", value::Value::string(support::utf8_lossy(snapshot.canonical_path)));
    members.emplace_back("source_id", value::Value::string(device + ":" + inode));
    members.emplace_back("device", value::Value::string(device));
    members.emplace_back("inode", value::Value::string(inode));
    members.emplace_back("mtime_ns", value::Value::string(decimal_i128(snapshot.identity.mtime_ns)));
    members.emplace_back("ctime_ns", value::Value::string(decimal_i128(snapshot.identity.ctime_ns)));
    members.emplace_back("provider",
                         value::Value::string(snapshot.provider == SourceProvider::codex ? "codex" : "torvane"));
    members.emplace_back("parser_version", value::Value::string(kParserVersion));
    members.emplace_back("source_bytes", value::Value::from_u64(snapshot.source_bytes));
    members.emplace_back("window_start", value::Value::from_u64(snapshot.window_start));
    members.emplace_back("window_started_unix_ms", started ? value::Value::from_i64(*started) : value::Value::null());
    members.emplace_back("model", model ? value::Value::string(*model) : value::Value::null());
    members.emplace_back("committed_bytes", value::Value::from_u64(snapshot.committed_bytes));
    members.emplace_back("event_count", value::Value::from_u64(snapshot.event_count));
    members.emplace_back("turn_count", value::Value::from_u64(turns));
    members.emplace_back("classifier", classifier);
    members.emplace_back("provisional_tail", value::Value::boolean(snapshot.provisional_tail));
    members.emplace_back("lease_expires_unix_ms", value::Value::from_u64(lease_expires_unix_ms));
    return value::Value::object(std::move(members));
}

// The operation "describe": the lease's description, its expiry unchanged.
}  // namespace rz::core::snapshot_service
