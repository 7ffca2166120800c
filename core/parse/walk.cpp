// The walk of a user or assistant line: the reader's checks, member by member, with every
// text it would copy measured where the tokeniser left it instead.
#include "core/parse/walk.hpp"

#include <algorithm>
#include <array>

#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/parse/line_reader.hpp"
#include "core/parse/result_content.hpp"
#include "core/support/accounting.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::parse {

namespace {

using value::DomNode;
using K = LineKey;
using N = DomNode;
using Kind = WalkedBlock::Kind;

// Sizes that leave the sums below far from saturating, so that the entry's size is the sum
// of its parts as record_accounted_bytes takes them.
constexpr std::uint64_t kMeasuredBound = std::uint64_t{1} << 56;

struct Walk {
    EntryWalk& out;
    std::uint64_t bytes = 0;
    bool fits = true;

    void add(std::uint64_t n) {
        if (n >= kMeasuredBound || bytes >= kMeasuredBound) fits = false;
        else bytes += n;
    }
    void add(support::ByteEstimate e) {
        if (!e.fits) fits = false;
        else add(e.bytes);
    }
    // The texts the reader keeps, by the member rules of value/node.hpp: optional_str keeps
    // any text, optional_id a text that is not empty.
    void str(N v) {
        if (v && v.is_string()) add(v.as_string().size());
    }
    void id(N v) { str(v); }  // an empty one adds nothing either
    void opt(const model::OptText& t) {
        if (t) add(t->size());
    }
    WalkedBlock& block(Kind kind, std::string_view text = {}) {
        WalkedBlock& b = out.blocks.emplace_back();
        b.kind = kind;
        b.text = text;
        b.len = text.size();
        add(b.len);
        return b;
    }
    // A block read whole: its texts and values as content_block_bytes counts them.
    bool whole(Result<model::ContentBlock> read) {
        if (!read.ok()) return false;
        const BlockBytes b = content_block_bytes(*read);
        add(b.bytes);
        add(b.json_bytes);
        WalkedBlock& w = block(std::holds_alternative<model::ToolUseBlock>(*read) ? Kind::tool_use : Kind::other);
        w.whole = out.whole.size();
        out.whole.push_back(std::move(read).value());
        return true;
    }
};

template <std::size_t M>
using Members = ObjectMembers<N, M>;

// The content of a tool result as the reader flattens it, left where the tokens hold it: a
// text, or the texts of the text items of a list, which the reader joins; `opening`, as
// much of the joined text as the denial rule looks at. Nothing for the shapes the reader
// refuses.
struct ResultContent {
    std::string_view one;  // the text, when there is at most one
    std::size_t items = 0;
    std::uint64_t len = 0;
    std::array<char, agent_texts::kDenialPrefix.size()> room;
    std::size_t opened = 0;
    std::string_view opening() const { return items <= 1 ? one : std::string_view(room.data(), opened); }
};
std::optional<ResultContent> result_content(N content) {
    ResultContent r;
    if (!for_each_result_text(content, [&](std::string_view t) {
            r.one = t;
            ++r.items;
            r.len += t.size();
            const std::size_t take = std::min(t.size(), r.room.size() - r.opened);
            std::copy_n(t.data(), take, r.room.data() + r.opened);
            r.opened += take;
        }))
        return std::nullopt;
    return r;
}

// read_line_envelope's members, measured; false where it fails or the date rule drops the
// entry.
bool walk_envelope(const LineFields<N>& line, Walk& w) {
    N uuid = line[K::uuid], session = line[K::sessionId], stamp = line[K::timestamp];
    if (!uuid || !uuid.is_string() || !session || !session.is_string() || !stamp || !stamp.is_string()) return false;
    // The reader's timestamp rule, without its error texts: strict, no leap second. A year
    // written as 0002 or later is year 1 or later at any offset below a day, so only the
    // years 0000 and 0001 take the date of the text's own offset.
    const std::string_view text = stamp.as_string();
    const auto at = support::parse_rfc3339_strict(text);
    if (!at.ok() || at->is_leap_second()) return false;
    if (text.starts_with("000") && !passes_year_rule(*at)) return false;
    w.add(uuid.as_string().size());
    w.add(session.as_string().size());
    w.id(line[K::parentUuid]);
    w.str(line[K::cwd]);
    w.str(line[K::gitBranch]);
    w.id(line[K::version]);
    w.str(line[K::entrypoint]);
    w.str(line[K::userType]);
    w.str(line[K::slug]);
    return true;
}

// read_user_fields' members, measured.
bool walk_user_fields(const LineFields<N>& line, Walk& w) {
    if (!walk_envelope(line, w)) return false;
    w.str(line[K::promptId]);
    w.str(line[K::promptSource]);
    w.str(line[K::queuePriority]);
    if (N ids = line[K::imagePasteIds]; ids && ids.is_array()) {
        std::uint64_t n = 0;
        for (N v : ids.elements()) n += v.exact_i64() ? 1 : 0;
        w.add(support::list_bytes(n, support::kImagePasteIdSlotBytes));
    }
    w.id(line[K::sourceToolUseID]);
    w.id(line[K::sourceToolAssistantUUID]);
    if (N mcp = line[K::mcpMeta]) {
        // Kept whole, and counted as the value kept (repeated keys collapsed): rare enough
        // to be kept here too.
        value::RawValueTally tally;
        w.add(value::estimate_value_bytes(mcp.keep(tally)));
    }
    w.str(line[K::permissionMode]);
    w.str(line[K::interruptedMessageId]);
    return true;
}

bool walk_user(const LineFields<N>& line, Walk& w) {
    w.out.kind = kWalkedUser;
    N tool_use_result = line[K::toolUseResult];
    N denial_node = line[K::toolDenialKind];
    std::optional<std::string_view> denial;
    if (denial_node && denial_node.is_string() && !denial_node.as_string().empty()) denial = denial_node.as_string();
    N message = line[K::message];
    if (!message) return false;
    N content = message.find("content");
    if (!content) return false;
    static constexpr std::array<std::string_view, 5> kElementKeys{"type", "text", "content", "tool_use_id", "is_error"};
    if (content.is_string()) {
        w.out.plain_content = true;
        w.out.plain = content.as_string();
        w.add(w.out.plain.size());
    } else if (content.is_array()) {
        // Every element is met before the list's slots are counted: the reader keeps
        // text and tool_result elements only.
        for (N element : content.elements()) {
            const Members<5> m(element, kElementKeys);
            N type = m[0];
            if (!type || !type.is_string()) continue;
            const std::string_view t = type.as_string();
            if (t == "text") {
                N text = m[1];
                if (!text || !text.is_string()) continue;
                w.block(Kind::text, text.as_string());
            } else if (t == "tool_result") {
                N c = m[2];
                if (!c) return false;
                const auto flat = result_content(c);
                if (!flat) return false;
                N id = m[3];
                if (!id || !id.is_string()) return false;
                WalkedBlock& b = w.block(Kind::tool_result, flat->items > 1 ? std::string_view() : flat->one);
                if (flat->items > 1) {
                    b.len = flat->len;
                    b.node = c;
                    w.add(b.len);
                }
                b.id = id.as_string();
                w.add(b.id.size());
                if (const auto kind = result_denial_kind_view(denial, flag(m[4]), flat->opening())) {
                    b.denial_len = kind->size();
                    w.add(b.denial_len);
                }
                // The reader keeps a copy of the line's toolUseResult in every result.
                if (tool_use_result) w.add(value::estimate_value_bytes(tool_use_result));
            }
        }
        w.add(support::list_bytes(w.out.blocks.size(), support::kContentBlockSlotBytes));
    } else {
        return false;
    }
    return walk_user_fields(line, w);
}

// read_usage_member's checks, with the texts it keeps measured.
bool walk_usage(N usage, Walk& w) {
    if (!usage || !usage.truth()) return true;
    static constexpr std::array<std::string_view, 8> kUsageKeys{
        "input_tokens",    "output_tokens",   "cache_read_input_tokens", "cache_creation_input_tokens",
        "cache_creation", "server_tool_use", "service_tier",            "inference_geo"};
    const Members<8> u(usage, kUsageKeys);
    const auto count = [](N v) { return v && v.exact_i64().has_value(); };
    const auto counts = [&](N object, std::string_view a, std::string_view b) {
        return !object || !object.is_object() || (count(object.find(a)) && count(object.find(b)));
    };
    if (!counts(u[4], "ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens")) return false;
    if (!counts(u[5], "web_search_requests", "web_fetch_requests")) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!count(u[i])) return false;
    w.str(u[6]);
    w.str(u[7]);
    return true;
}

// read_assistant_fields' members, measured.
bool walk_assistant_fields(const LineFields<N>& line, const MessageMembers<N>& message, Walk& w) {
    if (!walk_envelope(line, w)) return false;
    N model = message[0];
    if (!model || !model.is_string()) return false;
    w.add(model.as_string().size());
    w.str(message[2]);
    // Attribution and API errors hold short texts or none: read as the reader reads them.
    if (!walk_usage(message[3], w)) return false;
    w.str(line[K::requestId]);
    w.str(line[K::forkedFrom]);
    if (const auto a = read_attribution(line)) {
        w.opt(a->plugin);
        w.opt(a->skill);
        w.opt(a->mcp_server);
        w.opt(a->mcp_tool);
    }
    if (const auto e = read_api_error(line)) {
        w.opt(e->error);
        w.opt(e->details);
    }
    return true;
}

// A tool use read from its tokens, measured as content_block_bytes measures the block the
// reader builds; false, with nothing added, where the reader is left to read it whole: a
// member it refuses, an input whose repeated keys it collapses (a tree of its own) or with
// AskUserQuestion rounds (read from the kept input).
bool walk_tool_use(N element, Walk& w) {
    static constexpr std::array<std::string_view, 3> kToolUseKeys{"id", "name", "input"};
    const Members<3> m(element, kToolUseKeys);
    N id = m[0], name = m[1], input = m[2];
    if (!id || !id.is_string() || !name || !name.is_string() || !input) return false;
    if (input.find("questions")) return false;
    // One walk of the input answers both the repeated keys and its estimate.
    const value::KeptValuePrice price = value::kept_value_price(input);
    if (price.repeats_key) return false;
    WalkedBlock& b = w.block(Kind::tool_use);
    b.id = id.as_string();
    b.name = name.as_string();
    b.node = input;
    w.add(b.id.size());
    w.add(b.name.size());
    w.str(input.find("subagent_type"));
    w.str(input.find("file_path"));
    // Without repeated keys the kept input is the tree the tokens hold, member for member.
    w.add(price.value_bytes);
    return true;
}

bool walk_assistant(const LineFields<N>& line, Walk& w) {
    w.out.kind = kWalkedAssistant;
    N node = line[K::message];
    if (!node) return false;
    const MessageMembers<N> message(node, kMessageKeys);
    N content = message[1];
    if (!content || !content.is_array()) return false;
    value::RawValueTally tally;
    for (N element : content.elements()) {
        N type = element.find("type");
        if (!type || !type.is_string()) return false;
        const std::string_view t = type.as_string();
        if (t == "text" || t == "thinking") {
            N text = element.find(t);
            if (!text || !text.is_string()) return false;
            w.block(t == "text" ? Kind::text : Kind::thinking, text.as_string());
        } else if (t == "tool_use" && walk_tool_use(element, w)) {
            continue;
        } else if (!w.whole(read_line_content_block(element, tally))) {
            return false;
        }
    }
    w.add(support::list_bytes(w.out.blocks.size(), support::kContentBlockSlotBytes));
    // A tool use read whole has its id and name in its block, kept where the list no longer
    // moves.
    for (WalkedBlock& b : w.out.blocks)
        if (b.kind == Kind::tool_use && !b.node) {
            const auto& use = std::get<model::ToolUseBlock>(w.out.whole[b.whole]);
            b.id = use.id;
            b.name = use.name;
        }
    return walk_assistant_fields(line, message, w);
}

}  // namespace

bool walk_entry_line(const value::DomNode& node, EntryWalk& out) {
    out.plain_content = false;
    out.plain = {};
    out.blocks.clear();
    out.whole.clear();
    out.footprint = 0;
    if (!node.is_object()) return false;
    const LineFields<N> line(node);
    N type = line[K::type];
    if (!type || !type.is_string()) return false;
    Walk w{out};
    const std::string_view t = type.as_string();
    if (t == "user") {
        if (!walk_user(line, w)) return false;
    } else if (t == "assistant") {
        if (!walk_assistant(line, w)) return false;
    } else {
        return false;
    }
    if (!w.fits) return false;
    out.footprint = w.bytes;
    return true;
}

}  // namespace rz::core::parse
