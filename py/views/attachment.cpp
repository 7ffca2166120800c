// Attachment detail views: each re-checks the stored variant on every read.
#include "py/views/attachment.hpp"

#include "py/convert.hpp"
#include "py/module.hpp"

namespace rz::py::views {
namespace {

using R = const EntryRef&;

// Fetches the attachment behind the view and returns its detail as type D. The attribute getters
// below reach their fields through this function by way of the small named helpers, except `raw`,
// which accepts two variants and does its own check. The result is a reference into the stored
// entry, not a copy, so it must not outlive the entry that `r` refers to.
template <class D>
const D& attachment_detail_as(R r, std::string_view phrase) {
    // The pointer form of std::get_if gives null on a mismatch where std::get would throw
    // std::bad_variant_access, so a mismatch reaches `unreachable` with a phrase naming the view
    // at fault.
    const auto* d = std::get_if<D>(&attachment_entry(r).detail);
    // A mismatch means the view's class and its stored variant disagree, which the table lookup in
    // `new_attachment_detail` is there to rule out. The next line dereferences `d`, so this call
    // must not return.
    if (!d) unreachable(phrase);
    return *d;
}

// Binds the variant type and the failure phrase once, so the getters of `kHookSuccess` need only
// name a field. Each getter calls it again and keeps no pointer between reads.
const model::HookSuccess& success(R r) {
    return attachment_detail_as<model::HookSuccess>(r, "hook-success view over a non-hook-success attachment");
}
// A blocking error has no command, output or exit code fields in its view; what the hook reported
// is reachable only through `blocking_error`.
const model::HookBlockingError& blocking(R r) {
    return attachment_detail_as<model::HookBlockingError>(
        r, "hook-blocking-error view over a non-hook-blocking-error attachment");
}
// HookBlockingError and HookNonBlockingError are separate alternatives, so this fails on a
// blocking error even though both views show the same three leading hook fields.
const model::HookNonBlockingError& non_blocking(R r) {
    return attachment_detail_as<model::HookNonBlockingError>(
        r, "hook-non-blocking-error view over a non-hook-non-blocking-error attachment");
}
// Used by the one view here with a boolean field, `timed_out`, which can read as True, False or
// None.
const model::HookCancelled& cancelled(R r) {
    return attachment_detail_as<model::HookCancelled>(r, "hook-cancelled view over a non-hook-cancelled attachment");
}
// The `content` reached through this helper is a list of texts, unlike the single optional text of
// the same name on HookSuccess.
const model::HookAdditionalContext& context(R r) {
    return attachment_detail_as<model::HookAdditionalContext>(
        r, "hook-additional-context view over a non-hook-additional-context attachment");
}
// An async response is tied to its run by `process_id`, so its view has no `tool_use_id` for a
// caller to join on.
const model::AsyncHookResponse& async_response(R r) {
    return attachment_detail_as<model::AsyncHookResponse>(
        r, "async-hook-response view over a non-async-hook-response attachment");
}
// The queued command is the one modeled kind here that is not about a hook or the tool inventory,
// so none of the shared hook fields can be read through it.
const model::QueuedCommand& queued(R r) {
    return attachment_detail_as<model::QueuedCommand>(r, "queued-command view over a non-queued-command attachment");
}
// Serves the four delta fields but not `raw`, which goes through `raw_of`. Counts are taken from
// the name lists at read time, so they cannot drift from them: with three added names and none
// removed, `added_count` is 3, `removed_count` is 0 and `added_names` has three items.
const model::DeferredToolsDelta& delta(R r) {
    return attachment_detail_as<model::DeferredToolsDelta>(r, "deferred-tools-delta view over another attachment");
}

// `raw` serves both the Other variant and a deferred-tools delta.
PyObject* raw_of(PyObject*, R r) {
    // The detail is tested by hand because two alternatives are valid here and
    // `attachment_detail_as` accepts just one. DeferredToolsDelta inherits this getter from
    // OtherAttachment, so dropping the second test would break `raw` on every delta view.
    const auto& detail = attachment_entry(r).detail;
    if (const auto* other = std::get_if<model::OtherAttachment>(&detail)) return json_value_to_py(other->raw);
    if (const auto* d = std::get_if<model::DeferredToolsDelta>(&detail)) return json_value_to_py(d->raw);
    unreachable("other view over a modeled attachment");
}

// A JSON null payload reads as None like an absent one.
PyObject* payload_to_py(const std::optional<core::value::Value>& v) { return opt_json_to_py(v); }

// Pairs each Python attribute with a captureless lambda that reads the model on access. Python's
// `stdout` and `stderr` come from `stdout_text` and `stderr_text`, since the plain names are
// macros in the C standard header. An exit code of 0 is a present value and reads as 0; None means
// that no code was stored.
const ViewSpec<EntryRef> kHookSuccess{
    "HookSuccess",
    "A hook that fired and exited cleanly, attached to the turn it ran on.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, e.g. ``PostToolUse:Bash``, or None.\n"
    "    hook_event: The lifecycle event that triggered it, e.g. ``PostToolUse``, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None for lifecycle hooks.\n"
    "    command: The hook command line, or None.\n"
    "    content: The additional context the hook injected, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, or None.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(success(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(success(r).hook_event); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(success(r).tool_use_id); }},
        {"command", [](PyObject*, R r) { return opt_text_to_py(success(r).command); }},
        {"content", [](PyObject*, R r) { return opt_text_to_py(success(r).content); }},
        {"stdout", [](PyObject*, R r) { return opt_text_to_py(success(r).stdout_text); }},
        {"stderr", [](PyObject*, R r) { return opt_text_to_py(success(r).stderr_text); }},
        {"exit_code", [](PyObject*, R r) { return opt_int_to_py(success(r).exit_code); }},
        {"duration_ms", [](PyObject*, R r) { return opt_int_to_py(success(r).duration_ms); }},
    }};

// `blocking_error` is arbitrary JSON, so callers must be ready for a mapping, a string or another
// JSON type. Because null and absent both give None, this attribute cannot tell them apart.
const ViewSpec<EntryRef> kHookBlockingError{
    "HookBlockingError",
    "A hook that blocked the turn, carrying the structured blocking payload.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    blocking_error: The verbatim ``blockingError`` payload, or None.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(blocking(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(blocking(r).hook_event); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(blocking(r).tool_use_id); }},
        {"blocking_error", [](PyObject*, R r) { return payload_to_py(blocking(r).blocking_error); }},
    }};

// Carries the same attributes as HookSuccess apart from `content`. The two read different model
// types through different helpers, so a field added to one does not appear on the other.
const ViewSpec<EntryRef> kHookNonBlockingError{
    "HookNonBlockingError",
    "A hook that failed without blocking the turn.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    command: The hook command line, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    duration_ms: The hook's wall-clock duration in milliseconds, or None.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).hook_event); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).tool_use_id); }},
        {"command", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).command); }},
        {"stdout", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).stdout_text); }},
        {"stderr", [](PyObject*, R r) { return opt_text_to_py(non_blocking(r).stderr_text); }},
        {"exit_code", [](PyObject*, R r) { return opt_int_to_py(non_blocking(r).exit_code); }},
        {"duration_ms", [](PyObject*, R r) { return opt_int_to_py(non_blocking(r).duration_ms); }},
    }};

// `duration_ms` and `timeout_ms` are stored separately and nothing here compares them; whether the
// limit was hit is told by `timed_out` alone, which is None when it was not recorded.
const ViewSpec<EntryRef> kHookCancelled{
    "HookCancelled",
    "A hook the harness cancelled, typically on timeout.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    command: The hook command line, or None.\n"
    "    duration_ms: How long it ran before cancellation, or None.\n"
    "    timed_out: Whether the cancellation was a timeout, or None.\n"
    "    timeout_ms: The configured timeout in milliseconds, or None.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(cancelled(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(cancelled(r).hook_event); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(cancelled(r).tool_use_id); }},
        {"command", [](PyObject*, R r) { return opt_text_to_py(cancelled(r).command); }},
        {"duration_ms", [](PyObject*, R r) { return opt_int_to_py(cancelled(r).duration_ms); }},
        {"timed_out", [](PyObject*, R r) { return opt_bool_to_py(cancelled(r).timed_out); }},
        {"timeout_ms", [](PyObject*, R r) { return opt_int_to_py(cancelled(r).timeout_ms); }},
    }};

// `content` becomes a tuple with one item per stored text, in stored order, so the lines stay
// separate and the caller joins them if one string is wanted.
const ViewSpec<EntryRef> kHookAdditionalContext{
    "HookAdditionalContext",
    "Context a hook injected into the turn without blocking it.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    tool_use_id: The tool-use the hook ran against, or None.\n"
    "    content: The injected context lines, in order.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(context(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(context(r).hook_event); }},
        {"tool_use_id", [](PyObject*, R r) { return opt_text_to_py(context(r).tool_use_id); }},
        {"content", [](PyObject*, R r) { return texts_to_tuple(context(r).content); }},
    }};

// `process_id` is handled as text, not as a number, so compare it with strings in Python.
// `response` follows the same null rule as `blocking_error` on the blocking view.
const ViewSpec<EntryRef> kAsyncHookResponse{
    "AsyncHookResponse",
    "The result of an asynchronously-executed hook, matched back by process id.\n\n"
    "Attributes:\n"
    "    hook_name: The hook matcher that fired, or None.\n"
    "    hook_event: The lifecycle event that triggered it, or None.\n"
    "    process_id: The async execution's process id, or None.\n"
    "    stdout: The hook's captured stdout, or None.\n"
    "    stderr: The hook's captured stderr, or None.\n"
    "    exit_code: The hook's exit status, or None.\n"
    "    response: The verbatim ``response`` payload, or None.",
    {
        {"hook_name", [](PyObject*, R r) { return opt_text_to_py(async_response(r).hook_name); }},
        {"hook_event", [](PyObject*, R r) { return opt_text_to_py(async_response(r).hook_event); }},
        {"process_id", [](PyObject*, R r) { return opt_text_to_py(async_response(r).process_id); }},
        {"stdout", [](PyObject*, R r) { return opt_text_to_py(async_response(r).stdout_text); }},
        {"stderr", [](PyObject*, R r) { return opt_text_to_py(async_response(r).stderr_text); }},
        {"exit_code", [](PyObject*, R r) { return opt_int_to_py(async_response(r).exit_code); }},
        {"response", [](PyObject*, R r) { return payload_to_py(async_response(r).response); }},
    }};

// The three fields are independent optionals: a command with an image payload can have `prompt`
// None and still report its `command_mode` and `origin`. The mode and origin strings are passed
// through without being checked against the values the docs list.
const ViewSpec<EntryRef> kQueuedCommand{
    "QueuedCommand",
    "A user command queued for delivery to the agent, replayed as an attachment.\n\n"
    "Attributes:\n"
    "    prompt: The queued command's prompt text, or None when it carries no\n"
    "        plain-string prompt (e.g. an image-paste payload).\n"
    "    command_mode: How the command was queued, e.g. ``prompt`` or\n"
    "        ``task-notification``, or None.\n"
    "    origin: Who sent a ``prompt``-mode command: ``human`` for the user,\n"
    "        ``peer`` for another agent or session, ``channel`` for an MCP\n"
    "        channel event; None when the transcript does not record it.",
    {
        {"prompt", [](PyObject*, R r) { return opt_text_to_py(queued(r).prompt); }},
        {"command_mode", [](PyObject*, R r) { return opt_text_to_py(queued(r).command_mode); }},
        {"origin", [](PyObject*, R r) { return opt_text_to_py(queued(r).origin); }},
    }};

// Doubles as the base class of DeferredToolsDelta. The two null slots are the hash function and
// the base class, as the other specs that fill them show, and the closing flag is set on this spec
// alone among the attachment specs.
const ViewSpec<EntryRef> kOtherAttachment{
    "OtherAttachment",
    "Any attachment whose type has no typed detail, carried verbatim.\n\n"
    "Covers the many informational attachment types (skill/tool/agent listings,\n"
    "reminders, plan-mode markers, file references, and anything future) whose\n"
    "shape is not further decomposed, mirroring :class:`OtherSystemDetail`.\n\n"
    "Attributes:\n"
    "    raw: The attachment entry's full decoded payload.",
    {{"raw", &raw_of}},
    nullptr,
    nullptr,
    true};

// Defined ahead of the other handles because the DeferredToolsDelta spec just below names its
// address as the base class. It in turn needs `kOtherAttachment` above it, so these three
// definitions must keep their order.
ClassHandle other_attachment_class(&describe_view<EntryRef, kOtherAttachment>);

// Lists `raw` first for the value protocol; the getter itself is inherited.
const ViewSpec<EntryRef> kDeferredToolsDelta{
    "DeferredToolsDelta",
    "Tools added to and removed from the deferred tool inventory.\n\n"
    "Attributes:\n"
    "    added_count: Number of added tools.\n"
    "    removed_count: Number of removed tools.\n"
    "    added_names: Added tool names, in transcript order.\n"
    "    removed_names: Removed tool names, in transcript order.",
    {
        {"raw", &raw_of},
        {"added_count",
         [](PyObject*, R r) { return int_to_py(static_cast<std::int64_t>(delta(r).added_names.size())); }},
        {"removed_count",
         [](PyObject*, R r) { return int_to_py(static_cast<std::int64_t>(delta(r).removed_names.size())); }},
        {"added_names", [](PyObject*, R r) { return texts_to_tuple(delta(r).added_names); }},
        {"removed_names", [](PyObject*, R r) { return texts_to_tuple(delta(r).removed_names); }},
    },
    nullptr,
    &other_attachment_class};

// Each handle receives the address of a `describe_view` instance, with the spec bound as a
// template argument. The spec in the brackets decides the attributes, so a handle paired with the
// wrong spec would still compile and then fail in the getters.
ClassHandle hook_success_class(&describe_view<EntryRef, kHookSuccess>);
ClassHandle hook_blocking_error_class(&describe_view<EntryRef, kHookBlockingError>);
ClassHandle hook_non_blocking_error_class(&describe_view<EntryRef, kHookNonBlockingError>);
ClassHandle hook_cancelled_class(&describe_view<EntryRef, kHookCancelled>);
ClassHandle hook_additional_context_class(&describe_view<EntryRef, kHookAdditionalContext>);
ClassHandle async_hook_response_class(&describe_view<EntryRef, kAsyncHookResponse>);
ClassHandle queued_command_class(&describe_view<EntryRef, kQueuedCommand>);
// Built from a spec that points at `other_attachment_class`, so an isinstance test against
// OtherAttachment also accepts a delta.
ClassHandle deferred_tools_delta_class(&describe_view<EntryRef, kDeferredToolsDelta>);

// Indexed by the position of the stored alternative in the detail variant, so the rows must follow
// the order in which the variant declares its types: 0 is HookSuccess, 6 is QueuedCommand, 7 is
// DeferredToolsDelta and 8 is OtherAttachment. A new alternative needs a row at the matching
// place; without one, the last index would run past the end of the array, and a swapped pair would
// send getters into `unreachable`.
ClassHandle* const kAttachmentClassByVariant[] = {
    &hook_success_class,  &hook_blocking_error_class,     &hook_non_blocking_error_class,
    &hook_cancelled_class, &hook_additional_context_class, &async_hook_response_class,
    &queued_command_class, &deferred_tools_delta_class,    &other_attachment_class};

}  // namespace

// The entry must be an attachment, because its detail is read before any class is chosen.
PyObject* new_attachment_detail(const EntryRef& ref) {
    // The index comes from the same variant the getters will test later, which is what keeps class
    // and data in step. For a stored QueuedCommand the index is 6 and the view is made from
    // `queued_command_class`. The view is given `ref`, not the detail, so fields are converted
    // only when read.
    return make_view(*kAttachmentClassByVariant[attachment_entry(ref).detail.index()], ref);
}

// Returns false as soon as one class cannot be added, and nothing here removes the classes added
// before it, so the caller should treat false as a failed module setup.
bool register_attachment_classes(PyObject* module) {
    // The && chain fixes the order and stops at the first failure. OtherAttachment comes before
    // DeferredToolsDelta, which derives from it; keep a base ahead of its subclass when adding to
    // the chain.
    return add_class(module, hook_success_class, "HookSuccess") &&
           add_class(module, hook_blocking_error_class, "HookBlockingError") &&
           add_class(module, hook_non_blocking_error_class, "HookNonBlockingError") &&
           add_class(module, hook_cancelled_class, "HookCancelled") &&
           add_class(module, hook_additional_context_class, "HookAdditionalContext") &&
           add_class(module, async_hook_response_class, "AsyncHookResponse") &&
           add_class(module, queued_command_class, "QueuedCommand") &&
           add_class(module, other_attachment_class, "OtherAttachment") &&
           add_class(module, deferred_tools_delta_class, "DeferredToolsDelta");
}

}  // namespace rz::py::views
