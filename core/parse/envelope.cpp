// The envelope, usage, attribution and API-error readers of raw transcript lines.
#include <string>

#include "core/parse/raw_readers.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::parse {

using namespace value;

Result<model::EntryMeta> read_line_envelope(const Value& line) {
    model::EntryMeta meta;
    meta.uuid = std::string(RZ_TRY(required_str_member(line, "uuid")));
    meta.parent_uuid = optional_id_member(line, "parentUuid");
    meta.session_id = std::string(RZ_TRY(required_str_member(line, "sessionId")));
    std::string_view stamp = RZ_TRY(required_str_member(line, "timestamp"));
    meta.timestamp = RZ_TRY(support::read_timestamp(stamp));
    meta.cwd = optional_str_member(line, "cwd");
    meta.git_branch = optional_str_member(line, "gitBranch");
    meta.version = optional_id_member(line, "version");
    meta.is_sidechain = flag_member(line, "isSidechain");
    meta.is_meta = flag_member(line, "isMeta");
    meta.entrypoint = optional_str_member(line, "entrypoint");
    meta.is_compact_summary = flag_member(line, "isCompactSummary");
    meta.is_visible_in_transcript_only = flag_member(line, "isVisibleInTranscriptOnly");
    meta.user_type = optional_str_member(line, "userType");
    meta.slug = optional_str_member(line, "slug");
    return meta;
}

std::uint64_t estimate_envelope_bytes(const Value& line) {
    std::uint64_t total = 0;
    for (std::string_view key : {"uuid", "parentUuid", "sessionId", "cwd", "gitBranch", "version",
                                 "entrypoint", "userType", "slug"}) {
        const Value* v = line.find(key);
        if (v && v->is_string()) total += v->as_string().size();
    }
    return total;
}

Result<model::Usage> read_usage(const Value& usage) {
    model::Usage u;
    if (const Value* cc = usage.find("cache_creation"); cc && cc->is_object()) {
        model::CacheCreation c;
        c.ephemeral_5m_input_tokens = RZ_TRY(required_i64_member(*cc, "ephemeral_5m_input_tokens"));
        c.ephemeral_1h_input_tokens = RZ_TRY(required_i64_member(*cc, "ephemeral_1h_input_tokens"));
        u.cache_creation = c;
    }
    if (const Value* st = usage.find("server_tool_use"); st && st->is_object()) {
        model::ServerToolUse s;
        s.web_search_requests = RZ_TRY(required_i64_member(*st, "web_search_requests"));
        s.web_fetch_requests = RZ_TRY(required_i64_member(*st, "web_fetch_requests"));
        u.server_tool_use = s;
    }
    u.input_tokens = RZ_TRY(required_i64_member(usage, "input_tokens"));
    u.output_tokens = RZ_TRY(required_i64_member(usage, "output_tokens"));
    u.cache_read_input_tokens = RZ_TRY(required_i64_member(usage, "cache_read_input_tokens"));
    u.cache_creation_input_tokens = RZ_TRY(required_i64_member(usage, "cache_creation_input_tokens"));
    u.service_tier = optional_str_member(usage, "service_tier");
    u.inference_geo = optional_str_member(usage, "inference_geo");
    return u;
}

Result<std::optional<model::Usage>> read_message_usage(const Value& message) {
    const Value* usage = message.find("usage");
    if (!usage || !json_truth_value(*usage)) return std::optional<model::Usage>();
    return std::optional<model::Usage>(RZ_TRY(read_usage(*usage)));
}

std::optional<model::Attribution> read_attribution(const Value& line) {
    model::Attribution a;
    a.plugin = optional_str_member(line, "attributionPlugin");
    a.skill = optional_str_member(line, "attributionSkill");
    a.mcp_server = optional_str_member(line, "attributionMcpServer");
    a.mcp_tool = optional_str_member(line, "attributionMcpTool");
    if (!a.plugin && !a.skill && !a.mcp_server && !a.mcp_tool) return std::nullopt;
    return a;
}

std::optional<model::ApiError> read_api_error(const Value& line) {
    if (!flag_member(line, "isApiErrorMessage")) return std::nullopt;
    model::ApiError e;
    e.error = optional_str_member(line, "error");
    e.status = optional_i64_member(line, "apiErrorStatus");
    e.details = optional_str_member(line, "errorDetails");
    return e;
}

}  // namespace rz::core::parse
