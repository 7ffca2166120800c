// Strict and lenient tool-call readers with their per-tool field tables. Fields are read
// in a fixed order and the first failure is the result; nothing partial is returned.
#include "core/toolcall/reader.hpp"

#include <array>

#include "core/toolcall/names.hpp"
#include "core/toolcall/patch.hpp"
#include "core/toolcall/registry.hpp"

namespace rz::core::toolcall {

using value::Value;

namespace {

// Compared with the canonical name, so an alias of one of these tools is held to the same rule.
constexpr std::array<std::string_view, 14> kTypedObjectTools = {
    "Bash",  "Edit",     "Read",      "Grep",       "Glob",       "Write",        "Agent",
    "Skill", "Workflow", "MultiEdit", "TaskCreate", "TaskUpdate", "NotebookEdit", "ExitPlanMode"};
// Compared with the name as given, before aliasing. A tool name outside this list cannot use
// string input to reach a typed reader, even if its canonical name is one that reads strings.
constexpr std::array<std::string_view, 5> kCodexStringTools = {"exec", "exec_command", "apply_patch",
                                                               "update_plan", "write_stdin"};

ToolInputError not_mapping(const Value& v) { return NotMapping{std::string(python_type_name(v))}; }
ToolInputError malformed(std::string message) { return Malformed{std::move(message)}; }

// Starts a typed call with the name as the caller spelled it and the whole input. Since `raw`
// keeps everything, keys that no typed field covers are still there for later use.
template <class R>
R with_base(std::string_view name, const Value& input) {
    R r;
    r.name = std::string(name);
    r.raw = input;
    return r;
}

// RZ_TRY leaves the enclosing reader with the error, so the order of these lines decides which
// fault is reported: an edit lacking both "file_path" and "new_string" fails on "file_path".
// Reordering them changes the error callers see.
#define RZ_FIELD(target, expr) target = RZ_TRY(expr)

// Takes two input shapes: an object with "command", or a string holding JSON arguments with "cmd".
// Either way the command ends up in the same field, and `raw` keeps the shape that came in.
InputResult<ToolCall> read_bash_call(std::string_view name, const Value& input) {
    auto r = with_base<BashCall>(name, input);
    if (input.is_object()) {
        RZ_FIELD(r.command, required_str_field(input, "command"));
    } else if (input.is_string()) {
        auto args = value::parse_json_text(input.as_string());
        // Text that does not parse is a malformed input and not a NotMapping, because the outer
        // type, a string, was acceptable.
        if (!args) return malformed("exec_command arguments");
        RZ_FIELD(r.command, required_str_field(*args, "cmd"));
    } else {
        return not_mapping(input);
    }
    r.timeout = optional_field(input, "timeout");
    r.description = optional_field(input, "description");
    r.run_in_background = optional_field(input, "run_in_background");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_edit_call(std::string_view name, const Value& input) {
    auto r = with_base<EditCall>(name, input);
    RZ_FIELD(r.file_path, required_str_field(input, "file_path"));
    RZ_FIELD(r.old, required_str_field(input, "old_string"));
    RZ_FIELD(r.new_, required_str_field(input, "new_string"));
    r.replace_all = field_or_false(input, "replace_all");
    return ToolCall(std::move(r));
}

// Tells apart a missing "edits", a value that can hold no edits and an array with a bad element,
// each with its own error.
InputResult<ToolCall> read_multi_edit_call(std::string_view name, const Value& input) {
    auto r = with_base<MultiEditCall>(name, input);
    RZ_FIELD(r.file_path, required_str_field(input, "file_path"));
    const Value* edits = input.find("edits");
    // Only an absent key counts as missing. An explicit null goes on to the switch and fails there
    // as not iterable.
    if (!edits) return ToolInputError{MissingKey{"edits"}};
    switch (edits->kind()) {
        case value::Kind::array: RZ_FIELD(r.edits, read_multi_edit_edits(edits->as_array())); break;
        // An empty mapping or empty text passes and leaves the call with no edits, just as an
        // empty array does.
        case value::Kind::object:
        case value::Kind::string:
            // Iterating a mapping or a text yields keys or characters, never edits.
            if (edits->size() != 0) return malformed("edit span");
            break;
        default: return malformed("edits not iterable");
    }
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_write_call(std::string_view name, const Value& input) {
    auto r = with_base<WriteCall>(name, input);
    RZ_FIELD(r.file_path, required_str_field(input, "file_path"));
    RZ_FIELD(r.content, required_str_field(input, "content"));
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_read_call(std::string_view name, const Value& input) {
    auto r = with_base<ReadCall>(name, input);
    RZ_FIELD(r.file_path, required_str_field(input, "file_path"));
    r.offset = optional_field(input, "offset");
    r.limit = optional_field(input, "limit");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_notebook_edit_call(std::string_view name, const Value& input) {
    auto r = with_base<NotebookEditCall>(name, input);
    RZ_FIELD(r.notebook_path, required_str_field(input, "notebook_path"));
    RZ_FIELD(r.new_source, required_str_field(input, "new_source"));
    r.cell_id = optional_field(input, "cell_id");
    r.edit_mode = optional_field(input, "edit_mode");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_grep_call(std::string_view name, const Value& input) {
    auto r = with_base<GrepCall>(name, input);
    RZ_FIELD(r.pattern, required_str_field(input, "pattern"));
    r.path = optional_field(input, "path");
    r.glob = optional_field(input, "glob");
    r.file_type = optional_field(input, "type");
    r.output_mode = optional_field(input, "output_mode");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_glob_call(std::string_view name, const Value& input) {
    auto r = with_base<GlobCall>(name, input);
    RZ_FIELD(r.pattern, required_str_field(input, "pattern"));
    r.path = optional_field(input, "path");
    return ToolCall(std::move(r));
}

// Only the prompt is required. The agent type may come under either of two keys, and both feed the
// one field.
InputResult<ToolCall> read_task_call(std::string_view name, const Value& input) {
    auto r = with_base<TaskCall>(name, input);
    RZ_FIELD(r.prompt, required_str_field(input, "prompt"));
    r.agent_type = optional_field_either(input, "subagent_type", "agent_type");
    r.model = optional_field(input, "model");
    r.agent_name = optional_field(input, "name");
    r.run_in_background = optional_field(input, "run_in_background");
    return ToolCall(std::move(r));
}

// No field is required, so even an empty object reads as a WorkflowCall. Callers must be ready for
// a call with neither script nor path nor name.
InputResult<ToolCall> read_workflow_call(std::string_view name, const Value& input) {
    auto r = with_base<WorkflowCall>(name, input);
    r.script = optional_field(input, "script");
    r.script_path = optional_field_either(input, "scriptPath", "script_path");
    r.workflow_name = optional_field(input, "name");
    r.args = optional_field(input, "args");
    r.resume_from_run_id = optional_field_either(input, "resumeFromRunId", "resume_from_run_id");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_skill_call(std::string_view name, const Value& input) {
    auto r = with_base<SkillCall>(name, input);
    RZ_FIELD(r.skill, required_str_field(input, "skill"));
    r.args = optional_field(input, "args");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_task_create_call(std::string_view name, const Value& input) {
    auto r = with_base<TaskCreateCall>(name, input);
    RZ_FIELD(r.subject, required_str_field(input, "subject"));
    r.description = optional_field(input, "description");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_task_update_call(std::string_view name, const Value& input) {
    auto r = with_base<TaskUpdateCall>(name, input);
    // The older-style key is looked at only when "taskId" is not present. With a number under
    // "taskId" and a string under "task_id" the read fails, because the first one found is the one
    // checked.
    const Value* id = present_field(input, "taskId");
    if (!id) id = present_field(input, "task_id");
    if (!id) return ToolInputError{MissingKey{"taskId"}};
    // Both errors name "taskId", also when the value came from "task_id".
    if (!id->is_string()) return ToolInputError{NotAString{"taskId", std::string(python_type_name(*id))}};
    r.task_id = std::string(id->as_string());
    r.status = optional_field(input, "status");
    r.subject = optional_field(input, "subject");
    r.description = optional_field(input, "description");
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_exit_plan_mode_call(std::string_view name, const Value& input) {
    auto r = with_base<ExitPlanModeCall>(name, input);
    RZ_FIELD(r.plan, required_str_field(input, "plan"));
    return ToolCall(std::move(r));
}

// The string is the source itself and is copied without being parsed as JSON, unlike the arguments
// of the other Codex tools.
InputResult<ToolCall> read_code_mode_call(std::string_view name, const Value& input) {
    if (!input.is_string()) return not_mapping(input);
    auto r = with_base<CodeModeCall>(name, input);
    r.source = std::string(input.as_string());
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_apply_patch_call(std::string_view name, const Value& input) {
    if (!input.is_string()) return not_mapping(input);
    auto r = with_base<ApplyPatchCall>(name, input);
    // A malformed envelope gives an empty list here and not an error, so the call still succeeds.
    // To tell a bad patch from an empty one, a caller has to look at the text in `raw`.
    r.edits = read_patch_envelope(input.as_string());
    return ToolCall(std::move(r));
}

// The fields come from the decoded arguments, while `raw` keeps the undecoded string. Both fields
// may be left out, but a present one of the wrong type fails the whole call.
InputResult<ToolCall> read_update_plan_call(std::string_view name, const Value& input) {
    Value args = RZ_TRY(read_codex_arguments(input));
    auto r = with_base<UpdatePlanCall>(name, input);
    if (const Value* plan = present_field(args, "plan")) {
        if (!plan->is_array())
            return malformed("plan must be a list, got " + std::string(python_type_name(*plan)));
        r.plan = *plan;
    }
    if (const Value* text = present_field(args, "explanation")) {
        if (!text->is_string())
            return malformed("explanation must be a str, got " + std::string(python_type_name(*text)));
        r.explanation = std::string(text->as_string());
    }
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_write_stdin_call(std::string_view name, const Value& input) {
    Value args = RZ_TRY(read_codex_arguments(input));
    auto r = with_base<WriteStdinCall>(name, input);
    r.chars = optional_field(args, "chars");
    // Two steps, because the field is required although its reader treats it as optional: a value
    // of the wrong kind fails inside RZ_TRY, and an absent one comes back empty and is turned into
    // MissingKey on the next line.
    auto session = RZ_TRY(optional_int_field(args, "session_id"));
    if (!session) return ToolInputError{MissingKey{"session_id"}};
    r.session_id = *session;
    RZ_FIELD(r.yield_time_ms, optional_int_field(args, "yield_time_ms"));
    RZ_FIELD(r.max_output_tokens, optional_int_field(args, "max_output_tokens"));
    return ToolCall(std::move(r));
}

// Reads a call of a registered MCP tool, with the keys taken from the tool's own map instead of
// being fixed. A map whose path is "target" makes the reader look for input["target"].
InputResult<ToolCall> read_span_edit_call(std::string_view name, const Value& input, const SpanEditMap& map) {
    auto r = with_base<SpanEditCall>(name, input);
    RZ_FIELD(r.file_path, required_str_field(input, map.path));
    // A call is a deletion only if the map names a delete key and the input has a truthy value
    // under it. With the key "remove", {"remove": true} deletes, while false or no such key is an
    // ordinary edit.
    bool deletion = false;
    if (map.delete_) {
        const Value* marker = input.find(*map.delete_);
        deletion = marker && input_value_truthy(*marker);
    }
    // A deletion needs no content, so `new_` stays as constructed and a content key in the input
    // is ignored. For everything else the content is required.
    if (!deletion) r.new_ = RZ_TRY(required_str_field(input, map.content));
    return ToolCall(std::move(r));
}

InputResult<ToolCall> read_unknown_call(const ToolRegistry& registry, std::string_view name, const Value& input) {
    // Only MCP names consult the registry, by their tool part: "mcp__srv__put" looks up "put",
    // whatever the server. A definition without a span-edit map does not help here, even if it
    // says what the tool behaves like, and the call becomes an OtherCall without an error.
    if (auto segment = mcp_tool_segment(name)) {
        const ToolDefinitionBody* def = registry.find(*segment);
        if (def && def->span_edit) return read_span_edit_call(name, input, *def->span_edit);
    }
    return ToolCall(with_base<OtherCall>(name, input));
}

#undef RZ_FIELD

}  // namespace

bool is_typed_object_tool(std::string_view canonical) noexcept {
    for (auto n : kTypedObjectTools)
        if (canonical == n) return true;
    return false;
}

bool is_codex_string_tool(std::string_view name) noexcept {
    for (auto n : kCodexStringTools)
        if (name == n) return true;
    return false;
}

// Three ways to fail: input that is not a string gives NotMapping with the input's type, text that
// is not JSON gives Malformed, and JSON that is not an object gives NotMapping with the decoded
// type. The string "[1]" therefore reports the type of the array, not of the string.
InputResult<Value> read_codex_arguments(const Value& input) {
    if (!input.is_string()) return not_mapping(input);
    auto parsed = value::parse_json_text(input.as_string());
    if (!parsed) return malformed("json arguments");
    if (!parsed->is_object()) return not_mapping(*parsed);
    return std::move(*parsed);
}

// All or nothing: if the second of three elements is bad, the first span is dropped too. An empty
// list is valid and gives no spans.
InputResult<std::vector<EditSpan>> read_multi_edit_edits(std::span<const Value> elements) {
    std::vector<EditSpan> spans;
    spans.reserve(elements.size());
    for (const Value& e : elements) {
        // A look-up on an element that is not an object finds nothing, so such elements fail the
        // same test as ones that lack a key.
        const Value* old_s = e.find("old_string");
        const Value* new_s = e.find("new_string");
        if (!old_s || !new_s || !old_s->is_string() || !new_s->is_string()) return malformed("edit span");
        const Value* all = e.find("replace_all");
        spans.push_back(EditSpan{std::string(old_s->as_string()), std::string(new_s->as_string()),
                                 all != nullptr && input_value_truthy(*all)});
    }
    return spans;
}

InputResult<ToolCall> parse_tool_call_strict(const ToolRegistry& registry, std::string_view name, const Value& input) {
    // The canonical name picks the reader, but the reader gets `name` as given: "Task" is read by
    // read_task_call and the call still says "Task".
    std::string_view canonical = canonical_tool_alias(name).value_or(name);
    // Settles the input type before dispatch. Past this block the input is an object, or the name
    // is one of the Codex string tools, whose readers check the type themselves. A new typed tool
    // must be in kTypedObjectTools, or string input for it passes as an OtherCall instead of
    // failing.
    if (!input.is_object() && !is_codex_string_tool(name)) {
        if (is_typed_object_tool(canonical) || !input.is_string()) return not_mapping(input);
        return ToolCall(with_base<OtherCall>(name, input));
    }
    if (canonical == "Bash") return read_bash_call(name, input);
    if (canonical == "Edit") return read_edit_call(name, input);
    if (canonical == "MultiEdit") return read_multi_edit_call(name, input);
    if (canonical == "Write") return read_write_call(name, input);
    if (canonical == "Read") return read_read_call(name, input);
    if (canonical == "NotebookEdit") return read_notebook_edit_call(name, input);
    if (canonical == "Grep") return read_grep_call(name, input);
    if (canonical == "Glob") return read_glob_call(name, input);
    if (canonical == "Agent") return read_task_call(name, input);
    if (canonical == "Workflow") return read_workflow_call(name, input);
    if (canonical == "Skill") return read_skill_call(name, input);
    if (canonical == "TaskCreate") return read_task_create_call(name, input);
    if (canonical == "TaskUpdate") return read_task_update_call(name, input);
    if (canonical == "ExitPlanMode") return read_exit_plan_mode_call(name, input);
    // Objects also get past the check above for these four names, so their readers have to refuse
    // whatever is not a string.
    if (canonical == "exec") return read_code_mode_call(name, input);
    if (canonical == "apply_patch") return read_apply_patch_call(name, input);
    if (canonical == "update_plan") return read_update_plan_call(name, input);
    if (canonical == "write_stdin") return read_write_stdin_call(name, input);
    return read_unknown_call(registry, name, input);
}

ToolCall parse_tool_call(const ToolRegistry& registry, std::string_view name, const Value& input) {
    auto strict = parse_tool_call_strict(registry, name, input);
    if (strict.ok()) return std::move(strict).value();
    // A failed strict read leaves nothing to build on, so the fallback starts again from the name
    // and the input. It keeps the full input in `raw`, and `error` is what sets it apart from an
    // unknown tool's plain OtherCall.
    auto r = with_base<OtherCall>(name, input);
    r.error = display_tool_input_error(strict.error());
    return r;
}

InputResult<ToolCall> parse_tool_call_strict(std::string_view name, const Value& input) {
    // The temporary handle lives until the call returns, so the registry stays alive for the whole
    // read even if another thread replaces the process-wide one meanwhile.
    return parse_tool_call_strict(*current_tool_registry(), name, input);
}

ToolCall parse_tool_call(std::string_view name, const Value& input) {
    return parse_tool_call(*current_tool_registry(), name, input);
}

}  // namespace rz::core::toolcall
