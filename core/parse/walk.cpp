// The walk of a user or assistant line: the reader's checks, member by member, with the
// texts of the content measured where the tokeniser left them instead of copied.
#include "core/parse/walk.hpp"

#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/parse/line_reader.hpp"
#include "core/parse/result_content.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::parse {

namespace {

using value::DomNode;
using K = LineKey;
using N = DomNode;

// Sizes that leave the sums below far from saturating, so that the entry's size is the
// shell's plus what was left out of it.
constexpr std::uint64_t kMeasuredBound = std::uint64_t{1} << 56;

struct Walk {
    EntryWalk out;
    std::uint64_t left_out = 0;  // bytes of the texts and values the shell goes without
    bool fits = true;

    void leave_out(std::uint64_t n) {
        if (n >= kMeasuredBound || left_out >= kMeasuredBound) fits = false;
        else left_out += n;
    }
    void text(std::string_view t) {
        out.texts.push_back(t);
        leave_out(t.size());
    }
};

// The content of a tool result as the reader flattens it: a text, or the texts of the
// text items of a list joined; nothing for the shapes the reader refuses.
std::optional<std::string_view> result_content(N content, Walk& w) {
    std::string_view one;
    std::size_t items = 0;
    if (!for_each_result_text(content, [&](std::string_view t) {
            one = t;
            ++items;
        }))
        return std::nullopt;
    if (items <= 1) return one;
    std::string& joined = w.out.joined.emplace_front();
    for_each_result_text(content, [&](std::string_view t) { joined += t; });
    return std::string_view(joined);
}

bool walk_user(const LineFields<N>& line, Walk& w) {
    auto& e = w.out.shell->emplace<model::UserEntry>();
    N tool_use_result = line[K::toolUseResult];
    const std::optional<std::string> denial = optional_id(line[K::toolDenialKind]);
    N message = line[K::message];
    if (!message) return false;
    N content = message.find("content");
    if (!content) return false;
    if (content.is_string()) {
        w.out.plain = content.as_string();
        w.leave_out(w.out.plain.size());
    } else if (content.is_array()) {
        auto& blocks = e.content.emplace<std::vector<model::ContentBlock>>();
        for (N element : content.elements()) {
            N type = element.find("type");
            if (!type || !type.is_string()) continue;
            const std::string_view t = type.as_string();
            if (t == "text") {
                N text = element.find("text");
                if (!text || !text.is_string()) continue;
                blocks.emplace_back(model::TextBlock{});
                w.text(text.as_string());
            } else if (t == "tool_result") {
                N c = element.find("content");
                if (!c) return false;
                const auto flat = result_content(c, w);
                if (!flat) return false;
                model::ToolResultBlock block;
                block.is_error = flag(element.find("is_error"));
                block.denial_kind = result_denial_kind(denial, block.is_error, *flat);
                N id = element.find("tool_use_id");
                if (!id || !id.is_string()) return false;
                block.tool_use_id = std::string(id.as_string());
                if (tool_use_result) {
                    N async = tool_use_result.find("isAsync");
                    block.is_async = async && async.is_bool() && async.as_bool();
                    // The reader keeps a copy of the line's toolUseResult in every result.
                    w.leave_out(value::estimate_value_bytes(tool_use_result));
                }
                blocks.emplace_back(std::move(block));
                w.text(*flat);
            }
        }
    } else {
        return false;
    }
    value::RawValueTally tally;
    return read_user_fields(line, e, tally).ok();
}

bool walk_assistant(const LineFields<N>& line, Walk& w) {
    auto& e = w.out.shell->emplace<model::AssistantEntry>();
    N message = line[K::message];
    if (!message) return false;
    N content = message.find("content");
    if (!content || !content.is_array()) return false;
    value::RawValueTally tally;
    for (N element : content.elements()) {
        N type = element.find("type");
        if (!type || !type.is_string()) return false;
        const std::string_view t = type.as_string();
        if (t == "text" || t == "thinking") {
            N text = element.find(t);
            if (!text || !text.is_string()) return false;
            if (t == "text") e.blocks.emplace_back(model::TextBlock{});
            else e.blocks.emplace_back(model::ThinkingBlock{});
            w.text(text.as_string());
        } else {
            // Tool uses and the rarer blocks are read whole, as the reader reads them.
            auto block = read_line_content_block(element, tally);
            if (!block.ok()) return false;
            e.blocks.push_back(std::move(block).value());
            w.out.texts.emplace_back();
        }
    }
    return read_assistant_fields(line, e).ok();
}

}  // namespace

std::optional<EntryWalk> walk_entry_line(const value::DomNode& node) {
    if (!node.is_object()) return std::nullopt;
    const LineFields<N> line(node);
    N type = line[K::type];
    if (!type || !type.is_string()) return std::nullopt;
    Walk w;
    w.out.shell = std::make_unique<model::TranscriptEvent>();
    const std::string_view t = type.as_string();
    if (t == "user") {
        if (!walk_user(line, w)) return std::nullopt;
    } else if (t == "assistant") {
        if (!walk_assistant(line, w)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!w.fits || !passes_year_rule(*w.out.shell)) return std::nullopt;
    const std::uint64_t shell = record_accounted_bytes(*w.out.shell).total();
    if (shell >= kMeasuredBound) return std::nullopt;
    w.out.footprint = shell + w.left_out;
    return std::move(w.out);
}

}  // namespace rz::core::parse
