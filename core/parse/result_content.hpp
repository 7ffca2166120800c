// A tool result's content as the entry reader flattens it, read once for every node type:
// the reader, its footprint, the walk and grep's search record all take its texts from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agent_texts/agent_texts.hpp"

namespace rz::core::parse {

// Hands `piece` each text the content flattens to, in order: a string content whole, or the
// `text` of each {"type":"text"} element of a list (other elements add nothing). False for
// any other shape, which the reader refuses.
template <class N, class F>
bool for_each_result_text(N content, F&& piece) {
    if (content.is_string()) {
        piece(content.as_string());
        return true;
    }
    if (!content.is_array()) return false;
    for (N e : content.elements()) {
        N type = e.find("type");
        if (!type || !type.is_string() || type.as_string() != "text") continue;
        N text = e.find("text");
        if (text && text.is_string()) piece(text.as_string());
    }
    return true;
}

// The denial kind a tool result carries: the line's own where it names one, else the user's
// rejection for an error whose text opens as the rejection's does.
inline std::optional<std::string_view> result_denial_kind_view(std::optional<std::string_view> line_kind, bool is_error,
                                                               std::string_view content) {
    if (line_kind) return *line_kind;
    if (is_error && content.starts_with(agent_texts::kDenialPrefix)) return agent_texts::kDenialKindUserRejected;
    return std::nullopt;
}
inline std::optional<std::string> result_denial_kind(std::optional<std::string_view> line_kind, bool is_error,
                                                     std::string_view content) {
    if (const auto kind = result_denial_kind_view(line_kind, is_error, content)) return std::string(*kind);
    return std::nullopt;
}

}  // namespace rz::core::parse
