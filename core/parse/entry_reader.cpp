// The top-level reader of one raw transcript line: dispatch on `type`, then the entry's
// members in a fixed order (the order decides which error a bad line reports).
#include <array>
#include <string>

#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

using namespace value;
using K = LineKey;

namespace {

// Fails with "message" when the line has no such member, so required_member is only asked for
// "content" on a message that is there. The two errors tell a maintainer which level of the line
// was incomplete.
template <class N>
Result<N> message_content(const LineFields<N>& line) {
    N message = line[K::message];
    if (!message) return missing("message");
    return required_member(message, "content");
}

// An absent member or one that is not an array gives nullopt, while an array always gives a list,
// possibly empty. Elements that are not exact 64-bit integers are skipped without an error: [3,
// "x", 5] gives {3, 5}, and ["x"] gives an empty list, not nullopt.
template <class N>
std::optional<std::vector<std::int64_t>> read_image_paste_ids(N ids) {
    if (!ids || !ids.is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (N v : ids.elements()) {
        if (auto n = v.exact_i64()) out.push_back(*n);
    }
    return out;
}

template <class N>
std::optional<std::int64_t> read_exit_code(N object) {
    return optional_i64(object.find("exitCode"));
}

// An optional text member; an empty text is kept.
template <class N>
std::optional<std::string> read_optional_string(N object, std::string_view key) {
    return optional_str(object.find(key));
}

using support::ok_status;
using support::Status;

// Content is read before the envelope, so a line with both a missing message and a bad envelope
// reports the message. The rest of the record comes from read_user_fields, which never touches
// e.content.
template <class N>
Status<> read_user(const LineFields<N>& line, model::UserEntry& e, value::RawValueTally& tally) {
    N tool_use_result = line[K::toolUseResult];
    // The optional-id rule, read where the line holds it: the content reader only looks at it.
    std::optional<std::string_view> denial;
    // An absent, non-string or empty kind all leave denial unset. What is set is a view of the
    // line's text, not a copy, so it is only good while the line is.
    if (N d = line[K::toolDenialKind]; d && d.is_string() && !d.as_string().empty()) denial = d.as_string();
    N content = RZ_TRY(message_content(line));
    e.content = RZ_TRY(read_user_content(content, tool_use_result, denial, tally));
    return read_user_fields(line, e, tally);
}

}  // namespace

// Fills all of a user record but its content. The envelope is the one step that can fail, and it
// runs first: on its error no later member has been assigned. The other members are optional.
template <class N>
Status<> read_user_fields(const LineFields<N>& line, model::UserEntry& e, value::RawValueTally& tally) {
    RZ_TRY(read_line_envelope(line, e.meta));
    set_optional_str(e.prompt_id, line[K::promptId]);
    set_optional_str(e.prompt_source, line[K::promptSource]);
    set_optional_str(e.queue_priority, line[K::queuePriority]);
    e.image_paste_ids = read_image_paste_ids(line[K::imagePasteIds]);
    set_optional_id(e.source_tool_use_id, line[K::sourceToolUseID]);
    set_optional_id(e.source_tool_assistant_uuid, line[K::sourceToolAssistantUUID]);
    // The one member here kept as a raw value, and the only reason this function takes the tally.
    e.mcp_meta = raw_value(tally, line[K::mcpMeta]);
    set_optional_str(e.permission_mode, line[K::permissionMode]);
    set_optional_str(e.interrupted_message_id, line[K::interruptedMessageId]);
    return ok_status();
}

namespace {

// The assistant's members that follow its content, of its message bound already.
template <class N>
Status<> read_assistant_rest(const LineFields<N>& line, const MessageMembers<N>& message, model::AssistantEntry& e) {
    RZ_TRY(read_line_envelope(line, e.meta));
    // The message is indexed by position in kMessageKeys: 0 is the model, 1 the content, 2 the
    // stop reason, 3 the usage. Reordering that list would shift the reads here and the content
    // check in read_assistant. The model is required, but a bad envelope is reported ahead of it.
    e.model.assign(RZ_TRY(required_str(message[0], "model")));
    set_optional_str(e.stop_reason, message[2]);
    RZ_TRY(read_usage_member(message[3], e.usage));
    set_optional_str(e.request_id, line[K::requestId]);
    set_optional_str(e.forked_from, line[K::forkedFrom]);
    e.attribution = read_attribution(line);
    e.api_error = read_api_error(line);
    return ok_status();
}

// Errors surface in a fixed order: message, content, the blocks themselves, then the envelope,
// model and usage from read_assistant_rest. The members are bound once and handed on, so the
// message is not searched a second time.
template <class N>
Status<> read_assistant(const LineFields<N>& line, model::AssistantEntry& e, value::RawValueTally& tally) {
    N message = line[K::message];
    if (!message) return missing("message");
    // The content and the members after it, in one pass over the message.
    const MessageMembers<N> members(message, kMessageKeys);
    if (!members[1]) return missing("content");
    e.blocks = RZ_TRY(read_assistant_blocks(members[1], tally));
    return read_assistant_rest(line, members, e);
}

}  // namespace

// Binds the message members itself and leaves e.blocks alone. Unlike read_assistant it makes no
// check of its own for the message or its content, so the first error it can report is the
// envelope's.
template <class N>
Status<> read_assistant_fields(const LineFields<N>& line, model::AssistantEntry& e) {
    return read_assistant_rest(line, MessageMembers<N>(line[K::message], kMessageKeys), e);
}

namespace {

// Here the envelope goes first, unlike in the user and assistant reads, so its error wins over a
// missing subtype. The detail is taken from the whole line, not from one member, and comes last: a
// line that fails never gets that far or adds to the tally through it.
template <class N>
Status<> read_system(const LineFields<N>& line, model::SystemEntry& e, value::RawValueTally& tally) {
    RZ_TRY(read_line_envelope(line, e.meta));
    e.subtype.assign(RZ_TRY(required_str(line[K::subtype], "subtype")));
    set_optional_str(e.content, line[K::content]);
    set_optional_str(e.level, line[K::level]);
    e.detail = read_raw_system_detail(line.line(), tally);
    return ok_status();
}

// No envelope is read, so only a missing session id or value can fail the line. The channel picks
// the member that holds the value: for a permission-mode line with permissionMode "plan", the
// record gets channel permission_mode and value "plan".
template <class N>
Status<> read_mode(const LineFields<N>& line, model::ModeChannel channel, model::ModeEntry& e) {
    e.session_id = std::string(RZ_TRY(required_str(line[K::sessionId], "sessionId")));
    e.channel = channel;
    if (channel == model::ModeChannel::mode) {
        e.value = std::string(RZ_TRY(required_str(line[K::mode], "mode")));
    } else {
        e.value = std::string(RZ_TRY(required_str(line[K::permissionMode], "permissionMode")));
    }
    return ok_status();
}

// Picks the record by the attachment's type text and cannot fail: a missing or mistyped member
// becomes an empty field, not an error. `a` is the attachment, while `line` is the whole
// transcript line around it, needed only by the records that keep the line entire.
template <class N>
model::AttachmentDetail read_attachment_detail(N line, N a, std::string_view t, bool has_type, value::RawValueTally& tally) {
    auto whole_line = [&]() {
        // Kept as written: repeated keys are not collapsed here.
        if (line.has_content()) tally.shares_content = true;
        // copy takes no tally, so the shared-content flag has to be set by hand just before it.
        return line.copy();
    };
    if (has_type) {
        if (t == "hook_success") {
            // The values are positional and must follow the member order of the record. Several
            // neighbours have the same type, such as stdout and stderr, so swapping two would
            // still compile and put text in the wrong field.
            return model::HookSuccess{read_optional_string(a, "hookName"),
                                      read_optional_string(a, "hookEvent"),
                                      optional_id(a.find("toolUseID")),
                                      read_optional_string(a, "command"),
                                      read_optional_string(a, "content"),
                                      read_optional_string(a, "stdout"),
                                      read_optional_string(a, "stderr"),
                                      read_exit_code(a),
                                      optional_i64(a.find("durationMs"))};
        }
        if (t == "hook_cancelled") {
            return model::HookCancelled{read_optional_string(a, "hookName"),
                                        read_optional_string(a, "hookEvent"),
                                        optional_id(a.find("toolUseID")),
                                        read_optional_string(a, "command"),
                                        optional_i64(a.find("durationMs")),
                                        exact_bool(a.find("timedOut")),
                                        optional_i64(a.find("timeoutMs"))};
        }
        if (t == "queued_command") {
            model::QueuedCommand q;
            q.prompt = read_optional_string(a, "prompt");
            q.command_mode = read_optional_string(a, "commandMode");
            // Only the kind of the origin is kept: {"origin": {"kind": "x"}} gives "x". Without an
            // origin the field stays empty.
            if (N origin = a.find("origin")) q.origin = read_optional_string(origin, "kind");
            return q;
        }
        if (t == "hook_blocking_error") {
            model::HookBlockingError h;
            h.hook_name = read_optional_string(a, "hookName");
            h.hook_event = read_optional_string(a, "hookEvent");
            h.tool_use_id = optional_id(a.find("toolUseID"));
            // Kept as a raw value, whatever its shape, so it is counted in the tally like the
            // response of async_hook_response below.
            h.blocking_error = raw_value(tally, a.find("blockingError"));
            return h;
        }
        if (t == "async_hook_response") {
            model::AsyncHookResponse h;
            h.hook_name = read_optional_string(a, "hookName");
            h.hook_event = read_optional_string(a, "hookEvent");
            h.process_id = read_optional_string(a, "processId");
            h.stdout_text = read_optional_string(a, "stdout");
            h.stderr_text = read_optional_string(a, "stderr");
            h.exit_code = read_exit_code(a);
            h.response = raw_value(tally, a.find("response"));
            return h;
        }
        if (t == "deferred_tools_delta") {
            model::DeferredToolsDelta d;
            d.added_names = member_string_list(a, "addedNames");
            d.removed_names = member_string_list(a, "removedNames");
            // The two name lists are picked out for use, and the line is kept beside them so its
            // other members are not lost.
            d.raw = whole_line();
            return d;
        }
        if (t == "hook_non_blocking_error") {
            // The members of hook_success without content, so the positions after command are one
            // earlier than there.
            return model::HookNonBlockingError{read_optional_string(a, "hookName"),
                                               read_optional_string(a, "hookEvent"),
                                               optional_id(a.find("toolUseID")),
                                               read_optional_string(a, "command"),
                                               read_optional_string(a, "stdout"),
                                               read_optional_string(a, "stderr"),
                                               read_exit_code(a),
                                               optional_i64(a.find("durationMs"))};
        }
        // content is a list of strings here, where hook_success reads a single text under the same
        // key.
        if (t == "hook_additional_context") {
            return model::HookAdditionalContext{read_optional_string(a, "hookName"),
                                                read_optional_string(a, "hookEvent"),
                                                optional_id(a.find("toolUseID")),
                                                member_string_list(a, "content")};
        }
    }
    // Reached when the type is absent or not a string, and also when it is a text matched by none
    // of the cases above. In the second case read_attachment still stores that text in
    // attachment_type.
    return model::OtherAttachment{whole_line()};
}

// The envelope is read last and is the only step that can fail, so on an error the detail is
// already written and the caller must discard the row. A type that is not a string, such as 7, is
// stored as an empty attachment_type.
template <class N>
Status<> read_attachment(const LineFields<N>& line, model::AttachmentEntry& e, value::RawValueTally& tally) {
    // An absent attachment reads as null: it has no members.
    N a = line[K::attachment];
    N type = a.find("type");
    const bool has_type = type && type.is_string();
    std::string_view t = has_type ? type.as_string() : std::string_view();
    e.detail = read_attachment_detail(line.line(), a, t, has_type, tally);
    e.attachment_type = std::string(t);
    return read_line_envelope(line, e.meta);
}

}  // namespace

// Matching is exact and case-sensitive, and an unknown type becomes `other` instead of an error,
// so its line is still kept. Two texts share the mode kind; read_entry_made looks at the text
// again to tell them apart.
model::EventKind entry_kind_for(std::string_view type) noexcept {
    using model::EventKind;
    if (type == "user") return EventKind::user;
    if (type == "assistant") return EventKind::assistant;
    if (type == "system") return EventKind::system;
    if (type == "mode" || type == "permission-mode") return EventKind::mode;
    if (type == "attachment") return EventKind::attachment;
    return EventKind::other;
}

// `out` must already hold the record for entry_kind_for(type), as append_entry and make_entry
// arrange. The alternative decides the reader: a row made as a user record is read as one whatever
// `type` says. On an error `out` may be half filled, so callers drop it.
template <class N>
Status<> read_entry_made(const LineFields<N>& line, std::string_view type, model::TranscriptEvent& out,
                         value::RawValueTally& tally) {
    // The row was made as the record of the type's kind: its alternative tells the kind
    // without matching the type text again.
    switch (model::kind_of(out)) {
        case model::EventKind::user: return read_user(line, std::get<model::UserEntry>(out), tally);
        case model::EventKind::assistant: return read_assistant(line, std::get<model::AssistantEntry>(out), tally);
        case model::EventKind::system: return read_system(line, std::get<model::SystemEntry>(out), tally);
        case model::EventKind::mode:
            // Any text but "mode" counts as permission_mode, which holds because entry_kind_for
            // gives this kind to just those two texts.
            return read_mode(line, type == "mode" ? model::ModeChannel::mode : model::ModeChannel::permission_mode,
                             std::get<model::ModeEntry>(out));
        case model::EventKind::attachment: return read_attachment(line, std::get<model::AttachmentEntry>(out), tally);
        case model::EventKind::other: break;
    }
    // Nothing below can fail: an unrecognised line is stored with its type text, copied because
    // `type` is only a view, and its whole JSON.
    auto& other = std::get<model::OtherEntry>(out);
    other.ty.assign(type);
    other.raw = line.line().keep(tally);
    return ok_status();
}

namespace {

// A row holding the default record of a kind, made where it is kept: a row is large, and
// making one record of it and then another writes it twice.
void make_entry(model::TranscriptEvent& out, model::EventKind kind) {
    // emplace destroys whatever record the row held before. A kind without a case here would leave
    // the old record in place, and read_entry_made would then read the line as that kind.
    switch (kind) {
        case model::EventKind::user: out.emplace<model::UserEntry>(); return;
        case model::EventKind::assistant: out.emplace<model::AssistantEntry>(); return;
        case model::EventKind::system: out.emplace<model::SystemEntry>(); return;
        case model::EventKind::mode: out.emplace<model::ModeEntry>(); return;
        case model::EventKind::other: out.emplace<model::OtherEntry>(); return;
        case model::EventKind::attachment: out.emplace<model::AttachmentEntry>(); return;
    }
}

}  // namespace

// The type is checked before `out` is touched, so a line without a text type leaves the row as it
// was. Any later error leaves a fresh record that may be partly filled.
template <class N>
Status<> read_entry_into(const LineFields<N>& line, model::TranscriptEvent& out, value::RawValueTally& tally) {
    std::string_view type = RZ_TRY(required_str(line[K::type], "type"));
    make_entry(out, entry_kind_for(type));
    return read_entry_made(line, type, out, tally);
}

// Returns the row by value; on an error the local row is dropped, so no partly read record gets
// out.
template <class N>
Result<model::TranscriptEvent> read_entry(const LineFields<N>& line, value::RawValueTally& tally) {
    model::TranscriptEvent out;
    RZ_TRY(read_entry_into(line, out, tally));
    return out;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A further node type, or another template called from outside, needs
// its own lines.
template Status<> read_user_fields(const LineFields<TreeNode>&, model::UserEntry&, value::RawValueTally&);
template Status<> read_user_fields(const LineFields<DomNode>&, model::UserEntry&, value::RawValueTally&);
template Status<> read_assistant_fields(const LineFields<TreeNode>&, model::AssistantEntry&);
template Status<> read_assistant_fields(const LineFields<DomNode>&, model::AssistantEntry&);
template Status<> read_entry_into(const LineFields<TreeNode>&, model::TranscriptEvent&, value::RawValueTally&);
template Status<> read_entry_into(const LineFields<DomNode>&, model::TranscriptEvent&, value::RawValueTally&);
template Status<> read_entry_made(const LineFields<TreeNode>&, std::string_view, model::TranscriptEvent&,
                                  value::RawValueTally&);
template Status<> read_entry_made(const LineFields<DomNode>&, std::string_view, model::TranscriptEvent&,
                                  value::RawValueTally&);
template Result<model::TranscriptEvent> read_entry(const LineFields<TreeNode>&, value::RawValueTally&);
template Result<model::TranscriptEvent> read_entry(const LineFields<DomNode>&, value::RawValueTally&);

// The node points at `line` and does not own it, so the value must stay alive for the call. The
// year rule is not applied here; read_entry_value does that on the result.
Result<model::TranscriptEvent> read_transcript_entry(const Value& line, value::RawValueTally& tally) {
    return read_entry(LineFields<TreeNode>(TreeNode(&line)), tally);
}

// The tally is local and dropped on return, for callers with no use for the counts. No year rule
// runs on this path either, so a row dated before year 1 is returned like any other.
Result<model::TranscriptEvent> read_watch_entry(const Value& line) {
    value::RawValueTally tally;
    return read_transcript_entry(line, tally);
}

}  // namespace rz::core::parse
