// The typed tool call: twenty records, one per tool the system knows plus OtherCall, held
// in a std::variant whose index is the variant index of the stored form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/result.hpp"
#include "core/support/instances.hpp"
#include "core/toolcall/edits.hpp"
#include "core/value/value.hpp"

namespace rz::core::toolcall {

// Never holds JSON null: readers store an input null as absent.
using OptValue = std::optional<value::Value>;

// Every record begins with the tool name as invoked and the input as received.
struct CallBase {
    std::string name;
    value::Value raw;
    bool operator==(const CallBase&) const = default;
};

struct BashCall : CallBase {
    std::string command;
    OptValue timeout;
    OptValue description;
    OptValue run_in_background;
    bool operator==(const BashCall&) const = default;
};

struct EditCall : CallBase {
    std::string file_path;
    std::string old;
    std::string new_;
    value::Value replace_all;  // verbatim, any JSON type; false when the input has none
    bool operator==(const EditCall&) const = default;
};

struct MultiEditCall : CallBase {
    std::string file_path;
    std::vector<EditSpan> edits;
    bool operator==(const MultiEditCall&) const = default;
};

struct WriteCall : CallBase {
    std::string file_path;
    std::string content;
    bool operator==(const WriteCall&) const = default;
};

struct ReadCall : CallBase {
    std::string file_path;
    OptValue offset;
    OptValue limit;
    bool operator==(const ReadCall&) const = default;
};

struct NotebookEditCall : CallBase {
    std::string notebook_path;
    std::string new_source;
    OptValue cell_id;
    OptValue edit_mode;
    bool operator==(const NotebookEditCall&) const = default;
};

struct GrepCall : CallBase {
    std::string pattern;
    OptValue path;
    OptValue glob;
    OptValue file_type;
    OptValue output_mode;
    bool operator==(const GrepCall&) const = default;
};

struct GlobCall : CallBase {
    std::string pattern;
    OptValue path;
    bool operator==(const GlobCall&) const = default;
};

struct TaskCall : CallBase {
    std::string prompt;
    OptValue agent_type;
    OptValue model;
    OptValue agent_name;
    OptValue run_in_background;
    bool operator==(const TaskCall&) const = default;
};

struct WorkflowCall : CallBase {
    OptValue script;
    OptValue script_path;
    OptValue workflow_name;  // the input's "name", not the tool name
    OptValue args;
    OptValue resume_from_run_id;
    bool operator==(const WorkflowCall&) const = default;
};

struct SkillCall : CallBase {
    std::string skill;
    OptValue args;
    bool operator==(const SkillCall&) const = default;
};

struct TaskCreateCall : CallBase {
    std::string subject;
    OptValue description;
    bool operator==(const TaskCreateCall&) const = default;
};

struct TaskUpdateCall : CallBase {
    std::string task_id;
    OptValue status;
    OptValue subject;
    OptValue description;
    bool operator==(const TaskUpdateCall&) const = default;
};

struct ExitPlanModeCall : CallBase {
    std::string plan;
    bool operator==(const ExitPlanModeCall&) const = default;
};

struct CodeModeCall : CallBase {
    std::string source;  // verbatim, never decoded
    bool operator==(const CodeModeCall&) const = default;
};

struct ApplyPatchCall : CallBase {
    std::vector<PatchEdit> edits;
    bool operator==(const ApplyPatchCall&) const = default;
};

struct UpdatePlanCall : CallBase {
    OptValue plan;
    std::optional<std::string> explanation;
    bool operator==(const UpdatePlanCall&) const = default;
};

struct WriteStdinCall : CallBase {
    OptValue chars;
    std::int64_t session_id = 0;
    std::optional<std::int64_t> yield_time_ms;
    std::optional<std::int64_t> max_output_tokens;
    bool operator==(const WriteStdinCall&) const = default;
};

struct SpanEditCall : CallBase {
    std::string file_path;
    std::optional<std::string> new_;  // none when the call deletes
    bool operator==(const SpanEditCall&) const = default;
};

struct OtherCall : CallBase {
    std::optional<std::string> error;  // the strict failure this call degraded from
    bool operator==(const OtherCall&) const = default;
};

// The alternative order is the variant index: ToolCall::index() is the stored tag.
using ToolCall = std::variant<BashCall, EditCall, MultiEditCall, WriteCall, ReadCall, NotebookEditCall,
                              GrepCall, GlobCall, TaskCall, WorkflowCall, SkillCall, TaskCreateCall,
                              TaskUpdateCall, ExitPlanModeCall, CodeModeCall, ApplyPatchCall,
                              UpdatePlanCall, WriteStdinCall, SpanEditCall, OtherCall>;

inline constexpr std::size_t kToolCallVariantCount = 20;
static_assert(std::variant_size_v<ToolCall> == kToolCallVariantCount);

inline constexpr std::array<std::string_view, kToolCallVariantCount> kToolCallVariantNames = {
    "Bash", "Edit", "MultiEdit", "Write", "Read", "NotebookEdit", "Grep", "Glob", "Task", "Workflow",
    "Skill", "TaskCreate", "TaskUpdate", "ExitPlanMode", "CodeMode", "ApplyPatch", "UpdatePlan",
    "WriteStdin", "SpanEdit", "Other"};

// Index 0..19 of a variant name (exact bytes, no aliases), or the unknown-variant error.
support::Result<std::size_t> tool_call_variant_index(std::string_view name);

}  // namespace rz::core::toolcall

// The call variant, which the readers, the lowering and every analysis of calls copy and
// destroy, compiled once in types.cpp.
#define RZ_TOOLCALL_CALL_INSTANCES(EXTERN) \
    RZ_VARIANT_INSTANCE(EXTERN, rz::core::toolcall::BashCall, rz::core::toolcall::EditCall, \
                        rz::core::toolcall::MultiEditCall, rz::core::toolcall::WriteCall, \
                        rz::core::toolcall::ReadCall, rz::core::toolcall::NotebookEditCall, \
                        rz::core::toolcall::GrepCall, rz::core::toolcall::GlobCall, \
                        rz::core::toolcall::TaskCall, rz::core::toolcall::WorkflowCall, \
                        rz::core::toolcall::SkillCall, rz::core::toolcall::TaskCreateCall, \
                        rz::core::toolcall::TaskUpdateCall, rz::core::toolcall::ExitPlanModeCall, \
                        rz::core::toolcall::CodeModeCall, rz::core::toolcall::ApplyPatchCall, \
                        rz::core::toolcall::UpdatePlanCall, rz::core::toolcall::WriteStdinCall, \
                        rz::core::toolcall::SpanEditCall, rz::core::toolcall::OtherCall)
RZ_TOOLCALL_CALL_INSTANCES(extern)
