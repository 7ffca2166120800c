// The stored form of a typed tool call: `{"<Variant>":{record}}` with every member in declared
// order, declared once as codec tables (the twenty call records, hunks, edit spans, patch
// edits), read strictly and written by one sink-generic writer in three flavours.
#pragma once

#include <cstddef>
#include <ranges>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>

#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/edits.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::toolcall::stored {

inline constexpr const codec::Family& kFamily = codec::kStoredModelFamily;

// ---- Nested records ----

inline constexpr auto kHunk = codec::record<Hunk>("Hunk", kFamily, codec::field("old", &Hunk::old, codec::text),
                                                  codec::field("new", &Hunk::new_, codec::text));

// `replace_all` here is a flag; the member of the same name in EditCall is a JSON value.
inline constexpr auto kEditSpan = codec::record<EditSpan>(
    "EditSpan", kFamily, codec::field("old", &EditSpan::old, codec::text),
    codec::field("new", &EditSpan::new_, codec::text),
    codec::field("replace_all", &EditSpan::replace_all, codec::boolean));

// Written by name; read from the bare name or from `{"<Name>":null}`.
inline constexpr auto kPatchKind = codec::variant<PatchKind>(codec::unit_case("Add", PatchKind::Add),
                                                             codec::unit_case("Update", PatchKind::Update),
                                                             codec::unit_case("Delete", PatchKind::Delete));

inline constexpr auto kHunkList = codec::list(codec::nested(kHunk));
inline constexpr auto kEditSpanList = codec::list(codec::nested(kEditSpan));

inline constexpr auto kPatchEdit = codec::record<PatchEdit>(
    "PatchEdit", kFamily, codec::field("file_path", &PatchEdit::file_path, codec::text),
    codec::field("kind", &PatchEdit::kind, codec::tagged(kPatchKind)),
    codec::field("move_path", &PatchEdit::move_path, codec::optional(codec::text)),
    codec::field("hunks", &PatchEdit::hunks, kHunkList));

inline constexpr auto kPatchEditList = codec::list(codec::nested(kPatchEdit));

// ---- Call records (name and raw first, then the record's own members) ----

// The signed 64-bit integers of the call records: the codec's i64 rules, except that the
// text -0 reads as 0 (the digits are taken as an integer and negated).
struct CallI64Kind {
    using value_type = std::int64_t;
    static constexpr bool kOptional = false;
    support::Status<> read(codec::PullReader& r, const codec::Family& f, std::int64_t& out) const;
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, std::int64_t v) const {
        return support::write_json_i64(w, v);
    }
};
inline constexpr CallI64Kind kCallI64{};

inline constexpr auto kName = codec::field("name", &CallBase::name, codec::text);
inline constexpr auto kRaw = codec::field("raw", &CallBase::raw, codec::raw);
inline constexpr auto kOptValue = codec::optional(codec::raw);

inline constexpr auto kBashCall = codec::record<BashCall>(
    "BashCall", kFamily, kName, kRaw, codec::field("command", &BashCall::command, codec::text),
    codec::field("timeout", &BashCall::timeout, kOptValue),
    codec::field("description", &BashCall::description, kOptValue),
    codec::field("run_in_background", &BashCall::run_in_background, kOptValue));

inline constexpr auto kEditCall = codec::record<EditCall>(
    "EditCall", kFamily, kName, kRaw, codec::field("file_path", &EditCall::file_path, codec::text),
    codec::field("old", &EditCall::old, codec::text), codec::field("new", &EditCall::new_, codec::text),
    codec::field("replace_all", &EditCall::replace_all, codec::raw));

inline constexpr auto kMultiEditCall = codec::record<MultiEditCall>(
    "MultiEditCall", kFamily, kName, kRaw, codec::field("file_path", &MultiEditCall::file_path, codec::text),
    codec::field("edits", &MultiEditCall::edits, kEditSpanList));

inline constexpr auto kWriteCall = codec::record<WriteCall>(
    "WriteCall", kFamily, kName, kRaw, codec::field("file_path", &WriteCall::file_path, codec::text),
    codec::field("content", &WriteCall::content, codec::text));

inline constexpr auto kReadCall = codec::record<ReadCall>(
    "ReadCall", kFamily, kName, kRaw, codec::field("file_path", &ReadCall::file_path, codec::text),
    codec::field("offset", &ReadCall::offset, kOptValue), codec::field("limit", &ReadCall::limit, kOptValue));

inline constexpr auto kNotebookEditCall = codec::record<NotebookEditCall>(
    "NotebookEditCall", kFamily, kName, kRaw,
    codec::field("notebook_path", &NotebookEditCall::notebook_path, codec::text),
    codec::field("new_source", &NotebookEditCall::new_source, codec::text),
    codec::field("cell_id", &NotebookEditCall::cell_id, kOptValue),
    codec::field("edit_mode", &NotebookEditCall::edit_mode, kOptValue));

inline constexpr auto kGrepCall = codec::record<GrepCall>(
    "GrepCall", kFamily, kName, kRaw, codec::field("pattern", &GrepCall::pattern, codec::text),
    codec::field("path", &GrepCall::path, kOptValue), codec::field("glob", &GrepCall::glob, kOptValue),
    codec::field("file_type", &GrepCall::file_type, kOptValue),
    codec::field("output_mode", &GrepCall::output_mode, kOptValue));

inline constexpr auto kGlobCall = codec::record<GlobCall>(
    "GlobCall", kFamily, kName, kRaw, codec::field("pattern", &GlobCall::pattern, codec::text),
    codec::field("path", &GlobCall::path, kOptValue));

inline constexpr auto kTaskCall = codec::record<TaskCall>(
    "TaskCall", kFamily, kName, kRaw, codec::field("prompt", &TaskCall::prompt, codec::text),
    codec::field("agent_type", &TaskCall::agent_type, kOptValue), codec::field("model", &TaskCall::model, kOptValue),
    codec::field("agent_name", &TaskCall::agent_name, kOptValue),
    codec::field("run_in_background", &TaskCall::run_in_background, kOptValue));

inline constexpr auto kWorkflowCall = codec::record<WorkflowCall>(
    "WorkflowCall", kFamily, kName, kRaw, codec::field("script", &WorkflowCall::script, kOptValue),
    codec::field("script_path", &WorkflowCall::script_path, kOptValue),
    codec::field("workflow_name", &WorkflowCall::workflow_name, kOptValue),
    codec::field("args", &WorkflowCall::args, kOptValue),
    codec::field("resume_from_run_id", &WorkflowCall::resume_from_run_id, kOptValue));

inline constexpr auto kSkillCall = codec::record<SkillCall>(
    "SkillCall", kFamily, kName, kRaw, codec::field("skill", &SkillCall::skill, codec::text),
    codec::field("args", &SkillCall::args, kOptValue));

inline constexpr auto kTaskCreateCall = codec::record<TaskCreateCall>(
    "TaskCreateCall", kFamily, kName, kRaw, codec::field("subject", &TaskCreateCall::subject, codec::text),
    codec::field("description", &TaskCreateCall::description, kOptValue));

inline constexpr auto kTaskUpdateCall = codec::record<TaskUpdateCall>(
    "TaskUpdateCall", kFamily, kName, kRaw, codec::field("task_id", &TaskUpdateCall::task_id, codec::text),
    codec::field("status", &TaskUpdateCall::status, kOptValue),
    codec::field("subject", &TaskUpdateCall::subject, kOptValue),
    codec::field("description", &TaskUpdateCall::description, kOptValue));

inline constexpr auto kExitPlanModeCall = codec::record<ExitPlanModeCall>(
    "ExitPlanModeCall", kFamily, kName, kRaw, codec::field("plan", &ExitPlanModeCall::plan, codec::text));

inline constexpr auto kCodeModeCall = codec::record<CodeModeCall>(
    "CodeModeCall", kFamily, kName, kRaw, codec::field("source", &CodeModeCall::source, codec::text));

inline constexpr auto kApplyPatchCall = codec::record<ApplyPatchCall>(
    "ApplyPatchCall", kFamily, kName, kRaw, codec::field("edits", &ApplyPatchCall::edits, kPatchEditList));

inline constexpr auto kUpdatePlanCall = codec::record<UpdatePlanCall>(
    "UpdatePlanCall", kFamily, kName, kRaw, codec::field("plan", &UpdatePlanCall::plan, kOptValue),
    codec::field("explanation", &UpdatePlanCall::explanation, codec::optional(codec::text)));

inline constexpr auto kWriteStdinCall = codec::record<WriteStdinCall>(
    "WriteStdinCall", kFamily, kName, kRaw, codec::field("chars", &WriteStdinCall::chars, kOptValue),
    codec::field("session_id", &WriteStdinCall::session_id, kCallI64),
    codec::field("yield_time_ms", &WriteStdinCall::yield_time_ms, codec::optional(kCallI64)),
    codec::field("max_output_tokens", &WriteStdinCall::max_output_tokens, codec::optional(kCallI64)));

inline constexpr auto kSpanEditCall = codec::record<SpanEditCall>(
    "SpanEditCall", kFamily, kName, kRaw, codec::field("file_path", &SpanEditCall::file_path, codec::text),
    codec::field("new", &SpanEditCall::new_, codec::optional(codec::text)));

inline constexpr auto kOtherCall = codec::record<OtherCall>(
    "OtherCall", kFamily, kName, kRaw, codec::field("error", &OtherCall::error, codec::optional(codec::text)));

// ---- The tool call ----

// The variant name where it is due: its index 0..19 (tool_call_variant_index), or the
// reader's error. The colon is not consumed.
support::Result<std::size_t> read_tool_call_tag(codec::PullReader& r);

// Externally tagged by variant name, cases in variant-index order, the name read by
// read_tool_call_tag. Every variant carries a record, so a bare variant name never reads
// ("expected newtype variant").
inline constexpr auto kToolCall = codec::with_tag_reader(codec::variant<ToolCall>(
    codec::newtype_alt<0>(kToolCallVariantNames[0], codec::nested(kBashCall)),
    codec::newtype_alt<1>(kToolCallVariantNames[1], codec::nested(kEditCall)),
    codec::newtype_alt<2>(kToolCallVariantNames[2], codec::nested(kMultiEditCall)),
    codec::newtype_alt<3>(kToolCallVariantNames[3], codec::nested(kWriteCall)),
    codec::newtype_alt<4>(kToolCallVariantNames[4], codec::nested(kReadCall)),
    codec::newtype_alt<5>(kToolCallVariantNames[5], codec::nested(kNotebookEditCall)),
    codec::newtype_alt<6>(kToolCallVariantNames[6], codec::nested(kGrepCall)),
    codec::newtype_alt<7>(kToolCallVariantNames[7], codec::nested(kGlobCall)),
    codec::newtype_alt<8>(kToolCallVariantNames[8], codec::nested(kTaskCall)),
    codec::newtype_alt<9>(kToolCallVariantNames[9], codec::nested(kWorkflowCall)),
    codec::newtype_alt<10>(kToolCallVariantNames[10], codec::nested(kSkillCall)),
    codec::newtype_alt<11>(kToolCallVariantNames[11], codec::nested(kTaskCreateCall)),
    codec::newtype_alt<12>(kToolCallVariantNames[12], codec::nested(kTaskUpdateCall)),
    codec::newtype_alt<13>(kToolCallVariantNames[13], codec::nested(kExitPlanModeCall)),
    codec::newtype_alt<14>(kToolCallVariantNames[14], codec::nested(kCodeModeCall)),
    codec::newtype_alt<15>(kToolCallVariantNames[15], codec::nested(kApplyPatchCall)),
    codec::newtype_alt<16>(kToolCallVariantNames[16], codec::nested(kUpdatePlanCall)),
    codec::newtype_alt<17>(kToolCallVariantNames[17], codec::nested(kWriteStdinCall)),
    codec::newtype_alt<18>(kToolCallVariantNames[18], codec::nested(kSpanEditCall)),
    codec::newtype_alt<19>(kToolCallVariantNames[19], codec::nested(kOtherCall))), &read_tool_call_tag);
static_assert(decltype(kToolCall)::kCaseCount == kToolCallVariantCount);

// The tool call read and written by its table above, compiled once in stored.cpp over the
// two sinks every writer reduces to.
support::Status<> read_tool_call_into(codec::PullReader& r, const codec::Family& f, ToolCall& out);
support::WriteStatus write_tool_call_any(support::LimitedJsonWriter<support::RecordBuffer>& w, const ToolCall& call);
support::WriteStatus write_tool_call_any(support::LimitedJsonWriter<support::AnyBuffer>& w, const ToolCall& call);
support::WriteStatus write_tool_call_any(support::LimitedJsonWriter<support::AnyCounter>& w, const ToolCall& call);

// A stored tool call as a field kind: the `call` member of tool-use records.
inline constexpr codec::OutOfLineKind<ToolCall> kToolCallKind{&read_tool_call_into, &write_tool_call_any,
                                                              &write_tool_call_any, &write_tool_call_any};

// The edit list of a tool-use record: `[["<path>",[hunks]],...]`. Read into owned paths.
inline constexpr auto kEditListEntry = codec::pair(codec::text, kHunkList);
inline constexpr auto kEditList = codec::list(kEditListEntry);
using StoredEditList = decltype(kEditList)::value_type;  // vector<pair<string, vector<Hunk>>>

// ---- Reading ----
// Errors carry the codec's messages and position suffix; nothing partial is returned.

// One whole stored text as a tool call: only blanks may follow, and the text must be valid
// UTF-8.
support::Result<ToolCall> read_tool_call(std::string_view text);
// A stored tool call at the reader's position (the `call` member of a larger record).
support::Result<ToolCall> read_tool_call(codec::PullReader& r);

// ---- Writing ----
// Compact text, every member in declared order, absent values as null; the first piece a
// sink refuses ends the write with that refusal, leaving what the sink already took.

template <support::JsonOutput W>
support::WriteStatus write_tool_call(W& w, const ToolCall& call) {
    return kToolCallKind.write(w, call);
}

template <support::JsonOutput W>
support::WriteStatus write_hunk(W& w, const Hunk& hunk) {
    return codec::write_record(w, kHunk, hunk);
}

template <support::JsonOutput W>
support::WriteStatus write_edit_span(W& w, const EditSpan& span) {
    return codec::write_record(w, kEditSpan, span);
}

template <support::JsonOutput W>
support::WriteStatus write_patch_edit(W& w, const PatchEdit& edit) {
    return codec::write_record(w, kPatchEdit, edit);
}

// The edit list, [[path, [hunk, ...]], ...], of any edits that hold a `file_path` and
// their `hunks`: the lowered edits of a call (paths borrowed from the call) or views of them.
// Written by the list's own table, each edit borrowed as a pair view.
template <support::JsonOutput W, class Edits>
support::WriteStatus write_edit_list(W& w, const Edits& edits) {
    using E = std::ranges::range_value_t<Edits>;
    return codec::write_borrowed(w, kEditList, std::span<const E>(edits), codec::pair_view(&E::file_path, &E::hunks));
}

// The flavours: a capped record buffer under the output budget, its size pass under the
// same two limits, and a plain growable buffer (which cannot fail).
support::WriteStatus write_tool_call_json(const ToolCall& call, support::LimitedJsonWriter<support::RecordBuffer>& w);
support::WriteStatus measure_tool_call_json(const ToolCall& call,
                                            support::LimitedJsonWriter<support::RecordCounter>& w);
void buffer_tool_call_json(const ToolCall& call, std::string& buffer);

// The `call` member of tool-use records: read by read_tool_call, written by the flavour of
// the sink where there is one, else by the table.
struct ToolCallWriters {
    template <support::JsonOutput W>
    support::WriteStatus operator()(W& w, const ToolCall& call) const {
        if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordBuffer>>) {
            return write_tool_call_json(call, w);
        } else if constexpr (std::is_same_v<W, support::LimitedJsonWriter<support::RecordCounter>>) {
            return measure_tool_call_json(call, w);
        } else if constexpr (std::is_same_v<W, support::PlainJsonWriter>) {
            buffer_tool_call_json(call, w.buffer());
            return {};
        } else {
            return write_tool_call(w, call);
        }
    }
};
inline constexpr auto kToolCallMember = codec::EntryPointKind<ToolCall, &read_tool_call, ToolCallWriters>{};

}  // namespace rz::core::toolcall::stored
