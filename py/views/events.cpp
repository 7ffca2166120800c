// Event views: each property reads one field of its row and converts it when read.
#include "py/views/events.hpp"

#include "core/model/entry_text.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/views/attachment.hpp"
#include "py/views/blocks.hpp"
#include "py/views/meta.hpp"
#include "py/views/system.hpp"

namespace rz::py::views {
namespace {

using core::model::entry_is_agent_injected;
using core::model::entry_is_interrupted;

// Presents rows of a parsed transcript as Python event objects. new_event_view joins the shared
// rows and an index into an EntryRef, picks the class by the kind of entry in that row, and wraps
// the reference without converting any property. Each getter later reaches the row through an
// accessor for its entry type and converts just the field asked for. The four events with a full
// envelope hash by session id and uuid alone, so the text and blocks are never converted for
// hashing; OtherEvent hashes its type, and ModeEvent names no hash function.
Py_hash_t envelope_hash(PyObject* self) {
    return guarded(
        [&]() -> Py_hash_t {
            const auto& meta = entry_meta(native<EntryRef>(self));
            Ref session = Ref::steal(text_to_py(meta.session_id));
            Ref uuid = Ref::steal(text_to_py(meta.uuid));
            // Returning -1 is how a Python hash function reports failure, so it may be used only
            // when a conversion has failed.
            if (!session || !uuid) return -1;
            return hash_tuple({session.get(), uuid.get()});
        },
        Py_hash_t{-1});
}

// Hashes the type string alone and leaves the payload out. Two "summary" entries therefore share a
// hash, which Python allows: equality has to tell them apart, and a set holding many entries of
// one type gets slower lookups.
Py_hash_t other_event_hash(PyObject* self) {
    return guarded(
        [&]() -> Py_hash_t {
            const auto& other =
                native<EntryRef>(self).entry<model::OtherEntry>("other view over a non-other entry");
            Ref type = Ref::steal(text_to_py(other.ty));
            if (!type) return -1;
            Py_hash_t h = PyObject_Hash(type.get());
            // Python reserves -1 for errors. A -1 with an exception pending is passed on as a
            // failure, while a -1 without one becomes -2, the replacement CPython itself uses.
            return h == -1 && !PyErr_Occurred() ? -2 : h;
        },
        Py_hash_t{-1});
}

// Takes the row's entry as a ModeEntry, with a message for the case where the view sits on a
// different kind of entry. The getters of kModeEvent go through it instead of repeating that
// message.
const model::ModeEntry& mode_entry(const EntryRef& r) {
    return r.entry<model::ModeEntry>("mode view over a non-mode entry");
}
// The same lookup for the getters of kOtherEvent; other_event_hash performs it directly with the
// same message.
const model::OtherEntry& other_entry(const EntryRef& r) {
    return r.entry<model::OtherEntry>("other view over a non-other entry");
}

using R = const EntryRef&;

// A spec holds the class name, the docstring, the property table and the hash function, in that
// order. In "meta" and "blocks" the result of user_entry(r) is discarded: the call is there for
// its check of the entry type, since the helper that follows receives the whole reference. A new
// property needs both a table entry and a line in the docstring. The spec is also a template
// argument of describe_view, so it has to stay at namespace scope.
const ViewSpec<EntryRef> kUserEvent{
    "UserEvent",
    "A user turn.\n\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    text: The joined text of the turn.\n"
    "    blocks: The parsed content blocks, including tool results.\n"
    "    interrupted: Whether the turn is a user interruption.\n"
    "    is_agent_injected: Whether the turn is an agent-injected relay banner \xe2\x80\x94\n"
    "        a teammate-message digest, scheduled-task banner, or foreign-agent\n"
    "        header \xe2\x80\x94 rather than an authored prompt.\n"
    "    prompt_id: The client-assigned id of the prompt this turn belongs to, or None.\n"
    "    prompt_source: How the prompt was submitted, e.g. ``typed``, ``queued``,\n"
    "        ``system``, or ``sdk``, or None when absent.\n"
    "    queue_priority: The queue priority recorded for a queued prompt, or None.\n"
    "    image_paste_ids: The paste ids of images attached to the turn, or None when\n"
    "        the turn carries no image-paste marker.\n"
    "    source_tool_use_id: The id of the tool-use that produced this turn, when the\n"
    "        turn originates from a tool result, else None.\n"
    "    source_tool_assistant_uuid: The uuid of the assistant entry whose tool produced\n"
    "        this turn, else None.\n"
    "    mcp_meta: The verbatim ``mcpMeta`` payload attached to the turn, or None.\n"
    "    permission_mode: The permission mode in effect for the turn, or None.\n"
    "    interrupted_message_id: The API message id (``msg_...``) of the assistant\n"
    "        turn this interruption cut short, or None. Set from the raw\n"
    "        ``interruptedMessageId`` field; it names the interrupted assistant's\n"
    "        API message, not a transcript event uuid.",
    {
        {"meta", [](PyObject*, R r) { user_entry(r); return new_entry_meta(r); }},
        {"text",
         [](PyObject*, R r) {
             // Working space handed to user_entry_text. It is declared outside the call so that
             // text built in it stays alive until text_to_py has finished reading.
             std::string scratch;
             return text_to_py(core::model::user_entry_text(user_entry(r), scratch));
         }},
        {"blocks", [](PyObject*, R r) { user_entry(r); return new_block_tuple(r, true); }},
        {"interrupted", [](PyObject*, R r) { return bool_to_py(entry_is_interrupted(user_entry(r))); }},
        {"is_agent_injected", [](PyObject*, R r) { return bool_to_py(entry_is_agent_injected(user_entry(r))); }},
        {"prompt_id", [](PyObject*, R r) { return opt_text_to_py(user_entry(r).prompt_id); }},
        {"prompt_source", [](PyObject*, R r) { return opt_text_to_py(user_entry(r).prompt_source); }},
        {"queue_priority", [](PyObject*, R r) { return opt_text_to_py(user_entry(r).queue_priority); }},
        {"image_paste_ids",
         [](PyObject*, R r) -> PyObject* {
             // Bound by reference, so the list of ids is not copied; the row stays reachable
             // through r for the whole call.
             const auto& ids = user_entry(r).image_paste_ids;
             // Tests for presence, not for length. A missing list gives None, while a list that is
             // present but empty goes on and gives an empty tuple.
             if (!ids) Py_RETURN_NONE;
             // Item i of the tuple is id i of the entry, so [3, 5] reads back as (3, 5).
             return build_tuple(ids->size(), [&](std::size_t i) { return int_to_py((*ids)[i]); });
         }},
        {"source_tool_use_id", [](PyObject*, R r) { return opt_text_to_py(user_entry(r).source_tool_use_id); }},
        {"source_tool_assistant_uuid",
         [](PyObject*, R r) { return opt_text_to_py(user_entry(r).source_tool_assistant_uuid); }},
        {"mcp_meta", [](PyObject*, R r) { return opt_json_to_py(user_entry(r).mcp_meta); }},
        {"permission_mode", [](PyObject*, R r) { return opt_text_to_py(user_entry(r).permission_mode); }},
        {"interrupted_message_id",
         [](PyObject*, R r) { return opt_text_to_py(user_entry(r).interrupted_message_id); }},
    },
    &envelope_hash};

// Follows the same pattern as kUserEvent, but here text is joined straight from the blocks by
// blocks_text. Three properties, usage, attribution and api_error, are objects of their own: each
// getter first checks that the part exists and then passes the whole reference on, so the helper
// can find the part in the same row.
const ViewSpec<EntryRef> kAssistantEvent{
    "AssistantEvent",
    "An assistant turn.\n\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    model: The model that produced the turn, e.g. ``<synthetic>``.\n"
    "    text: The joined text of the turn.\n"
    "    blocks: The parsed content blocks, including thinking and tool uses.\n"
    "    stop_reason: The model's stop reason, when present.\n"
    "    usage: Token usage for the turn, or None when the entry carries no usage\n"
    "        (older transcripts, API-error messages).\n"
    "    request_id: The API request id that produced the turn, or None.\n"
    "    forked_from: The id of the message this turn was forked from, or None.\n"
    "    attribution: The plugin/skill/MCP attribution for the turn, or None when the\n"
    "        entry carries no attribution field.\n"
    "    api_error: The upstream API error the turn failed with, or None when the\n"
    "        entry is not an API-error message.",
    {
        {"meta", [](PyObject*, R r) { assistant_entry(r); return new_entry_meta(r); }},
        {"model", [](PyObject*, R r) { return text_to_py(assistant_entry(r).model); }},
        {"text", [](PyObject*, R r) { return text_to_py(blocks_text(assistant_entry(r).blocks)); }},
        {"blocks", [](PyObject*, R r) { assistant_entry(r); return new_block_tuple(r, false); }},
        {"stop_reason", [](PyObject*, R r) { return opt_text_to_py(assistant_entry(r).stop_reason); }},
        {"usage",
         [](PyObject*, R r) -> PyObject* {
             // The check has to come before new_usage, which is given only the reference and not
             // the usage value. Usage that is present with zero counts still yields an object
             // rather than None.
             if (!assistant_entry(r).usage) Py_RETURN_NONE;
             return new_usage(r);
         }},
        {"request_id", [](PyObject*, R r) { return opt_text_to_py(assistant_entry(r).request_id); }},
        {"forked_from", [](PyObject*, R r) { return opt_text_to_py(assistant_entry(r).forked_from); }},
        {"attribution",
         [](PyObject*, R r) -> PyObject* {
             // Absence is turned into None here, so new_attribution is called only for entries
             // that carry an attribution.
             if (!assistant_entry(r).attribution) Py_RETURN_NONE;
             return new_attribution(r);
         }},
        {"api_error",
         [](PyObject*, R r) -> PyObject* {
             // An ordinary turn has no api_error and reads as None, which lets Python code test
             // the property directly to find failed turns.
             if (!assistant_entry(r).api_error) Py_RETURN_NONE;
             return new_api_error(r);
         }},
    },
    &envelope_hash};

// subtype is converted as a required string, whereas content and level go through opt_text_to_py
// because they may be absent. detail has no None branch: after the entry check, new_system_detail
// is called for every subtype, including unrecognised ones.
const ViewSpec<EntryRef> kSystemEvent{
    "SystemEvent",
    "A system entry, such as a hook summary or notice.\n\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    subtype: The system entry's subtype.\n"
    "    content: The entry's text content, when present.\n"
    "    level: The entry's severity level, when present.\n"
    "    detail: The typed detail for the subtype \xe2\x80\x94 a :class:`StopHookSummary`,\n"
    "        :class:`CompactBoundary`, :class:`TurnDuration`, or\n"
    "        :class:`ModelRefusalFallback` when recognized, else an\n"
    "        :class:`OtherSystemDetail` carrying the full payload. Always set.",
    {
        {"meta", [](PyObject*, R r) { system_entry(r); return new_entry_meta(r); }},
        {"subtype", [](PyObject*, R r) { return text_to_py(system_entry(r).subtype); }},
        {"content", [](PyObject*, R r) { return opt_text_to_py(system_entry(r).content); }},
        {"level", [](PyObject*, R r) { return opt_text_to_py(system_entry(r).level); }},
        {"detail", [](PyObject*, R r) { system_entry(r); return new_system_detail(r); }},
    },
    &envelope_hash};

// Has no "meta" property, because the entry offers no envelope to build one from. For the same
// reason envelope_hash cannot serve here: it needs a uuid as well as a session id. The spec ends
// after the property table and leaves the hash member at its default.
const ViewSpec<EntryRef> kModeEvent{
    "ModeEvent",
    "A mode or permission-mode change marker.\n\n"
    "These entries carry only a session id on disk \xe2\x80\x94 no uuid, timestamp, or\n"
    "other envelope fields \xe2\x80\x94 so they hold a :attr:`session_id` directly rather\n"
    "than an :class:`EntryMeta`.\n\n"
    "Attributes:\n"
    "    session_id: The session whose mode changed.\n"
    "    channel: Which mode channel changed.\n"
    "    value: The new mode value.",
    {
        {"session_id", [](PyObject*, R r) { return text_to_py(mode_entry(r).session_id); }},
        {"channel",
         [](PyObject*, R r) {
             // Only ModeChannel::mode is tested, so any other channel reads as "permission-mode".
             // A new channel would need its own branch here to be told apart.
             return text_to_py(mode_entry(r).channel == model::ModeChannel::mode ? "mode" : "permission-mode");
         }},
        {"value", [](PyObject*, R r) { return text_to_py(mode_entry(r).value); }},
    }};

// Both properties come from the same OtherEntry: ty is converted as text, and raw is converted as
// a whole JSON value on each read, which can be costly for a large payload. Code that reads raw
// repeatedly should keep the result.
const ViewSpec<EntryRef> kOtherEvent{
    "OtherEvent",
    "Any recognized entry without a guaranteed conversational envelope.\n\n"
    "Covers ai-title, last-prompt, summary, queue-operation,\n"
    "file-history-snapshot, and similar entry types whose shape carries no\n"
    ":class:`EntryMeta`. Attachments are typed separately as\n"
    ":class:`AttachmentEvent`.\n\n"
    "Attributes:\n"
    "    type: The entry's ``type`` field.\n"
    "    raw: The entry's full decoded payload.",
    {
        {"type", [](PyObject*, R r) { return text_to_py(other_entry(r).ty); }},
        {"raw", [](PyObject*, R r) { return json_value_to_py(other_entry(r).raw); }},
    },
    &other_event_hash};

// Attachments have an envelope, so they offer "meta" and share envelope_hash with the user,
// assistant and system events. attachment_type is the stored string itself, available even when
// detail is the catch-all class.
const ViewSpec<EntryRef> kAttachmentEvent{
    "AttachmentEvent",
    "A harness attachment record \xe2\x80\x94 a hook firing, a queued command, or an\n"
    "informational injection \xe2\x80\x94 carrying the full envelope it was written with.\n\n"
    "Recognized attachment types carry their typed :class:`AttachmentDetail`;\n"
    "every other type carries the full record verbatim under\n"
    ":class:`OtherAttachment`, so no attachment is lossy.\n\n"
    "Attributes:\n"
    "    meta: The entry envelope metadata.\n"
    "    attachment_type: The raw ``attachment.type`` string, e.g. ``hook_success``.\n"
    "    detail: The typed attachment payload.",
    {
        {"meta", [](PyObject*, R r) { attachment_entry(r); return new_entry_meta(r); }},
        {"attachment_type", [](PyObject*, R r) { return text_to_py(attachment_entry(r).attachment_type); }},
        {"detail", [](PyObject*, R r) { attachment_entry(r); return new_attachment_detail(r); }},
    },
    &envelope_hash};

// Each handle is tied to one spec through its own instance of describe_view. A handle paired with
// the wrong spec would still compile, since all the specs have the same type.
ClassHandle user_event_class(&describe_view<EntryRef, kUserEvent>);
ClassHandle assistant_event_class(&describe_view<EntryRef, kAssistantEvent>);
ClassHandle system_event_class(&describe_view<EntryRef, kSystemEvent>);
ClassHandle mode_event_class(&describe_view<EntryRef, kModeEvent>);
ClassHandle other_event_class(&describe_view<EntryRef, kOtherEvent>);
ClassHandle attachment_event_class(&describe_view<EntryRef, kAttachmentEvent>);

// Indexed by the position of the entry type held in a row, so the order must match the row's list
// of alternatives: 0 user, 1 assistant, 2 system, 3 mode, 4 other, 5 attachment. The lookup has no
// bounds check, so a new alternative needs a handle at the matching place here.
ClassHandle* const kClassByKind[] = {&user_event_class,  &assistant_event_class, &system_event_class,
                                     &mode_event_class,  &other_event_class,     &attachment_event_class};

}  // namespace

// Takes rows by value and moves them into the reference, so a caller that still needs its own
// handle must pass a copy. index is the row's position within those rows, not the kind of entry.
PyObject* new_event_view(SharedRows rows, std::size_t index) {
    EntryRef ref = make_entry_ref(std::move(rows), index);
    // Chosen before ref is moved into the view on the next line, because the row is reached
    // through ref. A row holding a mode entry has index 3 and so selects mode_event_class.
    ClassHandle& cls = *kClassByKind[ref.row().index()];
    return make_view(cls, std::move(ref));
}

// The && chain stops at the first class that cannot be added and returns false; classes added
// before it stay in the module and later ones are not tried. The names repeat those in the specs,
// so a rename has to be made in both places.
bool register_event_classes(PyObject* module) {
    return add_class(module, user_event_class, "UserEvent") &&
           add_class(module, assistant_event_class, "AssistantEvent") &&
           add_class(module, system_event_class, "SystemEvent") &&
           add_class(module, mode_event_class, "ModeEvent") &&
           add_class(module, other_event_class, "OtherEvent") &&
           add_class(module, attachment_event_class, "AttachmentEvent");
}

}  // namespace rz::py::views
