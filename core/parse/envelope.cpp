// The envelope, usage, attribution and API-error readers of raw transcript lines.
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;
using K = LineKey;

template <class N>
support::Status<> read_line_envelope(const LineFields<N>& line, model::EntryMeta& meta) {
    meta.uuid = std::string(RZ_TRY(required_str(line[K::uuid], "uuid")));
    meta.parent_uuid = optional_id(line[K::parentUuid]);
    meta.session_id = std::string(RZ_TRY(required_str(line[K::sessionId], "sessionId")));
    std::string_view stamp = RZ_TRY(required_str(line[K::timestamp], "timestamp"));
    meta.timestamp = RZ_TRY(support::read_timestamp(stamp));
    meta.cwd = optional_str(line[K::cwd]);
    meta.git_branch = optional_str(line[K::gitBranch]);
    meta.version = optional_id(line[K::version]);
    meta.is_sidechain = flag(line[K::isSidechain]);
    meta.is_meta = flag(line[K::isMeta]);
    meta.entrypoint = optional_str(line[K::entrypoint]);
    meta.is_compact_summary = flag(line[K::isCompactSummary]);
    meta.is_visible_in_transcript_only = flag(line[K::isVisibleInTranscriptOnly]);
    meta.user_type = optional_str(line[K::userType]);
    meta.slug = optional_str(line[K::slug]);
    return support::ok_status();
}

template <class N>
Result<model::Usage> read_usage_node(N usage) {
    model::Usage u;
    if (N cc = usage.find("cache_creation"); cc && cc.is_object()) {
        model::CacheCreation c;
        c.ephemeral_5m_input_tokens = RZ_TRY(required_i64(cc.find("ephemeral_5m_input_tokens"), "ephemeral_5m_input_tokens"));
        c.ephemeral_1h_input_tokens = RZ_TRY(required_i64(cc.find("ephemeral_1h_input_tokens"), "ephemeral_1h_input_tokens"));
        u.cache_creation = c;
    }
    if (N st = usage.find("server_tool_use"); st && st.is_object()) {
        model::ServerToolUse s;
        s.web_search_requests = RZ_TRY(required_i64(st.find("web_search_requests"), "web_search_requests"));
        s.web_fetch_requests = RZ_TRY(required_i64(st.find("web_fetch_requests"), "web_fetch_requests"));
        u.server_tool_use = s;
    }
    u.input_tokens = RZ_TRY(required_i64(usage.find("input_tokens"), "input_tokens"));
    u.output_tokens = RZ_TRY(required_i64(usage.find("output_tokens"), "output_tokens"));
    u.cache_read_input_tokens = RZ_TRY(required_i64(usage.find("cache_read_input_tokens"), "cache_read_input_tokens"));
    u.cache_creation_input_tokens =
        RZ_TRY(required_i64(usage.find("cache_creation_input_tokens"), "cache_creation_input_tokens"));
    u.service_tier = optional_str(usage.find("service_tier"));
    u.inference_geo = optional_str(usage.find("inference_geo"));
    return u;
}

Result<model::Usage> read_usage(const Value& usage) { return read_usage_node(TreeNode(&usage)); }

template <class N>
Result<std::optional<model::Usage>> read_message_usage(N message) {
    N usage = message.find("usage");
    if (!usage || !usage.truth()) return std::optional<model::Usage>();
    return std::optional<model::Usage>(RZ_TRY(read_usage_node(usage)));
}

template <class N>
std::optional<model::Attribution> read_attribution(const LineFields<N>& line) {
    model::Attribution a;
    a.plugin = optional_str(line[K::attributionPlugin]);
    a.skill = optional_str(line[K::attributionSkill]);
    a.mcp_server = optional_str(line[K::attributionMcpServer]);
    a.mcp_tool = optional_str(line[K::attributionMcpTool]);
    if (!a.plugin && !a.skill && !a.mcp_server && !a.mcp_tool) return std::nullopt;
    return a;
}

template <class N>
std::optional<model::ApiError> read_api_error(const LineFields<N>& line) {
    if (!flag(line[K::isApiErrorMessage])) return std::nullopt;
    model::ApiError e;
    e.error = optional_str(line[K::error]);
    e.status = optional_i64(line[K::apiErrorStatus]);
    e.details = optional_str(line[K::errorDetails]);
    return e;
}

#define RZ_INSTANTIATE(N)                                                                          \
    template support::Status<> read_line_envelope(const LineFields<N>&, model::EntryMeta&);           \
    template Result<model::Usage> read_usage_node(N);                                            \
    template Result<std::optional<model::Usage>> read_message_usage(N);                     \
    template std::optional<model::Attribution> read_attribution(const LineFields<N>&);   \
    template std::optional<model::ApiError> read_api_error(const LineFields<N>&);
RZ_INSTANTIATE(TreeNode)
RZ_INSTANTIATE(DomNode)
#undef RZ_INSTANTIATE

}  // namespace rz::core::parse
