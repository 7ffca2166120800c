// The top-level reader of one raw transcript line: dispatch on `type`, then the entry's
// members in a fixed order (the order decides which error a bad line reports).
#include <string>

#include "core/parse/raw_readers.hpp"

namespace rz::core::parse {

using namespace value;

namespace {

Result<const Value*> message_content(const Value& line) {
    const Value* message = line.find("message");
    if (!message) return missing("message");
    const Value* content = message->find("content");
    if (!content) return missing("content");
    return content;
}

Result<model::TranscriptEvent> read_user(const Value& line, RawValueTally& tally) {
    const Value* tool_use_result = line.find("toolUseResult");
    std::optional<std::string> denial = optional_id_member(line, "toolDenialKind");
    const Value* content = RZ_TRY(message_content(line));
    model::UserEntry e;
    std::optional<std::string_view> denial_view;
    if (denial) denial_view = *denial;
    e.content = RZ_TRY(read_raw_user_content(*content, tool_use_result, denial_view, tally));
    e.meta = RZ_TRY(read_line_envelope(line));
    e.prompt_id = optional_str_member(line, "promptId");
    e.prompt_source = optional_str_member(line, "promptSource");
    e.queue_priority = optional_str_member(line, "queuePriority");
    e.image_paste_ids = read_image_paste_ids(line);
    e.source_tool_use_id = optional_id_member(line, "sourceToolUseID");
    e.source_tool_assistant_uuid = optional_id_member(line, "sourceToolAssistantUUID");
    e.mcp_meta = raw_value_member(tally, line, "mcpMeta");
    e.permission_mode = optional_str_member(line, "permissionMode");
    e.interrupted_message_id = optional_str_member(line, "interruptedMessageId");
    return model::TranscriptEvent(std::move(e));
}

Result<model::TranscriptEvent> read_assistant(const Value& line, RawValueTally& tally) {
    const Value* content = RZ_TRY(message_content(line));
    const Value& message = *line.find("message");
    model::AssistantEntry e;
    e.blocks = RZ_TRY(read_assistant_content_blocks(*content, tally));
    e.meta = RZ_TRY(read_line_envelope(line));
    e.model = std::string(RZ_TRY(required_str_member(message, "model")));
    e.stop_reason = optional_str_member(message, "stop_reason");
    e.usage = RZ_TRY(read_message_usage(message));
    e.request_id = optional_str_member(line, "requestId");
    e.forked_from = optional_str_member(line, "forkedFrom");
    e.attribution = read_attribution(line);
    e.api_error = read_api_error(line);
    return model::TranscriptEvent(std::move(e));
}

Result<model::TranscriptEvent> read_system(const Value& line, RawValueTally& tally) {
    model::SystemEntry e;
    e.meta = RZ_TRY(read_line_envelope(line));
    e.subtype = std::string(RZ_TRY(required_str_member(line, "subtype")));
    e.content = optional_str_member(line, "content");
    e.level = optional_str_member(line, "level");
    e.detail = read_raw_system_detail(line, tally);
    return model::TranscriptEvent(std::move(e));
}

Result<model::TranscriptEvent> read_mode(const Value& line, model::ModeChannel channel) {
    model::ModeEntry e;
    e.session_id = std::string(RZ_TRY(required_str_member(line, "sessionId")));
    e.channel = channel;
    const char* key = channel == model::ModeChannel::mode ? "mode" : "permissionMode";
    e.value = std::string(RZ_TRY(required_str_member(line, key)));
    return model::TranscriptEvent(std::move(e));
}

model::AttachmentDetail read_attachment_detail(const Value& line, const Value& a,
                                               std::string_view t, bool has_type,
                                               RawValueTally& tally) {
    auto whole_line = [&]() {
        if (value_has_content(line)) tally.shares_content = true;
        return line;
    };
    if (has_type) {
        if (t == "hook_success") {
            return model::HookSuccess{optional_str_member(a, "hookName"),
                                      optional_str_member(a, "hookEvent"),
                                      optional_id_member(a, "toolUseID"),
                                      optional_str_member(a, "command"),
                                      optional_str_member(a, "content"),
                                      optional_str_member(a, "stdout"),
                                      optional_str_member(a, "stderr"),
                                      optional_i64_member(a, "exitCode"),
                                      optional_i64_member(a, "durationMs")};
        }
        if (t == "hook_cancelled") {
            return model::HookCancelled{optional_str_member(a, "hookName"),
                                        optional_str_member(a, "hookEvent"),
                                        optional_id_member(a, "toolUseID"),
                                        optional_str_member(a, "command"),
                                        optional_i64_member(a, "durationMs"),
                                        exact_bool_member(a, "timedOut"),
                                        optional_i64_member(a, "timeoutMs")};
        }
        if (t == "queued_command") {
            model::QueuedCommand q;
            q.prompt = optional_str_member(a, "prompt");
            q.command_mode = optional_str_member(a, "commandMode");
            if (const Value* origin = a.find("origin")) q.origin = optional_str_member(*origin, "kind");
            return q;
        }
        if (t == "hook_blocking_error") {
            model::HookBlockingError h;
            h.hook_name = optional_str_member(a, "hookName");
            h.hook_event = optional_str_member(a, "hookEvent");
            h.tool_use_id = optional_id_member(a, "toolUseID");
            h.blocking_error = raw_value_member(tally, a, "blockingError");
            return h;
        }
        if (t == "async_hook_response") {
            model::AsyncHookResponse h;
            h.hook_name = optional_str_member(a, "hookName");
            h.hook_event = optional_str_member(a, "hookEvent");
            h.process_id = optional_str_member(a, "processId");
            h.stdout_text = optional_str_member(a, "stdout");
            h.stderr_text = optional_str_member(a, "stderr");
            h.exit_code = optional_i64_member(a, "exitCode");
            h.response = raw_value_member(tally, a, "response");
            return h;
        }
        if (t == "deferred_tools_delta") {
            model::DeferredToolsDelta d;
            d.added_names = member_string_list(a, "addedNames");
            d.removed_names = member_string_list(a, "removedNames");
            d.raw = whole_line();
            return d;
        }
        if (t == "hook_non_blocking_error") {
            return model::HookNonBlockingError{optional_str_member(a, "hookName"),
                                               optional_str_member(a, "hookEvent"),
                                               optional_id_member(a, "toolUseID"),
                                               optional_str_member(a, "command"),
                                               optional_str_member(a, "stdout"),
                                               optional_str_member(a, "stderr"),
                                               optional_i64_member(a, "exitCode"),
                                               optional_i64_member(a, "durationMs")};
        }
        if (t == "hook_additional_context") {
            return model::HookAdditionalContext{optional_str_member(a, "hookName"),
                                                optional_str_member(a, "hookEvent"),
                                                optional_id_member(a, "toolUseID"),
                                                member_string_list(a, "content")};
        }
    }
    return model::OtherAttachment{whole_line()};
}

Result<model::TranscriptEvent> read_attachment(const Value& line, RawValueTally& tally) {
    static const Value null_value;
    const Value* found = line.find("attachment");
    const Value& a = found ? *found : null_value;
    const Value* type = a.find("type");
    const bool has_type = type && type->is_string();
    std::string_view t = has_type ? type->as_string() : std::string_view();
    model::AttachmentEntry e;
    e.detail = read_attachment_detail(line, a, t, has_type, tally);
    e.attachment_type = std::string(t);
    e.meta = RZ_TRY(read_line_envelope(line));
    return model::TranscriptEvent(std::move(e));
}

}  // namespace

std::optional<std::vector<std::int64_t>> read_image_paste_ids(const Value& line) {
    const Value* ids = line.find("imagePasteIds");
    if (!ids || !ids->is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const Value& v : ids->as_array()) {
        if (auto n = v.exact_i64()) out.push_back(*n);
    }
    return out;
}

std::optional<std::int64_t> read_exit_code(const Value& object) {
    return optional_i64_member(object, "exitCode");
}

std::optional<std::string> read_optional_string(const Value& object, std::string_view key) {
    return optional_str_member(object, key);
}

Result<model::TranscriptEvent> read_transcript_entry(const Value& line, RawValueTally& tally) {
    std::string_view type = RZ_TRY(required_str_member(line, "type"));
    if (type == "user") return read_user(line, tally);
    if (type == "assistant") return read_assistant(line, tally);
    if (type == "system") return read_system(line, tally);
    if (type == "mode") return read_mode(line, model::ModeChannel::mode);
    if (type == "permission-mode") return read_mode(line, model::ModeChannel::permission_mode);
    if (type == "attachment") return read_attachment(line, tally);
    return model::TranscriptEvent(model::OtherEntry{std::string(type), read_value_field(tally, line)});
}

Result<model::TranscriptEvent> read_watch_entry(const Value& line) {
    RawValueTally tally;
    return read_transcript_entry(line, tally);
}

}  // namespace rz::core::parse
