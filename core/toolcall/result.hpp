// The typed tool result: the `toolUseResult` payload of a tool-result entry read into one
// of ten kinds. Reading never fails; unknown shapes become OtherResult.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/toolcall/types.hpp"

namespace rz::core::toolcall {

// `raw` is the payload after repeated keys were collapsed.
struct ResultBase {
    // The tool name as the caller passed it, with aliases left unresolved.
    std::string name;
    // Holds the whole payload, including members that are also lifted into fields, so anything a
    // reader skipped can still be looked up here.
    value::Value raw;
    // The defaulted comparisons of the derived kinds include this base, so two results with equal
    // fields but different `raw` values are unequal.
    bool operator==(const ResultBase&) const = default;
};

// OptValue members can be absent; the flags are plain Values that still hold JSON, so check their
// type before using them as booleans.
struct BashResult : ResultBase {
    OptValue stdout_;
    OptValue stderr_;
    value::Value interrupted;
    value::Value is_image;
    value::Value no_output_expected;
    OptValue background_task_id;
    OptValue return_code_interpretation;
    bool operator==(const BashResult&) const = default;
};

// `replace_all` is a JSON value here, not a bool.
struct EditResult : ResultBase {
    OptValue file_path;
    OptValue old_string;
    OptValue new_string;
    value::Value replace_all;
    value::Value user_modified;
    value::Value stale_recovered;
    OptValue structured_patch;
    OptValue original_file;
    bool operator==(const EditResult&) const = default;
};

struct WriteResult : ResultBase {
    OptValue content;
    OptValue file_path;
    OptValue original_file;
    OptValue structured_patch;
    value::Value user_modified;
    bool operator==(const WriteResult&) const = default;
};

struct ReadResult : ResultBase {
    OptValue file;
    OptValue type;
    bool operator==(const ReadResult&) const = default;
};

// Chosen when the payload has `totalDurationMs` or `usage`; the remaining members may each be
// absent.
struct TaskResult : ResultBase {
    OptValue agent_id;
    OptValue agent_type;
    OptValue status;
    OptValue total_duration_ms;
    OptValue total_tokens;
    OptValue total_tool_use_count;
    OptValue tool_stats;
    OptValue usage;
    OptValue content;
    OptValue prompt;
    OptValue resolved_model;
    bool operator==(const TaskResult&) const = default;
};

// Chosen when the payload has `outputFile` but neither of the members that select TaskResult.
struct TaskLaunchResult : ResultBase {
    OptValue agent_id;
    OptValue output_file;
    value::Value is_async;
    value::Value can_read_output_file;
    OptValue description;
    OptValue prompt;
    OptValue status;
    OptValue resolved_model;
    bool operator==(const TaskLaunchResult&) const = default;
};

// `success` is lifted without a type check, whereas `allowed_tools` is set only after one.
struct SkillResult : ResultBase {
    OptValue command_name;
    value::Value success;
    OptValue allowed_tools;  // only a JSON array
    bool operator==(const SkillResult&) const = default;
};

// Each text is independently optional, so an annotation with both absent is possible.
struct QuestionAnnotation {
    std::optional<std::string> preview;
    std::optional<std::string> notes;
    bool operator==(const QuestionAnnotation&) const = default;
};

// Vectors of pairs keep the order of the payload's members, and equality therefore depends on that
// order.
struct AskUserQuestionResult : ResultBase {
    std::vector<std::pair<std::string, std::string>> answers;  // (question, answer)
    std::vector<std::pair<std::string, QuestionAnnotation>> annotations;
    bool operator==(const AskUserQuestionResult&) const = default;
};

// `text` repeats the string held in `raw`.
struct TextResult : ResultBase {
    std::string text;
    bool operator==(const TextResult&) const = default;
};

// The fallback for non-string, non-object payloads, tools without a reader, and agent objects with
// no marker member. It adds no fields, but stays a distinct type so the variant can tell it apart.
struct OtherResult : ResultBase {
    bool operator==(const OtherResult&) const = default;
};

using ToolResult = std::variant<BashResult, EditResult, WriteResult, ReadResult, TaskResult, TaskLaunchResult,
                                SkillResult, AskUserQuestionResult, TextResult, OtherResult>;

// Leaves `payload` unmodified and works on its own copy; the result owns everything it holds.
ToolResult parse_tool_result(std::string_view name, const value::Value& payload);

// Borrows from `result`, so do not call it on a temporary and keep the reference.
const ResultBase& tool_result_base(const ToolResult& result) noexcept;

}  // namespace rz::core::toolcall

// The result variant, compiled once in result.cpp.
#define RZ_TOOLCALL_RESULT_INSTANCES(EXTERN) \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::toolcall::BashResult, rz::core::toolcall::EditResult, \
                        rz::core::toolcall::WriteResult, rz::core::toolcall::ReadResult, \
                        rz::core::toolcall::TaskResult, rz::core::toolcall::TaskLaunchResult, \
                        rz::core::toolcall::SkillResult, rz::core::toolcall::AskUserQuestionResult, \
                        rz::core::toolcall::TextResult, rz::core::toolcall::OtherResult)
// Keeps including units from instantiating the variant themselves; a new result kind must be added
// to this list as well as to ToolResult.
RZ_TOOLCALL_RESULT_INSTANCES(extern)
