// The JSON object of each entry kind, its details and usage spelled out member by member,
// so the key order stays the entry model's.
#include "core/render/event_json.hpp"

#include "core/model/entry_text.hpp"
#include "core/parse/driver.hpp"

namespace rz::core::render {

namespace {

using J = JsonTree;
using Pairs = std::vector<JsonMember>;

// An object of members written in place, each moved in: from a braced list, as the vector
// object_from_pairs takes, every member (its texts and parsed values) was copied once more.
template <std::size_t N>
J object_of(JsonMember (&&members)[N]) {
    // N is deduced from the braced list at the call, so one reservation fits every member. They
    // are appended in the order written there, and that order is the key order of the object:
    // moving a line in a caller's list moves the key in the output.
    Pairs out;
    out.reserve(N);
    // `m` is an lvalue even though the array arrived by rvalue reference, so without the explicit
    // move each key and value would be copied.
    for (JsonMember& m : members) out.push_back(std::move(m));
    return J::object(std::move(out));
}

J strings(const model::Texts& items) { return string_array(items); }

// An absent record becomes a null under its key; the key itself is not dropped. `build` runs only
// when there is a record, so it may read the fields without testing for presence. It can be a
// lambda or a plain function such as usage_json, and must return a JsonTree.
template <class T, class F>
J opt_object(const std::optional<T>& record, F&& build) {
    return record ? build(*record) : J::null();
}

// The four token counts are written straight from the record, while the two nested breakdowns are
// optional and go through opt_object. A usage without a cache breakdown therefore shows
// "cache_creation": null, not an object of zeros.
J usage_json(const model::Usage& u) {
    return object_of({
        {"input_tokens", J::i64(u.input_tokens)},
        {"output_tokens", J::i64(u.output_tokens)},
        {"cache_read_input_tokens", J::i64(u.cache_read_input_tokens)},
        {"cache_creation_input_tokens", J::i64(u.cache_creation_input_tokens)},
        {"cache_creation", opt_object(u.cache_creation,
                                      [](const model::CacheCreation& c) {
                                          return object_of({
                                              {"ephemeral_5m_input_tokens", J::i64(c.ephemeral_5m_input_tokens)},
                                              {"ephemeral_1h_input_tokens", J::i64(c.ephemeral_1h_input_tokens)},
                                          });
                                      })},
        {"service_tier", J::opt_string(u.service_tier)},
        {"inference_geo", J::opt_string(u.inference_geo)},
        {"server_tool_use", opt_object(u.server_tool_use,
                                       [](const model::ServerToolUse& s) {
                                           return object_of({
                                               {"web_search_requests", J::i64(s.web_search_requests)},
                                               {"web_fetch_requests", J::i64(s.web_fetch_requests)},
                                           });
                                       })},
    });
}

// The branch is picked at compile time for each alternative of the variant. The final else takes
// whatever no earlier branch names and needs a `raw` member: a new alternative that has one
// silently falls into it, and one without it does not compile. The object written carries no tag
// for its own kind.
J system_detail_json(const model::SystemDetail& detail) {
    return std::visit(
        [](const auto& d) -> J {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, model::StopHookSummary>) {
                // Each hook needs an object of its own, so the array is built before the braced
                // list below and moved into it. A summary without hooks yields an empty array
                // here, not null.
                J::Array infos;
                for (const model::HookInfo& h : d.hook_infos)
                    infos.push_back(object_of({{"command", J::string(h.command)},
                                               {"duration_ms", J::opt_i64(h.duration_ms)}}));
                return object_of({
                    {"hook_count", J::opt_i64(d.hook_count)},
                    {"hook_infos", J::array(std::move(infos))},
                    {"hook_errors", strings(d.hook_errors)},
                    {"hook_additional_context", strings(d.hook_additional_context)},
                    {"prevented_continuation", J::boolean(d.prevented_continuation)},
                    {"stop_reason", J::opt_string(d.stop_reason)},
                    {"has_output", J::boolean(d.has_output)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                });
            } else if constexpr (std::is_same_v<T, model::CompactBoundary>) {
                // preserved_segment and preserved_messages are separate records, each tested by
                // itself: either may be null while the other is an object. The lists of tools and
                // uuids have no such presence test and are passed on as they are.
                return object_of({
                    {"trigger", J::opt_string(d.trigger)},
                    {"pre_tokens", J::opt_i64(d.pre_tokens)},
                    {"post_tokens", J::opt_i64(d.post_tokens)},
                    {"duration_ms", J::opt_i64(d.duration_ms)},
                    {"cumulative_dropped_tokens", J::opt_i64(d.cumulative_dropped_tokens)},
                    {"pre_compact_discovered_tools", strings(d.pre_compact_discovered_tools)},
                    {"preserved_segment", opt_object(d.preserved_segment,
                                                     [](const model::PreservedSegment& s) {
                                                         return object_of({
                                                             {"head_uuid", J::opt_string(s.head_uuid)},
                                                             {"anchor_uuid", J::opt_string(s.anchor_uuid)},
                                                             {"tail_uuid", J::opt_string(s.tail_uuid)},
                                                         });
                                                     })},
                    {"preserved_messages", opt_object(d.preserved_messages,
                                                      [](const model::PreservedMessages& m) {
                                                          return object_of({
                                                              {"anchor_uuid", J::opt_string(m.anchor_uuid)},
                                                              {"uuids", strings(m.uuids)},
                                                              {"all_uuids", strings(m.all_uuids)},
                                                          });
                                                      })},
                    {"logical_parent_uuid", J::opt_string(d.logical_parent_uuid)},
                    {"precomputed", J::opt_bool(d.precomputed)},
                });
            } else if constexpr (std::is_same_v<T, model::TurnDuration>) {
                return object_of({
                    {"duration_ms", J::opt_i64(d.duration_ms)},
                    {"message_count", J::opt_i64(d.message_count)},
                    {"pending_workflow_count", J::opt_i64(d.pending_workflow_count)},
                    {"pending_background_agent_count", J::opt_i64(d.pending_background_agent_count)},
                });
            } else if constexpr (std::is_same_v<T, model::ModelRefusalFallback>) {
                return object_of({
                    {"api_refusal_category", J::opt_string(d.api_refusal_category)},
                    {"api_refusal_explanation", J::opt_string(d.api_refusal_explanation)},
                    {"trigger", J::opt_string(d.trigger)},
                    {"direction", J::opt_string(d.direction)},
                    {"original_model", J::opt_string(d.original_model)},
                    {"fallback_model", J::opt_string(d.fallback_model)},
                    {"retracted_message_uuids", strings(d.retracted_message_uuids)},
                    {"refused_user_message_uuid", J::opt_string(d.refused_user_message_uuid)},
                });
            } else {
                // For details without a branch above, the raw JSON is nested under one key and not
                // spread into the object, so its own keys cannot be mistaken for the ones spelled
                // out for known kinds.
                return object_of({{"raw", J::parsed(d.raw)}});
            }
        },
        detail);
}

// Works like system_detail_json, including the final else that relies on a `raw` member. Several
// hook kinds share keys such as hook_name and hook_event, but their key sets differ, so a change
// to one branch does not carry over to the others.
J attachment_detail_json(const model::AttachmentDetail& detail) {
    return std::visit(
        [](const auto& d) -> J {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, model::HookSuccess>) {
                // The keys are plain "stdout" and "stderr" while the fields end in _text: both
                // names are macros in the C standard library's stdio header, so fields named that
                // way could clash with them.
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                    {"command", J::opt_string(d.command)},
                    {"content", J::opt_string(d.content)},
                    {"stdout", J::opt_string(d.stdout_text)},
                    {"stderr", J::opt_string(d.stderr_text)},
                    {"exit_code", J::opt_i64(d.exit_code)},
                    {"duration_ms", J::opt_i64(d.duration_ms)},
                });
            } else if constexpr (std::is_same_v<T, model::HookBlockingError>) {
                // blocking_error is handed over as parsed JSON, not as a string, so a structured
                // error stays structured in the output. This kind writes no command, output or
                // exit code.
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                    {"blocking_error", J::opt_parsed(d.blocking_error)},
                });
            } else if constexpr (std::is_same_v<T, model::HookNonBlockingError>) {
                // Same keys as the success form except that "content" is missing, so a reader
                // handling both must not count on that key.
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                    {"command", J::opt_string(d.command)},
                    {"stdout", J::opt_string(d.stdout_text)},
                    {"stderr", J::opt_string(d.stderr_text)},
                    {"exit_code", J::opt_i64(d.exit_code)},
                    {"duration_ms", J::opt_i64(d.duration_ms)},
                });
            } else if constexpr (std::is_same_v<T, model::HookCancelled>) {
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                    {"command", J::opt_string(d.command)},
                    {"duration_ms", J::opt_i64(d.duration_ms)},
                    {"timed_out", J::opt_bool(d.timed_out)},
                    {"timeout_ms", J::opt_i64(d.timeout_ms)},
                });
            } else if constexpr (std::is_same_v<T, model::HookAdditionalContext>) {
                // "content" is a list of strings here, whereas in the success form it is a single
                // optional text. Code that reads the key has to know the attachment kind first.
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"tool_use_id", J::opt_string(d.tool_use_id)},
                    {"content", strings(d.content)},
                });
            } else if constexpr (std::is_same_v<T, model::AsyncHookResponse>) {
                // This kind is identified by a process id and has no tool_use_id, command or
                // duration keys. Its response goes out as parsed JSON beside the plain output
                // texts.
                return object_of({
                    {"hook_name", J::opt_string(d.hook_name)},
                    {"hook_event", J::opt_string(d.hook_event)},
                    {"process_id", J::opt_string(d.process_id)},
                    {"stdout", J::opt_string(d.stdout_text)},
                    {"stderr", J::opt_string(d.stderr_text)},
                    {"exit_code", J::opt_i64(d.exit_code)},
                    {"response", J::opt_parsed(d.response)},
                });
            } else if constexpr (std::is_same_v<T, model::QueuedCommand>) {
                return object_of({
                    {"prompt", J::opt_string(d.prompt)},
                    {"command_mode", J::opt_string(d.command_mode)},
                    {"origin", J::opt_string(d.origin)},
                });
            } else if constexpr (std::is_same_v<T, model::DeferredToolsDelta>) {
                // Both counts are taken from the lists written below them, so they cannot
                // disagree: three added names and one removed give 3 and 1. This kind also has a
                // `raw` member, so without this branch it would still compile through the final
                // else and lose the other four keys.
                return object_of({
                    {"added_count", J::u64(d.added_names.size())},
                    {"removed_count", J::u64(d.removed_names.size())},
                    {"added_names", strings(d.added_names)},
                    {"removed_names", strings(d.removed_names)},
                    {"raw", J::parsed(d.raw)},
                });
            } else {
                // Same single-key shape as the fallback for system details, so one reader can
                // handle unrecognised details of both sorts.
                return object_of({{"raw", J::parsed(d.raw)}});
            }
        },
        detail);
}

// Adds to the caller's list and does not return an object, so these members sit at the top level
// next to "i" and "kind". The order of the calls is the key order.
void append_user(Pairs& pairs, const model::UserEntry& e) {
    pairs.emplace_back("meta", render_entry_meta_json(e.meta));
    // Declared ahead of the branch because plain content has no blocks: the array then stays empty
    // and "blocks" is written as an empty array, with the whole content under "text".
    J::Array blocks;
    if (const auto* text = std::get_if<model::Text>(&e.content)) {
        pairs.emplace_back("text", J::string(*text));
    } else {
        const auto& list = std::get<std::vector<model::ContentBlock>>(e.content);
        // The text is built from the full list in its original order, so the regrouping of blocks
        // below does not affect it.
        pairs.emplace_back("text", J::string(model::blocks_text(list)));
        // Two passes put the text blocks first and the tool results after them, each group in its
        // original order. A list of result A, text B, result C, text D comes out as B, D, A, C.
        // Blocks of other kinds are left out, so positions in this array do not match positions in
        // the entry.
        for (const auto& b : list)
            if (std::holds_alternative<model::TextBlock>(b)) blocks.push_back(render_block_json(b));
        for (const auto& b : list)
            if (std::holds_alternative<model::ToolResultBlock>(b)) blocks.push_back(render_block_json(b));
    }
    pairs.emplace_back("blocks", J::array(std::move(blocks)));
    // This flag and the next are worked out from the entry at each rendering, not read from a
    // stored field. The message id that can mark an interruption is also written out by itself as
    // the last member.
    pairs.emplace_back("interrupted", J::boolean(model::entry_is_interrupted(e)));
    pairs.emplace_back("is_agent_injected", J::boolean(model::entry_is_agent_injected(e)));
    pairs.emplace_back("prompt_id", J::opt_string(e.prompt_id));
    pairs.emplace_back("prompt_source", J::opt_string(e.prompt_source));
    pairs.emplace_back("queue_priority", J::opt_string(e.queue_priority));
    // Three cases stay distinct: no list gives null, an empty list gives an empty array, and ids 3
    // and 7 give an array of those two numbers. Folding the first two together would hide whether
    // the entry had a list at all.
    J ids = J::null();
    if (e.image_paste_ids) {
        J::Array items;
        for (std::int64_t id : *e.image_paste_ids) items.push_back(J::i64(id));
        ids = J::array(std::move(items));
    }
    pairs.emplace_back("image_paste_ids", std::move(ids));
    pairs.emplace_back("source_tool_use_id", J::opt_string(e.source_tool_use_id));
    pairs.emplace_back("source_tool_assistant_uuid", J::opt_string(e.source_tool_assistant_uuid));
    pairs.emplace_back("mcp_meta", J::opt_parsed(e.mcp_meta));
    pairs.emplace_back("permission_mode", J::opt_string(e.permission_mode));
    pairs.emplace_back("interrupted_message_id", J::opt_string(e.interrupted_message_id));
}

// Appends to the caller's list as append_user does, but an assistant entry always has a block
// list, so there is no plain-text case to tell apart.
void append_assistant(Pairs& pairs, const model::AssistantEntry& e) {
    pairs.emplace_back("meta", render_entry_meta_json(e.meta));
    pairs.emplace_back("model", J::string(e.model));
    pairs.emplace_back("text", J::string(model::blocks_text(e.blocks)));
    J::Array blocks;
    // Every block yields exactly one element, whatever its kind, so the size is known in advance.
    // Unlike the user entry's array, this one keeps all blocks in their original order, and index
    // n here is block n of the entry.
    blocks.reserve(e.blocks.size());
    for (const auto& b : e.blocks) blocks.push_back(render_block_json(b));
    pairs.emplace_back("blocks", J::array(std::move(blocks)));
    pairs.emplace_back("stop_reason", J::opt_string(e.stop_reason));
    // usage_json serves as the builder and is called only when the entry recorded its usage;
    // otherwise the member is null.
    pairs.emplace_back("usage", opt_object(e.usage, usage_json));
    pairs.emplace_back("request_id", J::opt_string(e.request_id));
    pairs.emplace_back("forked_from", J::opt_string(e.forked_from));
    pairs.emplace_back("attribution", opt_object(e.attribution, [](const model::Attribution& a) {
                           return object_of({
                               {"plugin", J::opt_string(a.plugin)},
                               {"skill", J::opt_string(a.skill)},
                               {"mcp_server", J::opt_string(a.mcp_server)},
                               {"mcp_tool", J::opt_string(a.mcp_tool)},
                           });
                       }));
    // As with attribution, the whole record is null when absent. A present record always gives an
    // object with all three keys, so an error is recognised by the member not being null, whatever
    // its fields hold.
    pairs.emplace_back("api_error", opt_object(e.api_error, [](const model::ApiError& a) {
                           return object_of({
                               {"error", J::opt_string(a.error)},
                               {"status", J::opt_i64(a.status)},
                               {"details", J::opt_string(a.details)},
                           });
                       }));
}

}  // namespace

// Shared by user, assistant, system and attachment entries, so a key changed here changes in all
// four. Mode and other entries have no "meta" member. The version field is written under the key
// "tc_version", the one key here that differs from its field's name.
JsonTree render_entry_meta_json(const model::EntryMeta& m) {
    return object_of({
        {"uuid", J::string(m.uuid)},
        {"parent_uuid", J::opt_string(m.parent_uuid)},
        {"session_id", J::string(m.session_id)},
        {"timestamp", J::timestamp(m.timestamp)},
        {"cwd", J::opt_string(m.cwd)},
        {"git_branch", J::opt_string(m.git_branch)},
        {"tc_version", J::opt_string(m.version)},
        {"is_sidechain", J::boolean(m.is_sidechain)},
        {"is_meta", J::boolean(m.is_meta)},
        {"entrypoint", J::opt_string(m.entrypoint)},
        {"is_compact_summary", J::boolean(m.is_compact_summary)},
        {"is_visible_in_transcript_only", J::boolean(m.is_visible_in_transcript_only)},
        {"user_type", J::opt_string(m.user_type)},
        {"slug", J::opt_string(m.slug)},
    });
}

// Every branch writes "type" first, and that value tells a reader which other keys to expect.
// append_assistant sends all kinds through here, append_user only text and tool results.
JsonTree render_block_json(const model::ContentBlock& block) {
    return std::visit(
        [](const auto& b) -> J {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, model::TextBlock>) {
                return object_of({{"type", J::string("text")}, {"text", J::string(b.text)}});
            } else if constexpr (std::is_same_v<T, model::ThinkingBlock>) {
                return object_of({{"type", J::string("thinking")}, {"thinking", J::string(b.thinking)}});
            } else if constexpr (std::is_same_v<T, model::ToolUseBlock>) {
                // The input is nested as parsed JSON, so a reader can reach its members directly
                // without decoding a string a second time.
                return object_of({{"type", J::string("tool_use")},
                                  {"id", J::string(b.id)},
                                  {"name", J::string(b.name)},
                                  {"input", J::parsed(b.input)}});
            } else if constexpr (std::is_same_v<T, model::ToolResultBlock>) {
                // "content" is the result as text, while "tool_use_result" is a separate, optional
                // JSON value. They are independent fields, and neither is derived from the other
                // here.
                return object_of({{"type", J::string("tool_result")},
                                  {"tool_use_id", J::string(b.tool_use_id)},
                                  {"content", J::string(b.content)},
                                  {"is_error", J::boolean(b.is_error)},
                                  {"is_async", J::boolean(b.is_async)},
                                  {"tool_use_result", J::opt_parsed(b.tool_use_result)},
                                  {"denial_kind", J::opt_string(b.denial_kind)}});
            } else if constexpr (std::is_same_v<T, model::FallbackBlock>) {
                return object_of({{"type", J::string("fallback")},
                                  {"from_model", J::string(b.from_model)},
                                  {"to_model", J::string(b.to_model)}});
            } else {
                // A block of a kind not named above keeps its own type string, so "type" is
                // present here too, and its JSON goes under "raw" unchanged in place.
                return object_of({{"type", J::string(b.ty)}, {"raw", J::parsed(b.raw)}});
            }
        },
        block);
}

// Builds one flat object: the caller's index and the kind name first, then the members of the
// entry's own kind. The index is echoed as given and not checked against anything.
JsonTree render_event_json(std::uint64_t index, const model::TranscriptEvent& event) {
    // The index, the kind and the fourteen members from append_user make 16, which leaves eight of
    // the 24 slots for later additions. Going beyond that only costs a reallocation.
    Pairs pairs;
    // A user entry's members and the few a grep hit adds to them: one allocation.
    pairs.reserve(24);
    pairs.emplace_back("i", J::u64(index));
    pairs.emplace_back("kind", J::string(model::event_kind_name(model::kind_of(event))));
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, model::UserEntry>) {
                append_user(pairs, e);
            } else if constexpr (std::is_same_v<T, model::AssistantEntry>) {
                append_assistant(pairs, e);
            } else if constexpr (std::is_same_v<T, model::SystemEntry>) {
                // The detail object does not name its own kind, so the subtype written beside it
                // is what a reader has to go by.
                pairs.emplace_back("meta", render_entry_meta_json(e.meta));
                pairs.emplace_back("subtype", J::string(e.subtype));
                pairs.emplace_back("content", J::opt_string(e.content));
                pairs.emplace_back("level", J::opt_string(e.level));
                pairs.emplace_back("detail", system_detail_json(e.detail));
            } else if constexpr (std::is_same_v<T, model::ModeEntry>) {
                // Mode entries carry a session id directly and have no meta record, so a reader
                // looking for the session must check this member as well as the one inside "meta".
                pairs.emplace_back("session_id", J::string(e.session_id));
                // Any channel other than `mode` is written as "permission-mode", so a further
                // channel value would need a case of its own here.
                pairs.emplace_back("channel",
                                   J::string(e.channel == model::ModeChannel::mode ? "mode" : "permission-mode"));
                pairs.emplace_back("value", J::string(e.value));
            } else if constexpr (std::is_same_v<T, model::OtherEntry>) {
                pairs.emplace_back("type", J::string(e.ty));
                pairs.emplace_back("raw", J::parsed(e.raw));
            } else {
                // Reached by attachments, the one kind not tested by name. It reads
                // attachment_type, so a new entry kind without that field stops the build here and
                // does not get rendered as an attachment.
                pairs.emplace_back("meta", render_entry_meta_json(e.meta));
                pairs.emplace_back("attachment_type", J::string(e.attachment_type));
                pairs.emplace_back("detail", attachment_detail_json(e.detail));
            }
        },
        event);
    // The list is moved on because it owns every nested tree built above; it must not be read
    // after this call.
    return object_from_pairs(std::move(pairs));
}

}  // namespace rz::core::render
