// Projection records of events for the index, pattern sets compiled under their budget,
// and matching of events, records and texts, with literal prefilters before the regexes.
#include "core/scan/engine/grep.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/model/entry_text.hpp"
#include "core/model/parsed_json.hpp"
#include "core/parse/footprint.hpp"
#include "core/parse/result_content.hpp"
#include "core/parse/walk.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/scan/index/writer.hpp"
#include "core/snapshot/records/haystack_size.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/utf8.hpp"
#include "core/value/node.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

constexpr std::string_view kKindNames[6] = {"user", "assistant", "system", "mode", "other", "attachment"};

bool selected_tag(ItemTag tag, render::HaystackParts parts) {
    switch (tag) {
        case ItemTag::text: return parts.text;
        case ItemTag::thinking: return parts.thinking;
        case ItemTag::tool: return parts.tools;
    }
    return false;
}

bool selected(const ProjectedItem& item, render::HaystackParts parts) {
    return !item.text.empty() && selected_tag(item.tag, parts);
}

bool is_tool_block(const model::ContentBlock& b) {
    return std::holds_alternative<model::ToolUseBlock>(b) || std::holds_alternative<model::ToolResultBlock>(b);
}

// Adds one part to a running haystack length: the newline first when a part is already in.
Result<Unit> add_part(std::uint64_t& total, bool& any, std::uint64_t len, std::uint64_t budget) {
    if (len == 0) return Unit{};
    if (any) RZ_TRY(snapshot_records::charge_projection_budget(total, 1, budget));
    RZ_TRY(snapshot_records::charge_projection_budget(total, len, budget));
    any = true;
    return Unit{};
}

}  // namespace

std::string_view event_kind_name(std::uint8_t kind) noexcept { return kind < 6 ? kKindNames[kind] : ""; }

namespace {

void patch_u32(std::string& out, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 4; ++i, v >>= 8) out[at + i] = static_cast<char>(v & 0xff);
}

// Writes the record's parts straight into its encoding: the size of each length-prefixed
// part is written once the part is, so that no text is copied into a record first.
class RecordWriter {
public:
    RecordWriter(std::string& out, std::vector<TextSpan>& texts) : out_(out), texts_(texts) {}

    void open(std::uint8_t kind, std::size_t room) {
        start_ = out_.size();
        out_.reserve(start_ + 4 + room);
        scan_index::put_u32(out_, 0);
        out_ += static_cast<char>(kind);
    }
    void count(std::size_t n) { scan_index::put_u32(out_, static_cast<std::uint32_t>(n)); }
    void strings(std::span<const std::string_view> list) { scan_index::write_length_prefixed_strings(out_, list); }
    // An item whose text `write` appends to the string it is given.
    template <class Write>
    void item(ItemTag tag, Write&& write) {
        out_ += static_cast<char>(tag);
        const std::size_t at = out_.size();
        scan_index::put_u32(out_, 0);
        write(out_);
        const std::size_t len = out_.size() - at - 4;
        patch_u32(out_, at, len);
        texts_.push_back({at + 4, len});
    }
    void close() { patch_u32(out_, start_, out_.size() - start_ - 4); }

private:
    std::string& out_;
    std::vector<TextSpan>& texts_;
    std::size_t start_ = 0;
};

}  // namespace

void encode_search_event(const model::TranscriptEvent& event, std::string& out, std::vector<TextSpan>& texts) {
    RecordWriter w(out, texts);
    const auto kind = static_cast<std::uint8_t>(event.index());
    const auto* user = std::get_if<model::UserEntry>(&event);
    const bool blocks_kind = std::holds_alternative<model::AssistantEntry>(event) ||
                             (user != nullptr && std::holds_alternative<std::vector<model::ContentBlock>>(user->content));
    constexpr std::size_t kFixed = 1 + 4 + 4 + 4;
    if (!blocks_kind) {
        const std::string* plain = user != nullptr ? &std::get<std::string>(user->content) : nullptr;
        const std::string rendered = plain != nullptr ? std::string() : render::event_haystack(event, {true, false, false});
        const std::string_view text = plain != nullptr ? std::string_view(*plain) : std::string_view(rendered);
        w.open(kind, kFixed + 1 + 4 + text.size());
        w.strings({});
        w.strings({});
        w.count(1);
        w.item(ItemTag::text, [&](std::string& o) { o += text; });
        w.close();
        return;
    }
    const auto blocks = event_content_blocks(event);
    // Sized first, so that a record of many MB is written once into room made once.
    std::size_t room = kFixed + 1 + 4;
    std::size_t items = 1;
    bool first_text = true;
    for (const auto& b : blocks) {
        if (const auto* t = std::get_if<model::TextBlock>(&b)) {
            room += t->text.size() + (first_text ? 0 : 1);
            first_text = false;
        } else if (const auto* k = std::get_if<model::ThinkingBlock>(&b)) {
            room += 1 + 4 + k->thinking.size();
            ++items;
        } else if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
            room += 4 + u->name.size() + 1 + 4;
            if (auto n = snapshot_records::tool_haystack_size(b, support::kU64Max); n.ok()) room += static_cast<std::size_t>(*n);
            ++items;
        } else if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) {
            room += 4 + r->tool_use_id.size() + 1 + 4 + r->content.size();
            ++items;
        }
    }
    w.open(kind, room);
    // Reused from record to record, so that listing the names and ids allocates nothing.
    thread_local std::vector<std::string_view> strings;
    strings.clear();
    for (const auto& b : blocks)
        if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) strings.push_back(u->name);
    w.strings(strings);
    strings.clear();
    for (const auto& b : blocks)
        if (const auto* t = std::get_if<model::ToolResultBlock>(&b)) strings.push_back(t->tool_use_id);
    w.strings(strings);
    w.count(items);
    w.item(ItemTag::text, [&](std::string& o) { model::append_blocks_text(blocks, o); });
    for (const auto& b : blocks)
        if (const auto* t = std::get_if<model::ThinkingBlock>(&b))
            w.item(ItemTag::thinking, [&](std::string& o) { o += t->thinking; });
    for (const auto& b : blocks) {
        if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
            // The tool's haystack: its name, a space and its input as JSON.
            w.item(ItemTag::tool, [&](std::string& o) {
                o += u->name;
                o += ' ';
                model::write_parsed_json(u->input, o);
            });
        } else if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) {
            w.item(ItemTag::tool, [&](std::string& o) { o += r->content; });
        }
    }
    w.close();
}

namespace {

// The text of a tool result's content as its block holds it: a text as it stands, or the
// texts of a list's {"type":"text"} elements run together; none for another shape (the
// entry reader refuses the line).
template <class N>
bool result_content_text(N content, std::string* out, std::size_t& size) {
    return parse::for_each_result_text(content, [&](std::string_view t) {
        size += t.size();
        if (out != nullptr) *out += t;
    });
}

template <class N>
std::optional<std::string_view> string_member(N object, std::string_view key) {
    N v = object.find(key);
    if (!v || !v.is_string()) return std::nullopt;
    return v.as_string();
}

// The blocks of a user entry's list that its record holds, as the entry reader keeps them:
// text elements with a text, and tool results; any other element is dropped.
template <class N>
bool user_blocks(N content, std::vector<N>& texts, std::vector<N>& results) {
    for (N element : content.elements()) {
        const auto type = string_member(element, "type");
        if (!type) continue;
        if (*type == "text") {
            if (string_member(element, "text")) texts.push_back(element);
        } else if (*type == "tool_result") {
            N c = element.find("content");
            std::size_t size = 0;
            if (!c || !result_content_text(c, nullptr, size) || !string_member(element, "tool_use_id")) return false;
            results.push_back(element);
        }
    }
    return true;
}

}  // namespace

template <class N>
bool encode_search_json(N line, std::string& out, std::vector<TextSpan>& texts) {
    if (!line || !line.is_object()) return false;
    const auto type = string_member(line, "type");
    if (!type || (*type != "user" && *type != "assistant")) return false;
    N message = line.find("message");
    if (!message) return false;
    N content = message.find("content");
    if (!content) return false;
    const bool user = *type == "user";
    constexpr std::size_t kFixed = 1 + 4 + 4 + 4;
    RecordWriter w(out, texts);
    if (user && content.is_string()) {
        const std::string_view text = content.as_string();
        w.open(0, kFixed + 1 + 4 + text.size());
        w.strings({});
        w.strings({});
        w.count(1);
        w.item(ItemTag::text, [&](std::string& o) { o += text; });
        w.close();
        return true;
    }
    if (!content.is_array()) return false;
    // Reused from record to record, so that listing the blocks allocates nothing.
    thread_local std::vector<N> text_blocks, thinking_blocks, tool_blocks;
    thread_local std::vector<std::string_view> strings;
    text_blocks.clear();
    thinking_blocks.clear();
    tool_blocks.clear();
    strings.clear();
    std::size_t room = kFixed + 1 + 4;
    if (user) {
        if (!user_blocks(content, text_blocks, tool_blocks)) return false;
        for (N r : tool_blocks) {
            std::size_t size = 0;
            result_content_text(r.find("content"), nullptr, size);
            room += 4 + r.find("tool_use_id").as_string().size() + 1 + 4 + size;
        }
    } else {
        // Every element is a block of the entry; those of no kind the record holds add nothing.
        for (N element : content.elements()) {
            const auto t = string_member(element, "type");
            if (!t) return false;
            if (*t == "text") {
                if (!string_member(element, "text")) return false;
                text_blocks.push_back(element);
            } else if (*t == "thinking") {
                if (!string_member(element, "thinking")) return false;
                thinking_blocks.push_back(element);
            } else if (*t == "tool_use") {
                if (!string_member(element, "id") || !string_member(element, "name") || !element.find("input"))
                    return false;
                tool_blocks.push_back(element);
            }
        }
        for (N k : thinking_blocks) room += 1 + 4 + k.find("thinking").as_string().size();
        for (N u : tool_blocks) room += 4 + 2 * u.find("name").as_string().size() + 2 + 8;
    }
    for (N t : text_blocks) room += t.find("text").as_string().size() + 1;
    const std::size_t items = 1 + thinking_blocks.size() + tool_blocks.size();
    w.open(user ? 0 : 1, room);
    if (!user)
        for (N u : tool_blocks) strings.push_back(u.find("name").as_string());
    w.strings(strings);
    strings.clear();
    if (user)
        for (N r : tool_blocks) strings.push_back(r.find("tool_use_id").as_string());
    w.strings(strings);
    w.count(items);
    w.item(ItemTag::text, [&](std::string& o) {
        bool first = true;
        for (N t : text_blocks) {
            if (!first) o += ' ';
            o += t.find("text").as_string();
            first = false;
        }
    });
    for (N k : thinking_blocks) w.item(ItemTag::thinking, [&](std::string& o) { o += k.find("thinking").as_string(); });
    for (N b : tool_blocks) {
        if (user) {
            w.item(ItemTag::tool, [&](std::string& o) {
                std::size_t size = 0;
                result_content_text(b.find("content"), &o, size);
            });
        } else {
            // The tool's haystack: its name, a space and its input as JSON, written from the
            // input's tree as the block keeps it.
            value::RawValueTally tally;
            const value::Value input = b.find("input").keep(tally);
            w.item(ItemTag::tool, [&](std::string& o) {
                o += b.find("name").as_string();
                o += ' ';
                model::write_parsed_json(input, o);
            });
        }
    }
    w.close();
    return true;
}

template bool encode_search_json(value::TreeNode, std::string&, std::vector<TextSpan>&);
template bool encode_search_json(value::DomNode, std::string&, std::vector<TextSpan>&);

std::optional<std::vector<ProjectedRecord>> decode_projected_records(std::string_view bytes) {
    std::vector<ProjectedRecord> out;
    scan_index::ByteCursor c{bytes};
    while (c.remaining() > 0) {
        const auto d = c.u32();
        if (!d || *d == 0) return std::nullopt;
        const auto body = c.take(*d);
        if (!body) return std::nullopt;
        scan_index::ByteCursor r{*body};
        ProjectedRecord rec;
        const auto kind = r.u8();
        if (!kind || *kind > 5) return std::nullopt;
        rec.kind = *kind;
        auto names = scan_index::read_length_prefixed_strings(r);
        if (!names) return std::nullopt;
        auto ids = scan_index::read_length_prefixed_strings(r);
        if (!ids) return std::nullopt;
        rec.tool_use_names = std::move(*names);
        rec.result_ids = std::move(*ids);
        const auto count = r.u32();
        if (!count) return std::nullopt;
        for (std::uint32_t i = 0; i < *count; ++i) {
            const auto tag = r.u8();
            if (!tag || *tag > 2) return std::nullopt;
            auto text = scan_index::read_length_prefixed_string(r);
            if (!text) return std::nullopt;
            rec.items.push_back({static_cast<ItemTag>(*tag), std::move(*text)});
        }
        if (r.remaining() != 0) return std::nullopt;
        out.push_back(std::move(rec));
    }
    return out;
}

std::string projected_haystack(const ProjectedRecord& r, render::HaystackParts parts) {
    std::string out;
    bool any = false;
    for (const auto& item : r.items) {
        if (!selected(item, parts)) continue;
        if (any) out += '\n';
        out += item.text;
        any = true;
    }
    return out;
}

Result<std::uint64_t> projected_haystack_length(const ProjectedRecord& r, render::HaystackParts parts,
                                                        std::uint64_t budget) {
    std::uint64_t total = 0;
    bool any = false;
    for (const auto& item : r.items)
        if (selected(item, parts)) RZ_TRY(add_part(total, any, item.text.size(), budget));
    return total;
}

std::string search_haystack(SearchEvent event, render::HaystackParts parts) {
    if (const auto* p = std::get_if<const ProjectedRecord*>(&event)) return projected_haystack(**p, parts);
    return render::event_haystack(*std::get<const model::TranscriptEvent*>(event), parts);
}

Result<std::uint64_t> search_haystack_length(SearchEvent event, render::HaystackParts parts,
                                                     std::uint64_t budget) {
    if (const auto* p = std::get_if<const ProjectedRecord*>(&event)) return projected_haystack_length(**p, parts, budget);
    const auto& e = *std::get<const model::TranscriptEvent*>(event);
    std::uint64_t total = 0;
    bool any = false;
    const auto* user = std::get_if<model::UserEntry>(&e);
    if (user != nullptr || std::holds_alternative<model::AssistantEntry>(e)) {
        if (parts.text) {
            // The length of the entry's text without the text: its plain content, or its
            // text blocks joined with one space (model::blocks_text).
            const auto* plain = user != nullptr ? std::get_if<model::Text>(&user->content) : nullptr;
            std::uint64_t len = plain != nullptr ? plain->size() : 0;
            if (plain == nullptr) {
                std::uint64_t texts = 0;
                for (const auto& b : event_content_blocks(e))
                    if (const auto* t = std::get_if<model::TextBlock>(&b)) {
                        len = saturating_add(len, t->text.size() + (texts == 0 ? 0 : 1));
                        ++texts;
                    }
            }
            RZ_TRY(add_part(total, any, len, budget));
        }
        const auto blocks = event_content_blocks(e);
        if (parts.thinking)
            for (const auto& b : blocks)
                if (const auto* t = std::get_if<model::ThinkingBlock>(&b))
                    RZ_TRY(add_part(total, any, t->thinking.size(), budget));
        if (parts.tools)
            for (const auto& b : blocks)
                if (is_tool_block(b)) {
                    auto n = snapshot_records::tool_haystack_size(b, saturating_sub(budget, total));
                    if (!n.ok()) return std::move(n).error();
                    RZ_TRY(add_part(total, any, *n, budget));
                }
        return total;
    }
    if (!parts.text) return std::uint64_t{0};
    RZ_TRY(add_part(total, any, render::event_haystack(e, {true, false, false}).size(), budget));
    return total;
}

Result<GrepQuery> compile_grep_patterns(std::vector<GrepPattern> patterns, GrepOptions options,
                                                ScanBudget& budget, const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    if (patterns.empty() || patterns.size() > 64)
        return Error::invalid_request("grep requires between 1 and 64 patterns");
    std::uint64_t pattern_bytes = 0;
    for (const auto& p : patterns) {
        if (p.text.size() > support::kU64Max - pattern_bytes) return Error::invalid_request("pattern byte count overflow");
        pattern_bytes += p.text.size();
    }
    if (pattern_bytes > 65'536) return Error::invalid_request("grep pattern bytes exceed 65536");
    std::unordered_set<std::uint64_t> ids;
    for (const auto& p : patterns)
        if (!ids.insert(p.id).second) return Error::invalid_request("grep pattern ids must be unique");
    // The registry of the caller context's generation, as the owner has it installed; a scan
    // without an owner has the thread's.
    toolcall::ToolRegistryHandle registry =
        budget.owner ? RZ_TRY(snapshot_service::check_registry_generation(*budget.owner, budget.context))
                     : toolcall::current_tool_registry();
    std::uint64_t filter_bytes = 0;
    for (const auto& k : options.kinds) filter_bytes = saturating_add(filter_bytes, k.size());
    if (options.tool) filter_bytes = saturating_add(filter_bytes, options.tool->size());
    const std::uint64_t query_bytes = saturating_add(pattern_bytes, filter_bytes);
    RZ_TRY(charge_scan_work(budget, query_bytes, 0, cancel));
    GrepQuery q;
    q.staging = RZ_TRY(reserve_staging_bytes(
        budget, saturating_add(saturating_mul(32, query_bytes), saturating_mul(256, patterns.size())), cancel));
    const std::uint64_t r = remaining_read_bytes(budget);
    const std::uint64_t c = std::min<std::uint64_t>(r / 4, 1'048'576);
    const std::uint64_t per = c / patterns.size();
    if (per < 1'024) return incomplete_error("insufficient regex compilation budget");
    RZ_TRY(grow_staging_reservation(budget, q.staging, c, cancel));
    for (auto& p : patterns) {
        RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
        support::RegexOptions ro;
        ro.ignore_case = options.ignore_case;
        ro.nest_limit = 64;
        ro.compiled_size_limit = static_cast<std::size_t>(per / 4);
        auto compiled = support::Regex::compile(p.text, ro);
        if (!compiled.ok()) {
            const auto& e = compiled.error();
            if (e.kind == support::RegexCompileError::Kind::size_limit)
                return incomplete_error(support::kRegexSizeLimitMessage);
            return Error::invalid_request(e.message);
        }
        std::optional<std::uint64_t> max;
        if (p.max && *p.max != 0) max = p.max;
        // Held within the query's staging above: no longer than the pattern's text.
        q.patterns.push_back(
            CompiledPattern{max, std::move(compiled).value(), p.id, pattern_piece_literals(p.text, options.ignore_case)});
    }
    if (options.tool) {
        const std::uint64_t fp = registry ? toolcall::hash_table_footprint(*registry)[0].second : toolcall::kRegistryRecordBytes;
        const std::uint64_t tool_bytes = saturating_add(fp, options.tool->size());
        RZ_TRY(
            grow_staging_reservation(budget, q.staging, saturating_add(saturating_mul(8, tool_bytes), 8'192), cancel));
        q.tool_names = registry ? toolcall::expand_tool_spec(*registry, *options.tool)
                                : toolcall::expand_tool_spec(*options.tool);
        std::uint64_t names = 0;
        for (const auto& n : *q.tool_names) names = saturating_add(names, n.size());
        RZ_TRY(charge_scan_work(budget, names, 0, cancel));
    }
    q.registry = std::move(registry);
    q.counts.assign(q.patterns.size(), 0);
    q.options = std::move(options);
    return q;
}

bool some_pattern_capped_full(const GrepQuery& q) noexcept {
    for (std::size_t i = 0; i < q.patterns.size() && i < q.counts.size(); ++i)
        if (q.patterns[i].max && q.counts[i] >= *q.patterns[i].max) return true;
    return false;
}

bool patterns_saturated(const GrepQuery& q) noexcept {
    const std::size_t n = std::min(q.patterns.size(), q.counts.size());
    for (std::size_t i = 0; i < n; ++i)
        if (!q.patterns[i].max || q.counts[i] < *q.patterns[i].max) return false;
    return true;
}

bool tool_passes_filter(const GrepQuery& q, std::string_view name) {
    if (!q.tool_names) return true;
    if (q.registry) return toolcall::tool_name_in_set(*q.registry, name, *q.tool_names);
    return toolcall::tool_name_in_set(name, *q.tool_names);
}

namespace {

// A pattern's bit in a set of them.
constexpr std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// Patterns run only where their bit of `possible` is set (all of them without a set).
Result<Unit> run_patterns(const GrepQuery& q, std::string_view haystack, std::span<std::uint8_t> flags,
                                  const std::uint64_t* possible, std::uint64_t deadline,
                                  const CancellationToken& cancel) {
    for (std::size_t i = 0; i < q.patterns.size(); ++i) {
        if (flags[i] != 0) continue;
        const auto& p = q.patterns[i];
        if (p.max && q.counts[i] >= *p.max) continue;
        if (possible != nullptr && (*possible & bit(i)) == 0) continue;
        // Looked at before each expression run: a pattern passed over takes no time.
        RZ_TRY(status::check_request_live(cancel, deadline));
        auto m = p.regex.is_match(haystack);
        if (!m.ok()) return incomplete_error(m.error().message);
        if (*m) flags[i] = 1;
    }
    return Unit{};
}

bool holds_any(std::string_view piece, const std::vector<std::string>& literals) {
    for (const auto& l : literals)
        if (contains_bytes(piece, l)) return true;
    return false;
}

// Calls `fn` on every piece the haystack of the event joins (with spaces and line feeds
// only) under the where flags, until it returns true; false when the event's haystack is
// not made that way (its kind adds words and signs of its own).
template <class Fn>
bool for_each_piece(SearchEvent event, render::HaystackParts parts, Fn&& fn) {
    if (const auto* rec = std::get_if<const ProjectedRecord*>(&event)) {
        if ((*rec)->kind > 1) return false;
        for (const auto& item : (*rec)->items)
            if (selected(item, parts) && fn(std::string_view(item.text))) return true;
        return true;
    }
    const model::TranscriptEvent& ev = *std::get<const model::TranscriptEvent*>(event);
    std::span<const model::ContentBlock> blocks;
    if (const auto* u = std::get_if<model::UserEntry>(&ev)) {
        if (const auto* plain = std::get_if<model::Text>(&u->content)) {
            if (parts.text) fn(std::string_view(*plain));
            return true;
        }
        blocks = std::get<std::vector<model::ContentBlock>>(u->content);
    } else if (const auto* a = std::get_if<model::AssistantEntry>(&ev)) {
        blocks = a->blocks;
    } else {
        return false;
    }
    for (const auto& b : blocks) {
        if (const auto* t = std::get_if<model::TextBlock>(&b)) {
            if (parts.text && fn(std::string_view(t->text))) return true;
        } else if (const auto* k = std::get_if<model::ThinkingBlock>(&b)) {
            if (parts.thinking && fn(std::string_view(k->thinking))) return true;
        } else if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) {
            if (parts.tools && fn(std::string_view(r->content))) return true;
        } else if (std::holds_alternative<model::ToolUseBlock>(b)) {
            if (parts.tools && fn(std::string_view(render::tool_haystack(b)))) return true;
        }
    }
    return true;
}

// A pattern still to run on the event: not matched yet, not at its cap.
bool pattern_open(const GrepQuery& q, std::span<const std::uint8_t> flags, std::size_t i) {
    const auto& p = q.patterns[i];
    return flags[i] == 0 && !(p.max && q.counts[i] >= *p.max);
}

// How many patterns are open, or none when one of them has no literal to look for.
std::optional<std::size_t> open_patterns(const GrepQuery& q, std::span<const std::uint8_t> flags) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < q.patterns.size(); ++i) {
        if (!pattern_open(q, flags, i)) continue;
        if (q.patterns[i].piece_literals.empty()) return std::nullopt;
        ++open;
    }
    return open;
}

// possible_patterns from the event's facts: the same open patterns, and for them the same
// finding of a literal in some piece.
std::optional<std::uint64_t> possible_from_facts(const GrepQuery& q, const EventFacts& facts,
                                                 std::span<const std::uint8_t> flags) {
    std::uint64_t possible = 0;
    const auto open = open_patterns(q, flags);
    if (!open) return std::nullopt;
    if (*open == 0) return possible;
    if (!facts.joinable) return std::nullopt;
    for (std::size_t i = 0; i < q.patterns.size(); ++i)
        if (pattern_open(q, flags, i)) possible |= facts.literal_found & bit(i);
    return possible;
}

// Which patterns still to run could match the event's haystack, by their piece literals;
// none when the event's pieces cannot be told apart (every pattern is then run).
std::optional<std::uint64_t> possible_patterns(const GrepQuery& q, SearchEvent event,
                                               std::span<const std::uint8_t> flags) {
    std::uint64_t possible = 0;
    const auto counted = open_patterns(q, flags);
    if (!counted) return std::nullopt;
    const std::size_t open = *counted;
    if (open == 0) return possible;
    std::size_t found = 0;
    const bool pieces = for_each_piece(event, q.options.where, [&](std::string_view piece) {
        for (std::size_t i = 0; i < q.patterns.size(); ++i) {
            if ((possible & bit(i)) != 0 || !pattern_open(q, flags, i)) continue;
            if (holds_any(piece, q.patterns[i].piece_literals)) {
                possible |= bit(i);
                ++found;
            }
        }
        return found == open;
    });
    if (!pieces) return std::nullopt;
    return possible;
}

// The longest literal a walk looks for: a query with a longer one (the prefix literals of a
// pattern are at most 100 bytes) builds every line.
constexpr std::size_t kMaxLiteralBytes = 1024;

// A haystack piece handed over in parts (a tool use's haystack as its compact input is
// written, a tool result's texts as the reader joins them), looked at for literals as the
// joined piece would be: a long part where it lies, short ones gathered in room of its own,
// each look taking the last `keep` bytes before it along (keep: the longest literal's length
// less one), so that a literal across parts is found too. Nothing is looked at once a look
// has found a literal. Its length is counted, part by part. A sink of the JSON writers.
template <class Look>
class PieceParts {
public:
    static constexpr bool kCountsOnly = false;
    static constexpr bool kNeverFails = true;

    PieceParts(Look& look, std::size_t keep) : look_(look), keep_(keep) {}

    bool fits(std::uint64_t) const noexcept { return true; }
    support::WriteStatus write(std::string_view part) {
        len_ += part.size();
        if (look_.any) return {};
        if (part.size() >= kInPlace) {
            // What is held, with as much of the part as a literal across the two can reach.
            const std::size_t lead = std::min(keep_, part.size());
            if (held_ + lead > room_.size()) spill();
            std::memcpy(room_.data() + held_, part.data(), lead);
            held_ += lead;
            look_(std::string_view(room_.data(), held_));
            look_(part);
            held_ = looked_ = std::min(keep_, part.size());
            std::memcpy(room_.data(), part.data() + part.size() - held_, held_);
            return {};
        }
        if (held_ + part.size() > room_.size()) spill();
        std::memcpy(room_.data() + held_, part.data(), part.size());
        held_ += part.size();
        return {};
    }
    support::WriteStatus write_char(char32_t c) {
        char buf[4];
        return write(std::string_view(buf, support::encode_utf8(c, buf)));
    }
    // Looks at what is still held; the piece's length.
    std::uint64_t finish() {
        if (!look_.any && held_ > looked_) look_(std::string_view(room_.data(), held_));
        held_ = looked_ = 0;
        return len_;
    }

private:
    // Parts this long are looked at where they lie; the room holds more than one of them
    // less with the bytes kept from the last look.
    static constexpr std::size_t kInPlace = 256;
    static constexpr std::size_t kRoom = 4096;
    static_assert(kRoom >= kInPlace + kMaxLiteralBytes);

    // Looks at what is held and keeps its last `keep` bytes for the next look.
    void spill() {
        if (held_ > looked_) look_(std::string_view(room_.data(), held_));
        const std::size_t kept = std::min(keep_, held_);
        std::memmove(room_.data(), room_.data() + held_ - kept, kept);
        held_ = looked_ = kept;
    }

    Look& look_;
    std::size_t keep_;
    std::array<char, kRoom> room_;
    std::size_t held_ = 0;    // bytes in the room
    std::size_t looked_ = 0;  // of them, the first were looked at already (kept from the last look)
    std::uint64_t len_ = 0;
};

// A tool input's compact text as write_parsed_json writes the tree the reader keeps of it,
// written from its tokens: the walk reads an input whose keys repeat (which the reader
// collapses) whole, so every member is written as it stands. Recursion is bounded by the
// tokeniser's nesting limit.
template <class W>
void write_input_json(W& w, value::DomNode v) {
    using value::Kind;
    switch (v.kind()) {
        case Kind::null: (void)w.write("null"); return;
        case Kind::boolean: (void)w.write(v.as_bool() ? "true" : "false"); return;
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: (void)value::write_json_number(w, v.copy(), value::NumberStyle::json); return;
        case Kind::string: (void)support::write_json_string(w, v.as_string(), true); return;
        case Kind::array: {
            (void)w.write("[");
            bool first = true;
            for (value::DomNode item : v.elements()) {
                if (!first) (void)w.write(",");
                first = false;
                write_input_json(w, item);
            }
            (void)w.write("]");
            return;
        }
        case Kind::object: {
            (void)w.write("{");
            bool first = true;
            v.for_each_member([&](std::string_view key, value::DomNode member) {
                if (!first) (void)w.write(",");
                first = false;
                (void)support::write_json_string(w, key, true);
                (void)w.write(":");
                write_input_json(w, member);
            });
            (void)w.write("}");
            return;
        }
    }
}

// for_each_piece over a walked entry, with the pieces seen where the tokens hold them: looks
// at each (`look`, whose literals are at most keep + 1 bytes long) until one holds a
// literal. `tool_uses` gets the length of each tool use's haystack looked at, in block order.
template <class Look>
void look_at_walked_pieces(const parse::EntryWalk& w, render::HaystackParts parts, Look& look, std::size_t keep,
                           std::vector<std::uint64_t>& tool_uses) {
    using Kind = parse::WalkedBlock::Kind;
    if (w.plain_content) {
        if (parts.text) look(w.plain);
        return;
    }
    for (const auto& b : w.blocks) {
        switch (b.kind) {
            case Kind::text:
                if (parts.text) look(b.text);
                break;
            case Kind::thinking:
                if (parts.thinking) look(b.text);
                break;
            case Kind::tool_result:
                if (!parts.tools) break;
                if (!b.node) {
                    look(b.text);
                } else {
                    PieceParts<Look> piece(look, keep);
                    parse::for_each_result_text(b.node, [&](std::string_view t) { (void)piece.write(t); });
                    piece.finish();
                }
                break;
            case Kind::tool_use: {
                if (!parts.tools) break;
                // render::tool_haystack's text, looked at as it is written.
                PieceParts<Look> piece(look, keep);
                if (b.node) {
                    (void)piece.write(b.name);
                    (void)piece.write(" ");
                    write_input_json(piece, b.node);
                } else {
                    (void)render::write_tool_use_haystack(piece, std::get<model::ToolUseBlock>(w.whole[b.whole]));
                }
                tool_uses.push_back(piece.finish());
                break;
            }
            case Kind::other:
                break;
        }
        if (look.any) return;
    }
}

// search_haystack_length of the entry a walk read, unbounded; `tool_uses`: the length of
// each of its tool uses' haystacks, in block order.
std::uint64_t walked_haystack_length(const parse::EntryWalk& w, render::HaystackParts parts,
                                     const std::vector<std::uint64_t>& tool_uses) {
    using Kind = parse::WalkedBlock::Kind;
    std::uint64_t total = 0;
    bool any = false;
    const auto add = [&](std::uint64_t len) {
        if (len == 0) return;
        total = saturating_add(total, len + (any ? 1 : 0));
        any = true;
    };
    if (parts.text) {
        std::uint64_t len = w.plain_content ? w.plain.size() : 0;
        std::uint64_t texts = 0;
        for (const auto& b : w.blocks)
            if (b.kind == Kind::text) {
                len = saturating_add(len, b.len + (texts == 0 ? 0 : 1));
                ++texts;
            }
        add(len);
    }
    if (parts.thinking)
        for (const auto& b : w.blocks)
            if (b.kind == Kind::thinking) add(b.len);
    std::size_t use = 0;
    if (parts.tools)
        for (const auto& b : w.blocks) {
            if (b.kind == Kind::tool_result) add(b.len);
            else if (b.kind == Kind::tool_use) add(tool_uses[use++]);
        }
    return total;
}

// The lengths of a walked line's tool-use haystacks, in room a pool thread keeps from line
// to line, reached through a call the compiler cannot see into (see line_quadgrams).
[[gnu::noinline]] std::vector<std::uint64_t>& walked_tool_lengths() {
    thread_local std::vector<std::uint64_t> lengths;
    return lengths;
}

// The content blocks a thread's walk keeps room for from line to line.
constexpr std::size_t kKeptWalkBlocks = 256;

// What staging and deciding take of a walked entry.
WalkedEntry walked_entry(const parse::EntryWalk& w) {
    using Kind = parse::WalkedBlock::Kind;
    WalkedEntry out;
    out.kind = w.kind;
    for (const auto& b : w.blocks) {
        if (b.kind == Kind::tool_use) out.add_tool_use(b.id, b.name);
        else if (b.kind == Kind::tool_result) out.add_tool_result(b.id, b.denial_len);
        else out.add_block();
    }
    return out;
}

}  // namespace

Result<Unit> match_patterns_on_text(const GrepQuery& q, std::string_view haystack, MatchedFlags& flags,
                                            std::uint64_t deadline, const CancellationToken& cancel) {
    return run_patterns(q, haystack, flags, nullptr, deadline, cancel);
}

bool contains_bytes(std::string_view hay, std::string_view needle) noexcept {
    const std::size_t k = needle.size();
    if (k == 0) return true;
    if (hay.size() < k) return false;
    if (k == 1) return std::memchr(hay.data(), needle[0], hay.size()) != nullptr;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen start positions at a time: those where the first and the last byte both sit,
    // each confirmed by a compare of the bytes between.
    const char* h = hay.data();
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[k - 1]);
    for (; i + k - 1 + 16 <= hay.size(); i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + k - 1));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(both));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit + 1, needle.data() + 1, k - 2) == 0) return true;
            mask &= mask - 1;
        }
    }
#endif
    return ::memmem(hay.data() + i, hay.size() - i, needle.data(), k) != nullptr;
}

std::vector<std::string> pattern_piece_literals(std::string_view text, bool ignore_case) {
    const auto prefixes = scan_index::pattern_prefix_literals(text, ignore_case);
    if (!prefixes) return {};
    std::vector<std::string> out;
    for (const std::string_view p : *prefixes) {
        std::string_view best;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= p.size(); ++i) {
            if (i < p.size() && p[i] != ' ' && p[i] != '\n') continue;
            if (i - start > best.size()) best = p.substr(start, i - start);
            start = i + 1;
        }
        if (best.empty()) return {};
        out.emplace_back(best);
    }
    return out;
}

std::uint64_t event_footprint(const model::TranscriptEvent& e) { return parse::record_accounted_bytes(e).total(); }

namespace {

// The pool thread's own table, reached through a call the compiler cannot see into: the
// module's thread-locals are found through the dynamic loader, and with the table's
// address known to be one, its lookup was made again at every quadgram of a line.
[[gnu::noinline]] scan_index::detail::LineQuadgrams& line_quadgrams() {
    thread_local scan_index::detail::LineQuadgrams table;
    return table;
}

// The room a pool thread gathers a line's quadgrams in, kept from line to line (up to
// kKeptFound of them), reached the same way.
constexpr std::size_t kKeptFound = std::size_t{1} << 16;
[[gnu::noinline]] std::vector<std::uint32_t>& line_found() {
    thread_local std::vector<std::uint32_t> found;
    return found;
}

}  // namespace

namespace {

// The texts' windows cut into `n` runs of about equal length, each a list of pieces: a piece
// is the part of one text whose windows start in the run, with the three bytes after it
// that its last windows read.
std::vector<std::vector<std::string_view>> quadgram_runs(std::string_view encoded, const std::vector<TextSpan>& texts,
                                                         std::uint64_t text_bytes, std::size_t n) {
    std::vector<std::vector<std::string_view>> runs(n);
    const std::uint64_t per = (text_bytes + n - 1) / n;
    std::uint64_t filled = 0;  // window starts given to runs so far
    for (const TextSpan& t : texts) {
        const std::string_view text = encoded.substr(t.at, t.len);
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t run = std::min<std::size_t>(static_cast<std::size_t>(filled / per), n - 1);
            const std::uint64_t room = run == n - 1 ? text.size() - at : (run + 1) * per - filled;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, text.size() - at));
            runs[run].push_back(text.substr(at, std::min(take + 3, text.size() - at)));
            at += take;
            filled += take;
        }
    }
    return runs;
}

// Each run's distinct quadgrams, worked out on the pool beside the line's digest, then
// joined in run order keeping each quadgram where it first occurs: the list a single pass
// over the texts makes.
void spread_quadgrams(const std::vector<std::vector<std::string_view>>& runs, std::string_view line, IndexedLine& out) {
    constexpr unsigned kLineSetBits = 18;
    struct Part {
        std::vector<std::uint32_t> quadgrams;
        std::uint64_t positions = 0;
    };
    std::vector<Part> parts(runs.size());
    scan_pool()->parallel(runs.size() + 1, [&](std::size_t i) {
        if (i == runs.size()) {
            out.digest = scan_checkpoint::sip13_digest(line);
            return;
        }
        std::uint64_t bytes = 0;
        for (const std::string_view piece : runs[i]) bytes += piece.size();
        scan_index::detail::LineQuadgrams& seen = line_quadgrams();
        seen.start(bytes, kLineSetBits);
        for (const std::string_view piece : runs[i]) parts[i].positions += seen.add(piece, parts[i].quadgrams);
    });
    std::uint64_t distinct = 0;
    for (const Part& p : parts) distinct += p.quadgrams.size();
    scan_index::detail::LineQuadgrams& seen = line_quadgrams();
    seen.start(distinct, kLineSetBits);
    for (const Part& p : parts) {
        seen.join(p.quadgrams, out.quadgrams);
        out.quadgram_positions += p.positions;
    }
}

}  // namespace

namespace {

// The bytes of a record's tool names and result ids: its two string lists, after its
// length and kind.
std::uint64_t record_string_bytes(std::string_view encoded) {
    scan_index::ByteCursor c{encoded, 5};
    std::uint64_t total = 0;
    for (int list = 0; list < 2; ++list) {
        const auto n = c.u32();
        RZ_ASSERT(n.has_value(), "an encoded record holds its string lists");
        for (std::uint32_t k = 0; k < *n; ++k) {
            const auto len = c.u32();
            const bool held = len.has_value() && c.take(*len).has_value();
            RZ_ASSERT(held, "an encoded record holds its string lists");
            total = saturating_add(total, *len);
        }
    }
    return total;
}

}  // namespace

namespace {
void finish_indexed_line(IndexedLine& out, std::string_view line, const std::vector<TextSpan>& texts);
}  // namespace

IndexedLine indexed_line(const model::TranscriptEvent& e, std::string_view line, std::vector<TextSpan>& texts,
                         const LineJson* json) {
    IndexedLine out;
    texts.clear();
    const bool from_json = json != nullptr && (json->dom != nullptr    ? encode_search_json(*json->dom, out.encoded, texts)
                                               : json->tree != nullptr ? encode_search_json(*json->tree, out.encoded, texts)
                                                                       : false);
    if (!from_json) encode_search_event(e, out.encoded, texts);
    finish_indexed_line(out, line, texts);
    return out;
}

namespace {

// The rest of a line's index line once its record is encoded: its digest and quadgrams.
void finish_indexed_line(IndexedLine& out, std::string_view line, const std::vector<TextSpan>& texts) {
    // Below this a line is worked out faster where it is than handed around.
    constexpr std::uint64_t kSpreadBytes = std::uint64_t{1} << 20;
    std::uint64_t text_bytes = 0;
    for (const auto& t : texts) text_bytes += t.len;
    const std::string_view encoded = out.encoded;
    for (const auto& t : texts) out.content_bytes = saturating_add(out.content_bytes, t.len);
    // And the record's tool names and result ids.
    out.content_bytes = saturating_add(out.content_bytes, record_string_bytes(encoded));
    // A line of many MB is worked out on all of the pool: whoever waits for it, the scan or
    // the read-ahead that holds the scan's next lines, waits that much less.
    const std::size_t threads = scan_pool_threads();
    if (text_bytes >= kSpreadBytes && threads >= 2) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(threads, text_bytes / (kSpreadBytes / 4)));
        spread_quadgrams(quadgram_runs(encoded, texts, text_bytes, n), line, out);
        return;
    }
    out.digest = scan_checkpoint::sip13_digest(line);
    // Each quadgram is kept once, where it first occurs: the writer's set of the open block
    // then takes only a line's distinct ones (two in five of its positions in a transcript).
    // A line being indexed is mostly worked out here on a thread of the pool, beside the
    // scan, whose own thread sets the pace of an index build.
    constexpr unsigned kLineSetBits = 18;  // 2 MiB a pool thread keeps between lines
    scan_index::detail::LineQuadgrams& seen = line_quadgrams();
    seen.start(text_bytes, kLineSetBits);
    // Gathered in kept room and copied once into a list of their exact size: a list grown
    // in place was reallocated at every doubling of the line's distinct quadgrams.
    std::vector<std::uint32_t>& found = line_found();
    found.clear();
    for (const auto& t : texts) out.quadgram_positions += seen.add(encoded.substr(t.at, t.len), found);
    out.quadgrams.assign(found.begin(), found.end());
    if (found.capacity() > kKeptFound) std::vector<std::uint32_t>().swap(found);
}

}  // namespace

namespace {

// The facts of a line being indexed, told from its record, whose texts are the event's
// haystack parts as they are joined: the same length, and every piece of the event lies
// within one of them (a literal across two joined text blocks only makes one more
// candidate, which its pattern then decides).
template <class Look>
void record_facts(EventFacts& f, const std::vector<TextSpan>& texts, render::HaystackParts where, Look&& look) {
    const std::string_view encoded = f.indexed->encoded;
    f.joinable = static_cast<std::uint8_t>(encoded[4]) <= 1;
    std::uint64_t len = 0;
    bool any = false;
    for (const TextSpan& t : texts) {
        if (t.len == 0 || !selected_tag(static_cast<ItemTag>(encoded[t.at - 5]), where)) continue;
        len = saturating_add(len, t.len + (any ? 1 : 0));
        any = true;
        if (f.joinable) look(encoded.substr(t.at, t.len));
    }
    f.haystack_len = len;
}

}  // namespace

std::shared_ptr<const EventFactsFn> event_facts_for(const GrepQuery& q, bool indexed) {
    std::vector<std::vector<std::string>> literals;
    for (const auto& p : q.patterns) literals.push_back(p.piece_literals);
    const render::HaystackParts where = q.options.where;
    // Which patterns' literals a piece holds.
    struct Found {
        const std::vector<std::vector<std::string>>& literals;
        EventFacts& f;
        bool any = false;
        bool operator()(std::string_view piece) {
            for (std::size_t i = 0; i < literals.size(); ++i)
                if ((f.literal_found & bit(i)) == 0 && !literals[i].empty() && holds_any(piece, literals[i])) {
                    f.literal_found |= bit(i);
                    any = true;
                }
            return false;
        }
    };
    auto built = [literals, where, indexed](const model::TranscriptEvent& e, std::string_view line,
                                            const LineJson& json) {
        EventFacts f;
        Found look{literals, f};
        f.footprint = event_footprint(e);
        if (!indexed) {
            f.joinable = for_each_piece(&e, where, look);
            auto len = search_haystack_length(&e, where, support::kU64Max);
            if (len.ok()) f.haystack_len = *len;
            return f;
        }
        thread_local std::vector<TextSpan> texts;
        f.indexed = indexed_line(e, line, texts, &json);
        record_facts(f, texts, where, look);
        return f;
    };
    // A line that no pattern's literal can be found in is walked rather than built: its
    // facts (the same the built event gives) decide it, so it is neither matched nor shown,
    // and nothing else of its event is read. With a pattern that has no literal every line
    // is matched; error scans read the tool results of each event, and context shows events
    // that do not match: those build every line.
    bool walkable = !q.options.errors && q.options.context == 0;
    std::size_t longest = 1;
    for (const auto& l : literals) {
        walkable = walkable && !l.empty();
        for (const auto& literal : l) longest = std::max(longest, literal.size());
    }
    walkable = walkable && longest <= kMaxLiteralBytes;
    std::function<std::optional<LineParse>(const value::DomNode&, std::string_view)> walk;
    if (walkable)
        walk = [literals, where, indexed, keep = longest - 1](const value::DomNode& node,
                                                               std::string_view line) -> std::optional<LineParse> {
            // The walk's room, kept from line to line on the thread: it holds views of the
            // tokens, whatever the line's size. What holds a line's own bytes (the rarer
            // blocks read whole) goes with the line, and room grown for a line of very many
            // blocks goes with it too: kept on every thread, either would hold memory that
            // nothing charges.
            thread_local parse::EntryWalk w;
            struct Release {
                parse::EntryWalk& w;
                ~Release() {
                    w.whole.clear();
                    if (w.whole.capacity() > kKeptWalkBlocks) w.whole.shrink_to_fit();
                    if (w.blocks.capacity() > kKeptWalkBlocks) {
                        w.blocks.clear();
                        w.blocks.shrink_to_fit();
                    }
                }
            } release{w};
            if (!parse::walk_entry_line(node, w)) return std::nullopt;
            EventFacts f;
            Found look{literals, f};
            if (!indexed) {
                // Every piece is looked at unless one holds a literal: the line is then built.
                std::vector<std::uint64_t>& tool_uses = walked_tool_lengths();
                tool_uses.clear();
                look_at_walked_pieces(w, where, look, keep, tool_uses);
                if (look.any) return std::nullopt;
                f.joinable = true;
                f.haystack_len = walked_haystack_length(w, where, tool_uses);
            } else {
                thread_local std::vector<TextSpan> texts;
                IndexedLine& ix = f.indexed.emplace();
                texts.clear();
                if (!encode_search_json(node, ix.encoded, texts)) return std::nullopt;
                record_facts(f, texts, where, look);
                if (look.any) return std::nullopt;
                finish_indexed_line(ix, line, texts);
            }
            f.footprint = w.footprint;
            f.walked = walked_entry(w);
            LineParse out;
            out.facts = std::move(f);
            return out;
        };
    return std::make_shared<const EventFactsFn>(EventFactsFn{std::move(built), std::move(walk)});
}

std::optional<std::array<std::uint64_t, 3>> walked_line_holds(const GrepQuery& q, const EventFacts& facts,
                                                              std::uint64_t footprint, const ScanBudget& budget) {
    if (!facts.walked || q.options.errors || q.tool_names || !facts.haystack_len) return std::nullopt;
    if (!q.options.kinds.empty()) {
        const std::string_view kind = event_kind_name(facts.walked->kind);
        if (std::find(q.options.kinds.begin(), q.options.kinds.end(), kind) == q.options.kinds.end())
            return std::nullopt;
    }
    if (remaining_events(budget) == 0 || *facts.haystack_len > remaining_read_bytes(budget)) return std::nullopt;
    return std::array<std::uint64_t, 3>{saturating_mul(4, footprint), q.patterns.size(),
                                        saturating_mul(3, *facts.haystack_len)};
}

Result<std::optional<EventHit>> match_grep_event(GrepQuery& q, SearchEvent event, std::uint64_t footprint,
                                                         const ToolNamesMap& names, const ToolResultsMap& results,
                                                         ScanBudget& budget, const CancellationToken& cancel,
                                                         const EventFacts* facts) {
    using None = std::optional<EventHit>;
    RZ_TRY(charge_scan_work(budget, 0, 1, cancel));
    if (some_pattern_capped_full(q)) q.coverage_complete = false;
    const auto* rec = std::get_if<const ProjectedRecord*>(&event);
    const model::TranscriptEvent* ev = rec ? nullptr : std::get<const model::TranscriptEvent*>(event);
    // A walked line has no event: its facts stand for it.
    const WalkedEntry* walked = !rec && facts != nullptr && facts->walked ? &*facts->walked : nullptr;
    RZ_ASSERT(rec != nullptr || ev != nullptr || walked != nullptr, "an event, a record or a walked line");
    const std::uint8_t kind = rec ? (*rec)->kind : ev ? static_cast<std::uint8_t>(ev->index()) : walked->kind;
    RZ_ASSERT(kind <= 5, "projected kinds are at most 5");
    if (!q.options.kinds.empty()) {
        bool found = false;
        for (const auto& k : q.options.kinds) found = found || k == event_kind_name(kind);
        if (!found) return None();
    }
    if (!q.options.errors && q.tool_names) {
        bool pass = false;
        if (rec) {
            if (kind == 1)
                for (const auto& n : (*rec)->tool_use_names) pass = pass || tool_passes_filter(q, n);
            if (kind == 0)
                for (const auto& id : (*rec)->result_ids)
                    if (auto it = names.find(id); it != names.end()) pass = pass || tool_passes_filter(q, it->second);
        } else if (walked != nullptr) {
            if (kind == parse::kWalkedAssistant)
                for (std::size_t at = 0; at < walked->end();) {
                    const auto b = walked->read(at);
                    if (b.tag == WalkedEntry::Tag::tool_use) pass = pass || tool_passes_filter(q, b.name);
                }
            // `names` holds the names of exactly the uses its results refer to.
            if (kind == parse::kWalkedUser)
                for (const auto& [id, name] : names) pass = pass || tool_passes_filter(q, name);
        } else if (const auto* a = std::get_if<model::AssistantEntry>(ev)) {
            for (const auto& b : a->blocks)
                if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) pass = pass || tool_passes_filter(q, u->name);
        } else if (std::holds_alternative<model::UserEntry>(*ev)) {
            for (const auto& b : event_content_blocks(*ev))
                if (const auto* t = std::get_if<model::ToolResultBlock>(&b))
                    if (auto it = names.find(t->tool_use_id); it != names.end())
                        pass = pass || tool_passes_filter(q, it->second);
        }
        if (!pass) return None();
    }
    if (q.options.errors && !q.options.where.tools) return None();
    const std::uint64_t bound =
        q.options.errors || rec ? support::kU64Max : remaining_read_bytes(budget);
    // A length within the bound is what the bounded count gives; past it, that count
    // tells how it fails.
    const bool known = !q.options.errors && facts != nullptr && !rec && facts->haystack_len &&
                       *facts->haystack_len <= bound;
    // The event's hold, the flags' and, for a line whose haystack length its facts tell, the
    // haystack's, nested as ever: taken in one step of the arena where they fit.
    std::array<StagingReservation, 3> holds;
    StagingReservation& event_hold = holds[0];
    StagingReservation& flags_hold = holds[1];
    StagingReservation& hay_hold = holds[2];
    if (facts != nullptr && facts->holds_passed) {
        RZ_ASSERT(known, "a line whose holds were passed has its haystack's length within the bound");
    } else if (known) {
        const std::array<std::uint64_t, 3> steps{saturating_mul(4, footprint), q.patterns.size(),
                                                 saturating_mul(3, *facts->haystack_len)};
        RZ_TRY(reserve_staging_steps(budget, steps, holds, cancel));
    } else {
        const std::array<std::uint64_t, 2> steps{saturating_mul(4, footprint), q.patterns.size()};
        RZ_TRY(reserve_staging_steps(budget, steps, std::span(holds.data(), 2), cancel));
    }
    // Made into the hit's list only for an event that matches: most match nothing.
    std::array<std::uint8_t, 64> matched{};
    const std::span<std::uint8_t> flags(matched.data(), q.patterns.size());
    if (q.options.errors) {
        RZ_ASSERT(rec == nullptr && walked == nullptr, "error scans read every event whole");
        for (const auto& b : event_content_blocks(*ev)) {
            RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
            std::string key;
            if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) key = u->id;
            else if (const auto* t = std::get_if<model::ToolResultBlock>(&b)) key = t->tool_use_id;
            else continue;
            if (results.empty()) continue;
            const auto it = results.find(key);
            if (it == results.end() || !it->second.is_error || !tool_passes_filter(q, it->second.name)) continue;
            auto len = snapshot_records::tool_haystack_size(b, remaining_read_bytes(budget));
            if (!len.ok()) return std::move(len).error();
            auto hold = RZ_TRY(reserve_staging_bytes(budget, saturating_mul(3, *len), cancel));
            RZ_TRY(charge_scan_work(budget, *len, 0, cancel));
            const std::string hay = render::tool_haystack(b);
            q.examined += 1;
            RZ_TRY(run_patterns(q, hay, flags, nullptr, budget.deadline_unix_ms, cancel));
        }
    } else {
        // A walked line has no texts to count: its length past the bound is the bounded
        // count's refusal.
        if (!known && walked != nullptr)
            return incomplete_error(std::string(snapshot_records::kHaystackBudgetMessage));
        const std::uint64_t len =
            known ? *facts->haystack_len : RZ_TRY(search_haystack_length(event, q.options.where, bound));
        if (!known) hay_hold = RZ_TRY(reserve_staging_bytes(budget, saturating_mul(3, len), cancel));
        // A line whose holds were passed was found to fit the read left (walked_line_holds),
        // and the request's liveness was looked at as this call began.
        if (facts != nullptr && facts->holds_passed) budget.counts.projection_bytes += len;
        else if (!rec) RZ_TRY(charge_scan_work(budget, len, 0, cancel));
        q.examined += 1;
        // Most events hold no pattern's literal: they are neither joined into a haystack nor
        // run through the expressions (charged and held all the same).
        const auto possible = facts != nullptr && !rec ? possible_from_facts(q, *facts, flags)
                                                       : possible_patterns(q, event, flags);
        RZ_ASSERT(walked == nullptr || (possible && *possible == 0), "a walked line is one that no pattern can match");
        if (!possible || *possible != 0) {
            const std::string hay = search_haystack(event, q.options.where);
            RZ_TRY(run_patterns(q, hay, flags, possible ? &*possible : nullptr, budget.deadline_unix_ms, cancel));
        } else {
            RZ_TRY(run_patterns(q, {}, flags, &*possible, budget.deadline_unix_ms, cancel));
        }
    }
    bool any = false;
    for (auto f : flags) any = any || f != 0;
    // Nothing is reserved from here on: what goes back together is given back in one release.
    event_hold.absorb(std::move(hay_hold));
    if (!any) {
        event_hold.absorb(std::move(flags_hold));
        return None();
    }
    return std::optional<EventHit>(EventHit{MatchedFlags(flags.begin(), flags.end()), std::move(flags_hold)});
}

Result<std::vector<std::uint64_t>> collect_hit_patterns(GrepQuery& q, const MatchedFlags& flags,
                                                                StagingReservation& reservation, ScanBudget& budget,
                                                                const CancellationToken& cancel) {
    std::uint64_t n = 0;
    for (auto f : flags) n += f != 0 ? 1 : 0;
    const std::uint64_t total = saturating_add(q.matched_items, n);
    if (total > budget.limits.max_items) return scan_stop_error(budget, ScanStopReason::events);
    RZ_TRY(grow_staging_reservation(budget, reservation, saturating_mul(8, n), cancel));
    std::vector<std::uint64_t> ids;
    ids.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i] != 0) {
            q.counts[i] += 1;
            ids.push_back(q.patterns[i].id);
        }
    q.matched_items = total;
    return ids;
}

Result<TextHit> grep_event_text(GrepQuery& q, std::string_view text, ScanBudget& budget,
                                        const CancellationToken& cancel) {
    RZ_TRY(charge_scan_work(budget, text.size(), 1, cancel));
    TextHit hit;
    hit.reservation = RZ_TRY(reserve_staging_bytes(budget, q.patterns.size(), cancel));
    if (some_pattern_capped_full(q)) q.coverage_complete = false;
    MatchedFlags flags(q.patterns.size(), 0);
    RZ_TRY(match_patterns_on_text(q, text, flags, budget.deadline_unix_ms, cancel));
    hit.ids = RZ_TRY(collect_hit_patterns(q, flags, hit.reservation, budget, cancel));
    return hit;
}

}  // namespace rz::core::scan
