// Typed tool-result reader: lifts the known members of each tool's payload into fields
// without judging their types.
#include "core/toolcall/result.hpp"

#include "core/toolcall/input.hpp"
#include "core/toolcall/names.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::toolcall {

using value::Value;

namespace {

// Gives back an owned value either way: the collapsed form when the helper yields one, else a
// plain copy. The caller can then move from it while its own payload stays untouched.
Value collapsed_copy(const Value& payload) {
    if (auto c = value::collapse_duplicate_keys(payload)) return std::move(c->value);
    return payload;
}

// Starts a result of kind R with the shared members set. The name is stored as given, not as its
// canonical alias. `raw` is moved from here, so callers must read fields from `r.raw` afterwards,
// never from their own argument.
template <class R>
R with_base(std::string_view name, Value&& raw) {
    R r;
    r.name = std::string(name);
    r.raw = std::move(raw);
    return r;
}

ToolResult read_bash_result(std::string_view name, Value&& raw) {
    auto r = with_base<BashResult>(name, std::move(raw));
    // Bound after the move, so it refers to the payload where it now lives, inside the result.
    const Value& p = r.raw;
    r.stdout_ = optional_field(p, "stdout");
    r.stderr_ = optional_field(p, "stderr");
    // The flags go through field_or_false into plain Values, while the other members stay optional
    // and can be told apart from absent ones.
    r.interrupted = field_or_false(p, "interrupted");
    r.is_image = field_or_false(p, "isImage");
    r.no_output_expected = field_or_false(p, "noOutputExpected");
    r.background_task_id = optional_field(p, "backgroundTaskId");
    r.return_code_interpretation = optional_field(p, "returnCodeInterpretation");
    return r;
}

ToolResult read_edit_result(std::string_view name, Value&& raw) {
    auto r = with_base<EditResult>(name, std::move(raw));
    const Value& p = r.raw;
    r.file_path = optional_field(p, "filePath");
    r.old_string = optional_field(p, "oldString");
    r.new_string = optional_field(p, "newString");
    r.replace_all = field_or_false(p, "replaceAll");
    r.user_modified = field_or_false(p, "userModified");
    r.stale_recovered = field_or_false(p, "staleRecovered");
    r.structured_patch = optional_field(p, "structuredPatch");
    r.original_file = optional_field(p, "originalFile");
    return r;
}

ToolResult read_write_result(std::string_view name, Value&& raw) {
    auto r = with_base<WriteResult>(name, std::move(raw));
    const Value& p = r.raw;
    r.content = optional_field(p, "content");
    r.file_path = optional_field(p, "filePath");
    r.original_file = optional_field(p, "originalFile");
    r.structured_patch = optional_field(p, "structuredPatch");
    r.user_modified = field_or_false(p, "userModified");
    return r;
}

ToolResult read_read_result(std::string_view name, Value&& raw) {
    auto r = with_base<ReadResult>(name, std::move(raw));
    r.file = optional_field(r.raw, "file");
    r.type = optional_field(r.raw, "type");
    return r;
}

// One tool yields two payload shapes, told apart by which members are present. The tests run
// before `raw` is moved, and the finished-run shape is tried first: {"usage":{},"outputFile":"x"}
// becomes a TaskResult, not a TaskLaunchResult.
ToolResult read_agent_result(std::string_view name, Value&& raw) {
    if (has_field(raw, "totalDurationMs") || has_field(raw, "usage")) {
        auto r = with_base<TaskResult>(name, std::move(raw));
        const Value& p = r.raw;
        r.agent_id = optional_field(p, "agentId");
        r.agent_type = optional_field(p, "agentType");
        r.status = optional_field(p, "status");
        r.total_duration_ms = optional_field(p, "totalDurationMs");
        r.total_tokens = optional_field(p, "totalTokens");
        r.total_tool_use_count = optional_field(p, "totalToolUseCount");
        r.tool_stats = optional_field(p, "toolStats");
        r.usage = optional_field(p, "usage");
        r.content = optional_field(p, "content");
        r.prompt = optional_field(p, "prompt");
        r.resolved_model = optional_field(p, "resolvedModel");
        return r;
    }
    // Reached only when neither `totalDurationMs` nor `usage` is present.
    if (has_field(raw, "outputFile")) {
        auto r = with_base<TaskLaunchResult>(name, std::move(raw));
        const Value& p = r.raw;
        r.agent_id = optional_field(p, "agentId");
        r.output_file = optional_field(p, "outputFile");
        r.is_async = field_or_false(p, "isAsync");
        r.can_read_output_file = field_or_false(p, "canReadOutputFile");
        r.description = optional_field(p, "description");
        r.prompt = optional_field(p, "prompt");
        r.status = optional_field(p, "status");
        r.resolved_model = optional_field(p, "resolvedModel");
        return r;
    }
    // An object with none of the three marker members keeps its content in `raw` alone.
    return with_base<OtherResult>(name, std::move(raw));
}

ToolResult read_skill_result(std::string_view name, Value&& raw) {
    auto r = with_base<SkillResult>(name, std::move(raw));
    const Value& p = r.raw;
    r.command_name = optional_field(p, "commandName");
    r.success = field_or_false(p, "success");
    // Unlike the other members, this one is checked for type: "allowedTools":"Read" leaves the
    // field absent, though the string can still be found in `raw`.
    if (const Value* tools = p.find("allowedTools"); tools && tools->is_array()) r.allowed_tools = *tools;
    return r;
}

QuestionAnnotation read_question_annotation(const Value& object) {
    return QuestionAnnotation{value::optional_str_member(object, "preview"), value::optional_str_member(object, "notes")};
}

// Filters entry by entry: an entry of the wrong type is dropped without affecting its neighbours,
// and a missing or non-object container gives an empty list.
ToolResult read_ask_user_question_result(std::string_view name, Value&& raw) {
    auto r = with_base<AskUserQuestionResult>(name, std::move(raw));
    const Value& p = r.raw;
    if (const Value* answers = p.find("answers"); answers && answers->is_object()) {
        // {"Q1":"yes","Q2":3} gives the single pair ("Q1","yes"), since only string answers are
        // taken.
        for (const auto& m : answers->members())
            if (m.value().is_string()) r.answers.emplace_back(std::string(m.key()), std::string(m.value().as_string()));
    }
    // Read independently of the answers, so the two lists may differ in length; match them by
    // question text, not by index.
    if (const Value* notes = p.find("annotations"); notes && notes->is_object()) {
        for (const auto& m : notes->members())
            if (m.value().is_object()) r.annotations.emplace_back(std::string(m.key()), read_question_annotation(m.value()));
    }
    return r;
}

}  // namespace

ToolResult parse_tool_result(std::string_view name, const Value& payload) {
    // Collapsing comes first, so the fields and the stored `raw` are both taken from the same
    // collapsed value.
    Value raw = collapsed_copy(payload);
    // Tested before the name, so a plain string becomes a TextResult for every tool, Bash
    // included.
    if (raw.is_string()) {
        auto r = with_base<TextResult>(name, std::move(raw));
        // Copied rather than moved, because `raw` must keep the string as well.
        r.text = std::string(r.raw.as_string());
        return r;
    }
    // Arrays, numbers, booleans and null stop here, so the readers below can rely on having an
    // object.
    if (!raw.is_object()) return with_base<OtherResult>(name, std::move(raw));
    // Used only to choose the reader; each reader receives the original `name`, so an alias
    // survives in the result.
    std::string_view canonical = canonical_tool_alias(name).value_or(name);
    if (canonical == "Bash") return read_bash_result(name, std::move(raw));
    if (canonical == "Edit") return read_edit_result(name, std::move(raw));
    if (canonical == "Write") return read_write_result(name, std::move(raw));
    if (canonical == "Read") return read_read_result(name, std::move(raw));
    if (canonical == "Agent") return read_agent_result(name, std::move(raw));
    if (canonical == "Skill") return read_skill_result(name, std::move(raw));
    if (canonical == "AskUserQuestion") return read_ask_user_question_result(name, std::move(raw));
    return with_base<OtherResult>(name, std::move(raw));
}

// The explicit return type makes the lambda yield a reference to the base part instead of a sliced
// copy. The reference lasts only while `result` lives and keeps its current alternative.
const ResultBase& tool_result_base(const ToolResult& result) noexcept {
    return std::visit([](const auto& r) -> const ResultBase& { return r; }, result);
}

}  // namespace rz::core::toolcall

// The empty argument stands where the header passes `extern`, so the instances declared there are
// provided by this unit.
RZ_TOOLCALL_RESULT_INSTANCES()
