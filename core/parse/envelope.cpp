// The envelope, usage, attribution and API-error readers of raw transcript lines.
#include <array>
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;
using K = LineKey;

// Turns the members of one transcript line into model records, through function templates over a
// node type, so a built tree and a line read in place share one body. The envelope, attribution
// and API-error readers take members already bound in LineFields, while the usage readers take the
// usage node itself and bind its members in one helper. Envelope and usage reads return at the
// first required member that fails, so their output may be partly filled and counts only when the
// status is ok. Attribution and API errors are optional and give nullopt instead of an error.
template <class N>
support::Status<> read_line_envelope(const LineFields<N>& line, model::EntryMeta& meta) {
    meta.uuid.assign(RZ_TRY(required_str(line[K::uuid], "uuid")));
    set_optional_id(meta.parent_uuid, line[K::parentUuid]);
    meta.session_id.assign(RZ_TRY(required_str(line[K::sessionId], "sessionId")));
    std::string_view stamp = RZ_TRY(required_str(line[K::timestamp], "timestamp"));
    meta.timestamp = RZ_TRY(support::read_timestamp(stamp));
    // The texts copied in this function are the ones estimate_envelope_bytes in footprint.cpp adds
    // up, uuid through slug. A further text copied here must be added to that sum, or the estimate
    // stops being an upper bound.
    set_optional_str(meta.cwd, line[K::cwd]);
    set_optional_str(meta.git_branch, line[K::gitBranch]);
    set_optional_id(meta.version, line[K::version]);
    meta.is_sidechain = flag(line[K::isSidechain]);
    meta.is_meta = flag(line[K::isMeta]);
    set_optional_str(meta.entrypoint, line[K::entrypoint]);
    meta.is_compact_summary = flag(line[K::isCompactSummary]);
    meta.is_visible_in_transcript_only = flag(line[K::isVisibleInTranscriptOnly]);
    set_optional_str(meta.user_type, line[K::userType]);
    set_optional_str(meta.slug, line[K::slug]);
    return support::ok_status();
}

namespace {

template <class N>
support::Status<> read_usage_into(N usage, model::Usage& u) {
    // Members are fetched below by their position in this list, so m[2] is input_tokens and m[6]
    // is service_tier. Reordering or inserting a key means renumbering those indexes and the size
    // 8.
    static constexpr std::array<std::string_view, 8> kUsageKeys{
        "cache_creation", "server_tool_use",         "input_tokens", "output_tokens", "cache_read_input_tokens",
        "cache_creation_input_tokens", "service_tier", "inference_geo"};
    static constexpr std::array<std::string_view, 2> kCacheCreationKeys{"ephemeral_5m_input_tokens",
                                                                        "ephemeral_1h_input_tokens"};
    static constexpr std::array<std::string_view, 2> kServerToolUseKeys{"web_search_requests", "web_fetch_requests"};
    const ObjectMembers<N, 8> m(usage, kUsageKeys);
    // A cache_creation that is missing or not an object is skipped without error, but once it is
    // an object both of its counts are required.
    if (N cc = m[0]; cc && cc.is_object()) {
        const ObjectMembers<N, 2> counts(cc, kCacheCreationKeys);
        // Filled as a local and stored only after both counts are read, so a failure never leaves
        // a half-read breakdown in u.
        model::CacheCreation c;
        c.ephemeral_5m_input_tokens = RZ_TRY(required_i64(counts[0], kCacheCreationKeys[0]));
        c.ephemeral_1h_input_tokens = RZ_TRY(required_i64(counts[1], kCacheCreationKeys[1]));
        u.cache_creation = c;
    }
    if (N st = m[1]; st && st.is_object()) {
        const ObjectMembers<N, 2> counts(st, kServerToolUseKeys);
        model::ServerToolUse s;
        s.web_search_requests = RZ_TRY(required_i64(counts[0], kServerToolUseKeys[0]));
        s.web_fetch_requests = RZ_TRY(required_i64(counts[1], kServerToolUseKeys[1]));
        u.server_tool_use = s;
    }
    u.input_tokens = RZ_TRY(required_i64(m[2], "input_tokens"));
    u.output_tokens = RZ_TRY(required_i64(m[3], "output_tokens"));
    u.cache_read_input_tokens = RZ_TRY(required_i64(m[4], "cache_read_input_tokens"));
    u.cache_creation_input_tokens = RZ_TRY(required_i64(m[5], "cache_creation_input_tokens"));
    set_optional_str(u.service_tier, m[6]);
    set_optional_str(u.inference_geo, m[7]);
    return support::ok_status();
}

}  // namespace

template <class N>
Result<model::Usage> read_usage_node(N usage) {
    model::Usage u;
    RZ_TRY(read_usage_into(usage, u));
    return u;
}

Result<model::Usage> read_usage(const Value& usage) { return read_usage_node(TreeNode(&usage)); }

template <class N>
support::Status<> read_usage_member(N usage, std::optional<model::Usage>& out) {
    // An absent or falsy usage, such as null, is a success with no record, and the reset drops
    // whatever out held before.
    if (!usage || !usage.truth()) {
        out.reset();
        return support::ok_status();
    }
    // The record is built in place inside out, so after a failed read out still holds a partly
    // filled Usage.
    return read_usage_into(usage, out.emplace());
}

template <class N>
std::optional<model::Attribution> read_attribution(const LineFields<N>& line) {
    const N plugin = line[K::attributionPlugin];
    const N skill = line[K::attributionSkill];
    const N mcp_server = line[K::attributionMcpServer];
    const N mcp_tool = line[K::attributionMcpTool];
    // Most lines have none of them: settled before a record is made.
    const auto text = [](N v) { return v && v.is_string(); };
    // The test is on type alone: one string among the four is enough, even an empty one, while a
    // line whose four members are numbers or null gives nullopt.
    if (!text(plugin) && !text(skill) && !text(mcp_server) && !text(mcp_tool)) return std::nullopt;
    model::Attribution a;
    set_optional_str(a.plugin, plugin);
    set_optional_str(a.skill, skill);
    set_optional_str(a.mcp_server, mcp_server);
    set_optional_str(a.mcp_tool, mcp_tool);
    return a;
}

template <class N>
std::optional<model::ApiError> read_api_error(const LineFields<N>& line) {
    // The flag decides alone: error texts on a line without it are ignored, and a flagged line
    // gives a record even when all three members are missing. The footprint estimate charges the
    // two texts under the same flag.
    if (!flag(line[K::isApiErrorMessage])) return std::nullopt;
    model::ApiError e;
    e.error = optional_str(line[K::error]);
    e.status = optional_i64(line[K::apiErrorStatus]);
    e.details = optional_str(line[K::errorDetails]);
    return e;
}

// The template bodies live in this source file, so other sources can link only against the node
// types instantiated here. A new node type needs its own RZ_INSTANTIATE line, and a new public
// reader template needs a row in the macro.
#define RZ_INSTANTIATE(N)                                                                          \
    template support::Status<> read_line_envelope(const LineFields<N>&, model::EntryMeta&);           \
    template Result<model::Usage> read_usage_node(N);                                            \
    template support::Status<> read_usage_member(N, std::optional<model::Usage>&);          \
    template std::optional<model::Attribution> read_attribution(const LineFields<N>&);   \
    template std::optional<model::ApiError> read_api_error(const LineFields<N>&);
RZ_INSTANTIATE(TreeNode)
RZ_INSTANTIATE(DomNode)
#undef RZ_INSTANTIATE

}  // namespace rz::core::parse
