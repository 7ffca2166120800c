// The stored form of a context window, "tc-transcript.context/2": compact JSON with every
// object's keys in byte order, written under a byte limit and read back with four fixed
// messages. The turns' preview items are versioned by "preview_schema".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/window.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::context {

// Serialises context windows through templates that work over any JSON writer, and declares the
// readers that take the same form back. put_window emits the outer object and calls put_turn and
// put_ref, which lead down to previews, questions and string maps. Keys are literals placed by
// hand in byte order, so a new key must go in at its sorted place. Each step yields a status, and
// a caller must pass a refusal on instead of writing more.
std::string_view context_fidelity_name(ContextFidelity fidelity) noexcept;

// The message write_context_window gives for any refused write.
inline constexpr std::string_view kContextOutputLimit = "context output limit";
// Inputs quoted in reader messages are cut to this many characters.
inline constexpr std::uint64_t kQuotedInputChars = 120;

// The document, or "context output limit" when it takes more than `limit` bytes.
support::Result<std::string> write_context_window(const ContextWindow& window, std::uint64_t limit);

// "invalid JSON: {}", "expected schema {}, got: {}", "expected preview schema {}, got: {}"
// or "malformed context window: {}" (the head of the input). Unknown keys are ignored.
support::Result<ContextWindow> read_context_window(std::string_view text);

// The writers of the document's parts, over any writer of the JSON writer family (a limit
// refuses the piece that does not fit and everything after it).
namespace detail {
// Sends the piece as it stands, without escaping, so it is meant for JSON syntax and fixed keys.
// Text from a window goes through put_string.
template <support::JsonOutput W>
support::WriteStatus put(W& w, std::string_view piece) {
    return w.write(piece);
}
// The surrounding fragments end at the colon and hold no quotes for the value; those come from
// this call.
template <support::JsonOutput W>
support::WriteStatus put_string(W& w, std::string_view text) {
    return support::write_json_string(w, text, true);
}

// The callback writes one item and returns its status. Commas belong to this loop: none for an
// empty list, which gives [], and two for three items.
template <support::JsonOutput W, class T, class F>
support::WriteStatus put_array(W& w, const std::vector<T>& items, F&& each) {
    RZ_WRITE(put(w, "["));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) RZ_WRITE(put(w, ","));
        RZ_WRITE(each(items[i]));
    }
    return put(w, "]");
}

// The sorted keys come from the map itself, which compares bytes: "B" is written before "a".
template <support::JsonOutput W>
support::WriteStatus put_string_map(W& w, const TextMap& map) {
    RZ_WRITE(put(w, "{"));
    bool first = true;
    for (const auto& [key, text] : map) {
        if (!first) RZ_WRITE(put(w, ","));
        first = false;
        RZ_WRITE(put_string(w, key));
        RZ_WRITE(put(w, ":"));
        RZ_WRITE(put_string(w, text));
    }
    return put(w, "}");
}

// A reference without a tool call comes out as
// {"event_uuid":"e1","session_id":"s1","tool_use_id":null}; the key is written even when it has no
// value.
template <support::JsonOutput W>
support::WriteStatus put_ref(W& w, const ContextRef& ref) {
    RZ_WRITE(put(w, "{\"event_uuid\":"));
    RZ_WRITE(put_string(w, ref.event_uuid));
    RZ_WRITE(put(w, ",\"session_id\":"));
    RZ_WRITE(put_string(w, ref.session_id));
    RZ_WRITE(put(w, ",\"tool_use_id\":"));
    RZ_WRITE(ref.tool_use_id ? put_string(w, *ref.tool_use_id) : put(w, "null"));
    return put(w, "}");
}

template <support::JsonOutput W>
support::WriteStatus put_question(W& w, const PreviewQuestion& q) {
    RZ_WRITE(put(w, "{\"header\":"));
    // An absent header is written as null, so a question has the same four keys each time.
    RZ_WRITE(q.header ? put_string(w, *q.header) : put(w, "null"));
    RZ_WRITE(put(w, ",\"labels\":"));
    RZ_WRITE(put_array(w, q.labels, [&](const std::string& label) { return put_string(w, label); }));
    // The flag has just two spellings, so each literal carries it together with the key that
    // follows.
    RZ_WRITE(put(w, q.multi_select ? ",\"multi_select\":true,\"question\":" : ",\"multi_select\":false,\"question\":"));
    RZ_WRITE(put_string(w, q.question));
    return put(w, "}");
}

// The position of kind differs between the forms because keys are sorted: it comes first before
// text and notes, but after digest in a tool call.
template <support::JsonOutput W>
support::WriteStatus put_preview(W& w, const TurnPreview& preview) {
    if (const auto* text = std::get_if<TextPreview>(&preview)) {
        RZ_WRITE(put(w, "{\"kind\":\"text\",\"text\":"));
        RZ_WRITE(put_string(w, text->text));
    } else if (const auto* call = std::get_if<ToolCallPreview>(&preview)) {
        RZ_WRITE(put(w, "{\"digest\":"));
        RZ_WRITE(put_string(w, call->digest));
        RZ_WRITE(put(w, ",\"kind\":\"tool_call\",\"name\":"));
        RZ_WRITE(put_string(w, call->name));
        RZ_WRITE(put(w, ",\"summary\":"));
        RZ_WRITE(put_string(w, call->summary));
    } else {
        // The last branch takes whatever is left, and std::get throws if that is another
        // alternative. A new preview type needs its own branch above, and a matching one in
        // read_preview_part.
        const auto& ask = std::get<AskUserQuestionPreview>(preview);
        RZ_WRITE(put(w, "{\"kind\":\"ask_user_question\",\"notes\":"));
        RZ_WRITE(put_string_map(w, ask.notes));
        RZ_WRITE(put(w, ",\"questions\":"));
        RZ_WRITE(put_array(w, ask.questions, [&](const PreviewQuestion& q) { return put_question(w, q); }));
        RZ_WRITE(put(w, ",\"selections\":"));
        RZ_WRITE(put_string_map(w, ask.selections));
    }
    // Closes the object for the three branches, which leave it open on purpose.
    return put(w, "}");
}

template <support::JsonOutput W>
support::WriteStatus put_turn(W& w, const ContextTurn& turn) {
    RZ_WRITE(put(w, "{\"preview\":"));
    RZ_WRITE(put_string(w, turn.preview));
    // The test is for presence, not for content: an empty list is still written as []. The key
    // sorts directly after preview, which is its prefix.
    if (turn.previews) {
        RZ_WRITE(put(w, ",\"previews\":"));
        RZ_WRITE(put_array(w, *turn.previews, [&](const TurnPreview& p) { return put_preview(w, p); }));
    }
    RZ_WRITE(put(w, ",\"refs\":"));
    RZ_WRITE(put_array(w, turn.refs, [&](const ContextRef& ref) { return put_ref(w, ref); }));
    // The role is one of two fixed words, so it shares a literal with the next key. Anything other
    // than user is written as assistant.
    RZ_WRITE(put(w, turn.role == ContextRole::user ? ",\"role\":\"user\",\"tool_digests\":"
                                                   : ",\"role\":\"assistant\",\"tool_digests\":"));
    RZ_WRITE(put_array(w, turn.tool_digests, [&](const std::string& d) { return put_string(w, d); }));
    return put(w, "}");
}

template <support::JsonOutput W>
support::WriteStatus put_window(W& w, const ContextWindow& window) {
    // One writer serves both lists of turns. It captures w by reference, so both go to the same
    // output under the same limit.
    auto turn_writer = [&](const ContextTurn& turn) { return put_turn(w, turn); };
    // The byte order puts after ahead of anchor and before, so the lists do not appear in the
    // order of the conversation.
    RZ_WRITE(put(w, "{\"after\":"));
    RZ_WRITE(put_array(w, window.after, turn_writer));
    RZ_WRITE(put(w, ",\"anchor\":"));
    RZ_WRITE(put_ref(w, window.anchor));
    RZ_WRITE(put(w, ",\"before\":"));
    RZ_WRITE(put_array(w, window.before, turn_writer));
    RZ_WRITE(put(w, ",\"fidelity\":"));
    RZ_WRITE(put_string(w, context_fidelity_name(window.fidelity)));
    RZ_WRITE(put(w, ",\"preview_chars\":"));
    RZ_WRITE(support::write_json_i64(w, window.preview_chars));
    // Follows the flag alone and does not look at whether any turn has previews. A window read
    // without this key is therefore written without it again.
    if (window.has_preview_schema) {
        RZ_WRITE(put(w, ",\"preview_schema\":"));
        RZ_WRITE(put_string(w, kPreviewSchema));
    }
    RZ_WRITE(put(w, ",\"schema\":"));
    RZ_WRITE(put_string(w, kContextSchema));
    RZ_WRITE(put(w, ",\"trigger\":"));
    // An empty trigger becomes null and the key stays, because read_context_window refuses a
    // document without it.
    RZ_WRITE(window.trigger ? put_turn(w, *window.trigger) : put(w, "null"));
    return put(w, "}");
}
}  // namespace detail

// Takes the caller's writer, so a limit applies only if that writer has one; write_context_window
// brings its own. The functions below likewise write a single part into a larger document.
template <support::JsonOutput W>
support::WriteStatus write_context_window_to(W& w, const ContextWindow& window) {
    return detail::put_window(w, window);
}
template <support::JsonOutput W>
support::WriteStatus write_context_turn(W& w, const ContextTurn& turn) {
    return detail::put_turn(w, turn);
}
template <support::JsonOutput W>
support::WriteStatus write_context_turns(W& w, const std::vector<ContextTurn>& turns) {
    // No turns gives [], which read_context_turns takes back as an empty list.
    return detail::put_array(w, turns, [&](const ContextTurn& turn) { return detail::put_turn(w, turn); });
}
template <support::JsonOutput W>
support::WriteStatus write_context_ref(W& w, const ContextRef& ref) {
    return detail::put_ref(w, ref);
}
template <support::JsonOutput W>
support::WriteStatus write_string_map(W& w, const TextMap& map) {
    return detail::put_string_map(w, map);
}

// Companions over parsed values: nothing when the shape does not fit.
std::optional<ContextRef> read_context_ref(const value::Value& value);
// Only previews may be missing; preview, refs, role and tool_digests are required.
std::optional<ContextTurn> read_context_turn(const value::Value& value);
// One turn that does not fit refuses the whole list.
std::optional<std::vector<ContextTurn>> read_context_turns(const value::Value& value);
// Accepts exactly the two names context_fidelity_name gives, with case counting.
std::optional<ContextFidelity> parse_context_fidelity(std::string_view text);

}  // namespace rz::core::context
