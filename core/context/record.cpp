// Writer and reader of "tc-transcript.context/2".
#include "core/context/record.hpp"

#include <variant>

#include "core/render/text.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/utf8.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::context {

namespace {

using value::Value;
using Writer = support::LimitedJsonWriter<support::OutputBuffer>;

// Writes a context window as JSON under a byte limit and rebuilds one from text. Writing runs the
// detail templates over a buffer and hands it out only when the whole window fitted. Reading
// parses the text, checks the schema and then the preview schema, and only then reads the body
// through nested readers. Those give an empty optional at the first member that does not fit,
// without a reason, so read_context_window reports them all with one message.
template <class T, class F>
std::optional<std::vector<T>> array_of(const Value* v, F&& read) {
    // Accepting null lets callers pass the result of find directly; a missing array and a wrong
    // type then fail alike.
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v->size());
    for (const Value& element : v->as_array()) {
        auto item = read(element);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

// Matches exact text, so "User" gives nothing. These two spellings must stay in step with the
// literals in put_turn.
std::optional<ContextRole> role_of(const Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    if (v->as_string() == "user") return ContextRole::user;
    if (v->as_string() == "assistant") return ContextRole::assistant;
    return std::nullopt;
}

std::optional<ContextWindow> read_window_body(const Value& root, bool has_preview_schema) {
    ContextWindow window;
    // The caller has already checked the preview schema; the flag is kept so that writing the
    // window again emits the same key.
    window.has_preview_schema = has_preview_schema;
    const Value* anchor = root.find("anchor");
    if (!anchor) return std::nullopt;
    auto anchor_ref = read_context_ref(*anchor);
    if (!anchor_ref) return std::nullopt;
    window.anchor = std::move(*anchor_ref);
    const Value* before = root.find("before");
    const Value* after = root.find("after");
    if (!before || !after) return std::nullopt;
    auto before_turns = read_context_turns(*before);
    if (!before_turns) return std::nullopt;
    window.before = std::move(*before_turns);
    const Value* trigger = root.find("trigger");
    if (!trigger) return std::nullopt;
    // The key is required but may be null, which leaves the trigger empty. put_window writes null
    // for an empty trigger, so the two agree.
    if (!trigger->is_null()) {
        auto turn = read_context_turn(*trigger);
        if (!turn) return std::nullopt;
        window.trigger = std::move(*turn);
    }
    auto after_turns = read_context_turns(*after);
    if (!after_turns) return std::nullopt;
    window.after = std::move(*after_turns);
    const Value* fidelity = root.find("fidelity");
    if (!fidelity || !fidelity->is_string()) return std::nullopt;
    auto parsed_fidelity = parse_context_fidelity(fidelity->as_string());
    if (!parsed_fidelity) return std::nullopt;
    window.fidelity = *parsed_fidelity;
    const Value* preview_chars = root.find("preview_chars");
    if (!preview_chars) return std::nullopt;
    // A value that does not come back as an exact 64-bit integer refuses the window.
    auto chars = preview_chars->exact_i64();
    if (!chars) return std::nullopt;
    window.preview_chars = *chars;
    return window;
}

std::string quoted_head(std::string_view text) { return std::string(render::truncate_chars(text, kQuotedInputChars)); }

}  // namespace

std::string_view context_fidelity_name(ContextFidelity fidelity) noexcept {
    // These names are stored in the document and must match those parse_context_fidelity accepts.
    return fidelity == ContextFidelity::full ? "full" : "summary";
}

std::optional<ContextFidelity> parse_context_fidelity(std::string_view text) {
    if (text == "full") return ContextFidelity::full;
    if (text == "summary") return ContextFidelity::summary;
    return std::nullopt;
}

support::Result<std::string> write_context_window(const ContextWindow& window, std::uint64_t limit) {
    support::OutputBuffer buffer;
    Writer w(buffer, limit);
    // On refusal the buffer may hold the start of a document, so it is dropped and only the
    // message goes out.
    if (!detail::put_window(w, window).ok()) return support::Error::value(std::string(kContextOutputLimit));
    RZ_ASSERT(support::is_valid_utf8(buffer.bytes), "JSON UTF-8");
    return std::move(buffer.bytes);
}

std::optional<ContextRef> read_context_ref(const Value& value) {
    ContextRef ref;
    auto uuid = value::optional_str_member(value, "event_uuid");
    auto session = value::optional_str_member(value, "session_id");
    if (!uuid || !session) return std::nullopt;
    ref.event_uuid = std::move(*uuid);
    ref.session_id = std::move(*session);
    // Left out of the test above, since a reference need not belong to a tool call; put_ref writes
    // null for an empty one.
    ref.tool_use_id = value::optional_str_member(value, "tool_use_id");
    return ref;
}

std::optional<ContextTurn> read_context_turn(const Value& value) {
    ContextTurn turn;
    auto preview = value::optional_str_member(value, "preview");
    if (!preview) return std::nullopt;
    turn.preview = std::move(*preview);
    // A missing key leaves previews empty, while [] gives an empty list. put_turn keeps the
    // difference by omitting the key or writing []. A present value that does not fit refuses the
    // turn.
    if (const Value* previews = value.find("previews")) {
        auto parts = read_preview_parts(*previews);
        if (!parts) return std::nullopt;
        turn.previews = std::move(*parts);
    }
    auto refs = array_of<ContextRef>(value.find("refs"), [](const Value& v) { return read_context_ref(v); });
    if (!refs) return std::nullopt;
    turn.refs = std::move(*refs);
    auto role = role_of(value.find("role"));
    if (!role) return std::nullopt;
    turn.role = *role;
    const Value* digests = value.find("tool_digests");
    // A missing array and a malformed one both end as nothing, so the key is required even when
    // there are no digests.
    auto texts = digests ? read_string_elements(*digests) : std::nullopt;
    if (!texts) return std::nullopt;
    turn.tool_digests = std::move(*texts);
    return turn;
}

std::optional<std::vector<ContextTurn>> read_context_turns(const Value& value) {
    return array_of<ContextTurn>(&value, [](const Value& v) { return read_context_turn(v); });
}

support::Result<ContextWindow> read_context_window(std::string_view text) {
    auto root = value::parse_json_text_or_reason(text, {.keep_number_text = true});
    if (!root.ok()) return support::Error::value("invalid JSON: " + root.error());
    const Value* schema = root->find("schema");
    // Checked before the body, so a document of another schema is reported as such and not as
    // malformed. The head of the whole text is quoted, because the member may be absent.
    if (!schema || !schema->is_string() || schema->as_string() != kContextSchema)
        return support::Error::value("expected schema \"" + std::string(kContextSchema) + "\", got: " + quoted_head(text));
    bool has_preview_schema = false;
    // A null preview schema counts as absent: the window is read with the flag off.
    if (const Value* preview_schema = root->find("preview_schema"); preview_schema && !preview_schema->is_null()) {
        if (!preview_schema->is_string() || preview_schema->as_string() != kPreviewSchema) {
            std::string shown;
            // Only the offending value is quoted here, so it is first turned back into text.
            value::append_compact_json(*preview_schema, shown);
            return support::Error::value("expected preview schema \"" + std::string(kPreviewSchema) +
                                         "\", got: " + quoted_head(shown));
        }
        has_preview_schema = true;
    }
    auto window = read_window_body(*root, has_preview_schema);
    // The input is quoted only by its head: a whole document in a message could be huge.
    if (!window) return support::Error::value("malformed context window: " + quoted_head(text));
    return std::move(*window);
}

}  // namespace rz::core::context
