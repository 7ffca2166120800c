// The stored form of the `detail` of system and attachment entries: every detail record as a
// codec field table, the two detail enums as one-member variant objects, and the named
// readers and plain-buffer writers the stored entry codec calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/model/entry.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::model::stored {

// ---- Names ----
// The detail tables below read their variant names, and the turn-duration record its keys,
// through these.

// Where a variant name is due: the name read and mapped to its index, or the
// unknown-variant error at the name.
support::Result<std::size_t> read_system_detail_tag(codec::PullReader& r);
// Declared ahead of `kAttachmentDetail` because that table takes the function's address. The name
// is looked up by `attachment_detail_variant_index`, so its index is the one the table's
// alternatives are numbered by.
support::Result<std::size_t> read_attachment_detail_tag(codec::PullReader& r);

// Exact, case-sensitive name lookups; the errors carry no position.
support::Result<std::size_t> system_detail_variant_index(std::string_view name);
// The index equals the number in the matching `newtype_alt`: "QueuedCommand" gives 6, while
// "queuedCommand" gives the unknown-variant error.
support::Result<std::size_t> attachment_detail_variant_index(std::string_view name);
// Gives the place of the key in the field order of `kTurnDuration`: "duration_ms" is 0 and
// "pending_background_agent_count" is 3. Reordering the fields there changes these numbers.
support::Result<std::size_t> turn_duration_field_index(std::string_view key);

// The one JSON value of an `Other` detail, held in its wrapper struct, as a field kind.
template <class T, value::Value T::*M>
struct RawMemberKind {
    using value_type = T;
    // Not optional, since a null is itself a value the wrapper can hold, not a sign that the
    // wrapper is absent.
    static constexpr bool kOptional = false;
    // Sets only the member `M` of `out`, and passes the caller's family on to the raw reader.
    support::Status<> read(codec::PullReader& r, const codec::Family& f, T& out) const {
        return codec::raw.read(r, f, out.*M);
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const T& v) const {
        // Writes the held value without an object for the wrapper struct: a wrapper holding 5
        // gives 5, and the variant around it makes that {"Other":5}.
        return codec::raw.write(w, v.*M);
    }
};

// ---- System detail records ----

// Readers of the nested records, at the reader's position (tables below).
support::Result<HookInfo> read_hook_info(codec::PullReader& r);
// An optional nested record: null gives absent.
support::Result<std::optional<PreservedSegment>> read_preserved_segment(codec::PullReader& r);
// A plain function, not a template, so that `kOptPreservedMessages` below can take its address as
// a template argument.
support::Result<std::optional<PreservedMessages>> read_preserved_messages(codec::PullReader& r);

// The quoted keys are the stored names and the member pointers the in-memory ones. A member can be
// renamed freely, but a changed key no longer matches records that are already stored. `command`
// is plain text with no absent state, while `duration_ms` may be absent.
inline constexpr auto kHookInfo = codec::record<HookInfo>(
    "HookInfo", codec::kStoredModelFamily, codec::field("command", &HookInfo::command, codec::text),
    codec::field("duration_ms", &HookInfo::duration_ms, codec::optional(codec::i64)));

// Written by the element's table over any sink.
template <auto& Kind>
struct WriteByKind {
    // `Kind` is bound by reference, so it has to be a named object with static storage, as the
    // `inline constexpr` tables here are; a temporary cannot be passed. The functor itself holds
    // no state.
    template <support::JsonOutput W, class T>
    support::WriteStatus operator()(W& w, const T& v) const {
        return Kind.write(w, v);
    }
};

// Named separately, not written inline in the list below, because `WriteByKind` needs an object it
// can refer to.
inline constexpr auto kHookInfoKind = codec::nested(kHookInfo);
// An element is read through the function `read_hook_info` and written through `kHookInfoKind`.
// Both end at the table `kHookInfo`, so a field added there reaches both directions.
inline constexpr auto kHookInfos =
    codec::list(codec::EntryPointKind<HookInfo, &read_hook_info, WriteByKind<kHookInfoKind>>{});

// `hook_count` and `hook_infos` are stored side by side and nothing in this table compares them,
// so a reader of the record must not take the count for the length of the list. The two booleans
// have no absent state, unlike `hook_count`, `stop_reason` and `tool_use_id`.
inline constexpr auto kStopHookSummary = codec::record<StopHookSummary>(
    "StopHookSummary", codec::kStoredModelFamily,
    codec::field("hook_count", &StopHookSummary::hook_count, codec::optional(codec::i64)),
    codec::field("hook_infos", &StopHookSummary::hook_infos, kHookInfos),
    codec::field("hook_errors", &StopHookSummary::hook_errors, codec::list(codec::text)),
    codec::field("hook_additional_context", &StopHookSummary::hook_additional_context, codec::list(codec::text)),
    codec::field("prevented_continuation", &StopHookSummary::prevented_continuation, codec::boolean),
    codec::field("stop_reason", &StopHookSummary::stop_reason, codec::optional(codec::text)),
    codec::field("has_output", &StopHookSummary::has_output, codec::boolean),
    codec::field("tool_use_id", &StopHookSummary::tool_use_id, codec::optional(codec::text)));

// Each uuid is optional by itself, so a segment that has a head but no tail can be held and
// stored. Code that walks a segment has to test each of them.
inline constexpr auto kPreservedSegment = codec::record<PreservedSegment>(
    "PreservedSegment", codec::kStoredModelFamily,
    codec::field("head_uuid", &PreservedSegment::head_uuid, codec::optional(codec::text)),
    codec::field("anchor_uuid", &PreservedSegment::anchor_uuid, codec::optional(codec::text)),
    codec::field("tail_uuid", &PreservedSegment::tail_uuid, codec::optional(codec::text)));

// `uuids` and `all_uuids` are independent lists: the table does not check that one contains the
// other or that `anchor_uuid` occurs in either. A list member has no absent state of its own, so
// in memory only emptiness can stand for nothing.
inline constexpr auto kPreservedMessages = codec::record<PreservedMessages>(
    "PreservedMessages", codec::kStoredModelFamily,
    codec::field("anchor_uuid", &PreservedMessages::anchor_uuid, codec::optional(codec::text)),
    codec::field("uuids", &PreservedMessages::uuids, codec::list(codec::text)),
    codec::field("all_uuids", &PreservedMessages::all_uuids, codec::list(codec::text)));

// Null reads as an absent record; an empty object is a present record with nothing set.
inline constexpr auto kOptPreservedSegmentKind = codec::optional(codec::nested(kPreservedSegment));
// The plain kind that does the work for both directions. It stays apart from
// `kOptPreservedMessages`, whose reader is the function that reads through this kind; merging the
// two would make that reader call itself.
inline constexpr auto kOptPreservedMessagesKind = codec::optional(codec::nested(kPreservedMessages));
// Same value type as the plain kind above, but reading goes through the named function. The
// trailing `true` is given for the two optional records and left at its default for the elements
// of `kHookInfos`, whose value type is not optional.
inline constexpr auto kOptPreservedSegment =
    codec::EntryPointKind<std::optional<PreservedSegment>, &read_preserved_segment,
                          WriteByKind<kOptPreservedSegmentKind>, true>{};
// Built as `kOptPreservedSegment` is; a change to how optional nested records are read or written
// has to be made in both.
inline constexpr auto kOptPreservedMessages =
    codec::EntryPointKind<std::optional<PreservedMessages>, &read_preserved_messages,
                          WriteByKind<kOptPreservedMessagesKind>, true>{};

// The two preserved records go through their entry points while the other members are handled by
// the codec's basic kinds. `precomputed` has three states, absent, false and true, so testing only
// whether it is set does not tell its value. The token counts are signed 64-bit numbers, and no
// relation between `pre_tokens` and `post_tokens` is enforced here.
inline constexpr auto kCompactBoundary = codec::record<CompactBoundary>(
    "CompactBoundary", codec::kStoredModelFamily,
    codec::field("trigger", &CompactBoundary::trigger, codec::optional(codec::text)),
    codec::field("pre_tokens", &CompactBoundary::pre_tokens, codec::optional(codec::i64)),
    codec::field("post_tokens", &CompactBoundary::post_tokens, codec::optional(codec::i64)),
    codec::field("duration_ms", &CompactBoundary::duration_ms, codec::optional(codec::i64)),
    codec::field("cumulative_dropped_tokens", &CompactBoundary::cumulative_dropped_tokens,
                 codec::optional(codec::i64)),
    codec::field("pre_compact_discovered_tools", &CompactBoundary::pre_compact_discovered_tools,
                 codec::list(codec::text)),
    codec::field("preserved_segment", &CompactBoundary::preserved_segment, kOptPreservedSegment),
    codec::field("preserved_messages", &CompactBoundary::preserved_messages, kOptPreservedMessages),
    codec::field("logical_parent_uuid", &CompactBoundary::logical_parent_uuid, codec::optional(codec::text)),
    codec::field("precomputed", &CompactBoundary::precomputed, codec::optional(codec::boolean)));

// Keys are mapped to fields by `turn_duration_field_index`, which searches this table's own key
// array. A new field is therefore found without touching the function, but its place in the list
// decides its index, and the lookup and the table have to agree on it.
inline constexpr auto kTurnDuration = codec::with_key_index(
    codec::record<TurnDuration>(
        "TurnDuration", codec::kStoredModelFamily,
        codec::field("duration_ms", &TurnDuration::duration_ms, codec::optional(codec::i64)),
        codec::field("message_count", &TurnDuration::message_count, codec::optional(codec::i64)),
        codec::field("pending_workflow_count", &TurnDuration::pending_workflow_count, codec::optional(codec::i64)),
        codec::field("pending_background_agent_count", &TurnDuration::pending_background_agent_count,
                     codec::optional(codec::i64))),
    &turn_duration_field_index);

// `retracted_message_uuids` is the one list in this record, so no retracted messages means an
// empty list, while the other members have an absent state that differs from an empty text.
// `refused_user_message_uuid` is a single id and is not checked against that list.
inline constexpr auto kModelRefusalFallback = codec::record<ModelRefusalFallback>(
    "ModelRefusalFallback", codec::kStoredModelFamily,
    codec::field("api_refusal_category", &ModelRefusalFallback::api_refusal_category, codec::optional(codec::text)),
    codec::field("api_refusal_explanation", &ModelRefusalFallback::api_refusal_explanation,
                 codec::optional(codec::text)),
    codec::field("trigger", &ModelRefusalFallback::trigger, codec::optional(codec::text)),
    codec::field("direction", &ModelRefusalFallback::direction, codec::optional(codec::text)),
    codec::field("original_model", &ModelRefusalFallback::original_model, codec::optional(codec::text)),
    codec::field("fallback_model", &ModelRefusalFallback::fallback_model, codec::optional(codec::text)),
    codec::field("retracted_message_uuids", &ModelRefusalFallback::retracted_message_uuids,
                 codec::list(codec::text)),
    codec::field("refused_user_message_uuid", &ModelRefusalFallback::refused_user_message_uuid,
                 codec::optional(codec::text)));

// {"StopHookSummary":{…}}, …, {"Other":<any JSON value>}; the variant is not checked
// against the entry's subtype.
inline constexpr auto kSystemDetail = codec::with_tag_reader(
    codec::variant<SystemDetail>(
        codec::newtype_alt<0>("StopHookSummary", codec::nested(kStopHookSummary)),
        codec::newtype_alt<1>("CompactBoundary", codec::nested(kCompactBoundary)),
        codec::newtype_alt<2>("TurnDuration", codec::nested(kTurnDuration)),
        codec::newtype_alt<3>("ModelRefusalFallback", codec::nested(kModelRefusalFallback)),
        codec::newtype_alt<4>("Other", RawMemberKind<OtherSystemDetail, &OtherSystemDetail::raw>{})),
    &read_system_detail_tag);

// ---- Attachment detail records ----

inline constexpr auto kHookSuccess = codec::record<HookSuccess>(
    "HookSuccess", codec::kStoredModelFamily,
    codec::field("hook_name", &HookSuccess::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &HookSuccess::hook_event, codec::optional(codec::text)),
    codec::field("tool_use_id", &HookSuccess::tool_use_id, codec::optional(codec::text)),
    codec::field("command", &HookSuccess::command, codec::optional(codec::text)),
    codec::field("content", &HookSuccess::content, codec::optional(codec::text)),
    codec::field("stdout", &HookSuccess::stdout_text, codec::optional(codec::text)),
    codec::field("stderr", &HookSuccess::stderr_text, codec::optional(codec::text)),
    codec::field("exit_code", &HookSuccess::exit_code, codec::optional(codec::i64)),
    codec::field("duration_ms", &HookSuccess::duration_ms, codec::optional(codec::i64)));

// `blocking_error` is raw, so it can hold a text, an object or another JSON value; code that uses
// it must look at the kind first. This record has no `command`, output or exit code members,
// unlike `kHookNonBlockingError`.
inline constexpr auto kHookBlockingError = codec::record<HookBlockingError>(
    "HookBlockingError", codec::kStoredModelFamily,
    codec::field("hook_name", &HookBlockingError::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &HookBlockingError::hook_event, codec::optional(codec::text)),
    codec::field("tool_use_id", &HookBlockingError::tool_use_id, codec::optional(codec::text)),
    // A stored null reads as absent; a null held in memory is written as null.
    codec::field("blocking_error", &HookBlockingError::blocking_error, codec::optional(codec::raw)));

// The keys "stdout" and "stderr" map to `stdout_text` and `stderr_text`: the bare names are macros
// of the C standard library and would be replaced wherever its header is included. The fields are
// those of `kHookSuccess` without `content`.
inline constexpr auto kHookNonBlockingError = codec::record<HookNonBlockingError>(
    "HookNonBlockingError", codec::kStoredModelFamily,
    codec::field("hook_name", &HookNonBlockingError::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &HookNonBlockingError::hook_event, codec::optional(codec::text)),
    codec::field("tool_use_id", &HookNonBlockingError::tool_use_id, codec::optional(codec::text)),
    codec::field("command", &HookNonBlockingError::command, codec::optional(codec::text)),
    codec::field("stdout", &HookNonBlockingError::stdout_text, codec::optional(codec::text)),
    codec::field("stderr", &HookNonBlockingError::stderr_text, codec::optional(codec::text)),
    codec::field("exit_code", &HookNonBlockingError::exit_code, codec::optional(codec::i64)),
    codec::field("duration_ms", &HookNonBlockingError::duration_ms, codec::optional(codec::i64)));

// An absent `timed_out` is kept apart from false, so a cancelled hook can be stored without saying
// whether time ran out. `duration_ms` and `timeout_ms` are separate values and neither is derived
// from the other here.
inline constexpr auto kHookCancelled = codec::record<HookCancelled>(
    "HookCancelled", codec::kStoredModelFamily,
    codec::field("hook_name", &HookCancelled::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &HookCancelled::hook_event, codec::optional(codec::text)),
    codec::field("tool_use_id", &HookCancelled::tool_use_id, codec::optional(codec::text)),
    codec::field("command", &HookCancelled::command, codec::optional(codec::text)),
    codec::field("duration_ms", &HookCancelled::duration_ms, codec::optional(codec::i64)),
    codec::field("timed_out", &HookCancelled::timed_out, codec::optional(codec::boolean)),
    codec::field("timeout_ms", &HookCancelled::timeout_ms, codec::optional(codec::i64)));

// `content` is a list of texts here but one optional text in `kHookSuccess`. The same key has a
// different shape in each variant, so the fields of one record cannot be read by the other's
// table.
inline constexpr auto kHookAdditionalContext = codec::record<HookAdditionalContext>(
    "HookAdditionalContext", codec::kStoredModelFamily,
    codec::field("hook_name", &HookAdditionalContext::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &HookAdditionalContext::hook_event, codec::optional(codec::text)),
    codec::field("tool_use_id", &HookAdditionalContext::tool_use_id, codec::optional(codec::text)),
    codec::field("content", &HookAdditionalContext::content, codec::list(codec::text)));

// `process_id` is text, not a number, and is kept as it was given. The output members follow the
// naming of `kHookSuccess`, with the bare names used only as stored keys.
inline constexpr auto kAsyncHookResponse = codec::record<AsyncHookResponse>(
    "AsyncHookResponse", codec::kStoredModelFamily,
    codec::field("hook_name", &AsyncHookResponse::hook_name, codec::optional(codec::text)),
    codec::field("hook_event", &AsyncHookResponse::hook_event, codec::optional(codec::text)),
    codec::field("process_id", &AsyncHookResponse::process_id, codec::optional(codec::text)),
    codec::field("stdout", &AsyncHookResponse::stdout_text, codec::optional(codec::text)),
    codec::field("stderr", &AsyncHookResponse::stderr_text, codec::optional(codec::text)),
    codec::field("exit_code", &AsyncHookResponse::exit_code, codec::optional(codec::i64)),
    // As blocking_error: a held null does not survive a round trip.
    codec::field("response", &AsyncHookResponse::response, codec::optional(codec::raw)));

// Each member is optional, so {"QueuedCommand":{}} is still a queued command, only with nothing
// set. Callers cannot count on a prompt being there.
inline constexpr auto kQueuedCommand = codec::record<QueuedCommand>(
    "QueuedCommand", codec::kStoredModelFamily,
    codec::field("prompt", &QueuedCommand::prompt, codec::optional(codec::text)),
    codec::field("command_mode", &QueuedCommand::command_mode, codec::optional(codec::text)),
    codec::field("origin", &QueuedCommand::origin, codec::optional(codec::text)));

// The two name lists are stored next to `raw` and nothing here derives them from it. Code that
// changes one of the three in memory has to update the others itself if they are to agree.
inline constexpr auto kDeferredToolsDelta = codec::record<DeferredToolsDelta>(
    "DeferredToolsDelta", codec::kStoredModelFamily,
    codec::field("added_names", &DeferredToolsDelta::added_names, codec::list(codec::text)),
    codec::field("removed_names", &DeferredToolsDelta::removed_names, codec::list(codec::text)),
    // Required, and a null here is a held value, kept both ways.
    codec::field("raw", &DeferredToolsDelta::raw, codec::raw));

// The number in each `newtype_alt` names the alternative of `AttachmentDetail`, and the tag reader
// returns a position in the table's name list. The two must agree: "HookCancelled" is the fourth
// name, index 3, and selects alternative 3. A case inserted in the middle shifts the numbers after
// it, so table and type have to be changed together.
inline constexpr auto kAttachmentDetail = codec::with_tag_reader(
    codec::variant<AttachmentDetail>(
        codec::newtype_alt<0>("HookSuccess", codec::nested(kHookSuccess)),
        codec::newtype_alt<1>("HookBlockingError", codec::nested(kHookBlockingError)),
        codec::newtype_alt<2>("HookNonBlockingError", codec::nested(kHookNonBlockingError)),
        codec::newtype_alt<3>("HookCancelled", codec::nested(kHookCancelled)),
        codec::newtype_alt<4>("HookAdditionalContext", codec::nested(kHookAdditionalContext)),
        codec::newtype_alt<5>("AsyncHookResponse", codec::nested(kAsyncHookResponse)),
        codec::newtype_alt<6>("QueuedCommand", codec::nested(kQueuedCommand)),
        codec::newtype_alt<7>("DeferredToolsDelta", codec::nested(kDeferredToolsDelta)),
        codec::newtype_alt<8>("Other", RawMemberKind<OtherAttachment, &OtherAttachment::raw>{})),
    &read_attachment_detail_tag);

// The two details read and written by their tables above, compiled once in
// stored_details.cpp over the two sinks every writer reduces to; the `detail` members of the
// stored system and attachment entries.
support::Status<> read_system_detail_into(codec::PullReader& r, const codec::Family& f, SystemDetail& out);
// One overload for each concrete sink. A further sink needs a declaration here, a body in the
// source file and a place in `kSystemDetailKind`; the stored text itself stays defined by the
// table.
support::WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::RecordBuffer>& w, const SystemDetail& d);
support::WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const SystemDetail& d);
support::WriteStatus write_system_detail_any(support::LimitedJsonWriter<support::AnyCounter>& w, const SystemDetail& d);
// `f` is there to fit the signature that `OutOfLineKind` takes; the definition ignores it and
// reads under the stored-model family.
support::Status<> read_attachment_detail_into(codec::PullReader& r, const codec::Family& f, AttachmentDetail& out);
support::WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::RecordBuffer>& w,
                                                 const AttachmentDetail& d);
support::WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::AnyBuffer>& w,
                                                 const AttachmentDetail& d);
support::WriteStatus write_attachment_detail_any(support::LimitedJsonWriter<support::AnyCounter>& w,
                                                 const AttachmentDetail& d);
// The same function name appears three times, and the type of the member being initialized picks
// the overload each time. Inside an entry's table this kind stands for the whole detail, so the
// users of it need not instantiate the variant table again.
inline constexpr codec::OutOfLineKind<SystemDetail> kSystemDetailKind{
    &read_system_detail_into, &write_system_detail_any, &write_system_detail_any, &write_system_detail_any};
// Same arrangement as `kSystemDetailKind`: one reader followed by the three overloads of the
// writer.
inline constexpr codec::OutOfLineKind<AttachmentDetail> kAttachmentDetailKind{
    &read_attachment_detail_into, &write_attachment_detail_any, &write_attachment_detail_any,
    &write_attachment_detail_any};

// ---- Reading ----

// One detail at the reader's position; the first error ends the enclosing read.
support::Result<SystemDetail> read_system_detail(codec::PullReader& r);
// Reads a single detail and leaves the rest of the input to the caller, which suits a detail
// nested in an entry.
support::Result<AttachmentDetail> read_attachment_detail(codec::PullReader& r);
// One whole stored text holding only a detail.
support::Result<SystemDetail> read_system_detail(std::string_view text);
// Chosen by argument type: a text selects this overload, a reader the one above, which starts in
// the middle of a larger read.
support::Result<AttachmentDetail> read_attachment_detail(std::string_view text);


// ---- Writing, over any sink ----

template <support::JsonOutput W>
support::WriteStatus write_system_detail(W& w, const SystemDetail& d) {
    // Calls through the out-of-line kind, not `codec::write_variant`, so a new sink type `W` ends
    // in one of the compiled writers.
    return kSystemDetailKind.write(w, d);
}
template <support::JsonOutput W>
support::WriteStatus write_attachment_detail(W& w, const AttachmentDetail& d) {
    // The attachment counterpart, with the same path from `W` to the compiled writers.
    return kAttachmentDetailKind.write(w, d);
}
// {"Other":<value>}, shared by both enums.
template <support::JsonOutput W>
support::WriteStatus write_other_detail(W& w, const value::Value& v) {
    // Builds the variant object by hand, so its form must stay equal to what the "Other" cases of
    // both tables write: the value 5 gives {"Other":5} and a null gives {"Other":null}. A write
    // that fails ends the function at once, and the pieces written before it are not taken back.
    RZ_WRITE(w.write("{"));
    RZ_WRITE(codec::write_str(w, "Other"));
    RZ_WRITE(w.write(":"));
    RZ_WRITE(value::write_json_value(w, v));
    // The status of the closing brace is the result, so success means the whole object was
    // written.
    return w.write("}");
}
// The bare array of a hook_infos list; the caller writes the member name.
template <support::JsonOutput W>
support::WriteStatus write_hook_infos(W& w, const std::vector<HookInfo>& infos) {
    // An empty vector gives an empty array. Elements are written by the same table as inside a
    // `StopHookSummary`, so both places give the same text.
    return kHookInfos.write(w, infos);
}
template <support::JsonOutput W>
support::WriteStatus write_preserved_segment(W& w, const std::optional<PreservedSegment>& v) {
    // Uses the kind that `kCompactBoundary` uses for its member, so a segment written alone has
    // the same form as one inside the record.
    return kOptPreservedSegment.write(w, v);
}
template <support::JsonOutput W>
support::WriteStatus write_preserved_messages(W& w, const std::optional<PreservedMessages>& v) {
    // Goes from the entry point through `WriteByKind` to `kOptPreservedMessagesKind`, the kind the
    // reader uses too.
    return kOptPreservedMessages.write(w, v);
}
// The whole member, separator and key included, inside an open record object.
template <support::JsonOutput W>
support::WriteStatus write_preserved_segment_field(codec::ObjectWriter<W>& ow,
                                                   const std::optional<PreservedSegment>& v) {
    // The key is spelled here and again in `kCompactBoundary`; both must stay the same, or a
    // member written here is not found when the record is read.
    return ow.member("preserved_segment", kOptPreservedSegment, v);
}
template <support::JsonOutput W>
support::WriteStatus write_preserved_messages_field(codec::ObjectWriter<W>& ow,
                                                    const std::optional<PreservedMessages>& v) {
    // The key is tied to the one in `kCompactBoundary` in the same way. `ow` must belong to an
    // object that is still open, as this adds a member and neither opens nor closes the braces.
    return ow.member("preserved_messages", kOptPreservedMessages, v);
}

}  // namespace rz::core::model::stored
