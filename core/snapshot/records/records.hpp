// The snapshot records: event, ref, tool-use, turn, file-ref, sidechain and predicate-inputs
// records, declared once as strict codec tables over owned records (what the readers give),
// and the borrowed views the encoders write without copying what they reference. A view's
// table is made from its record's table (codec::view_of), so the view and the owned record
// it mirrors are written byte for byte alike, through any sink of json_writer.hpp, and one
// writer both writes a record and measures it. Also the small documents that only leave
// the system (source facts, prose pages, records pages).
//
// A new snapshot record is its struct, its table beside the others (kFamily), a view struct
// and `view_of` table when an encoder writes it from borrowed data, and a one-line
// `write_view` wrapper; no member is written by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/codec/writer.hpp"
#include "core/model/entry.hpp"
#include "core/model/stored_entry.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/support/timestamp.hpp"
#include "core/toolcall/stored.hpp"
#include "core/toolcall/types.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {


// ---- Codec tags and record schemas ----

inline constexpr std::string_view kNativeEntryCodec = "tc-transcript.native-entry/1";
inline constexpr std::string_view kNativeToolUseCodec = "tc-transcript.native-tool-use/1";
inline constexpr std::string_view kNativeTurnCodec = "tc-transcript.native-turn/1";

inline constexpr std::string_view kEventSchema = "tc-transcript.event/1";
inline constexpr std::string_view kTurnSchema = "tc-transcript.turn/1";
inline constexpr std::string_view kToolUseSchema = "tc-transcript.tool-use/1";
inline constexpr std::string_view kFileRefSchema = "tc-transcript.file-ref/1";
inline constexpr std::string_view kSidechainSchema = "tc-transcript.sidechain/1";
inline constexpr std::string_view kMiningSignalSchema = "tc-transcript.mining-signal/1";
inline constexpr std::string_view kPredicateInputsSchema = "tc-transcript.predicate-inputs/1";

// ---- Owned records ----

struct EventRecord {
    std::string codec;
    std::uint64_t i = 0;
    model::TranscriptEvent event;
    bool operator==(const EventRecord&) const = default;
};

struct RefRecord {
    std::string session_id;
    std::string event_uuid;
    std::string tool_use_id;
    bool operator==(const RefRecord&) const = default;
};

struct ToolUseRecord {
    std::string codec;
    RefRecord ref;
    toolcall::ToolCall call;
    std::optional<model::ToolResultBlock> result;
    std::optional<support::Timestamp> result_ts;
    toolcall::stored::StoredEditList edits;
    std::uint64_t turn_index = 0;
    support::Timestamp ts;
    bool operator==(const ToolUseRecord&) const = default;
};

struct TurnRecord {
    std::string codec;
    std::uint64_t index = 0;
    std::string prompt;
    std::optional<support::Timestamp> started_at;
    std::optional<support::Timestamp> ended_at;
    std::vector<EventRecord> events;
    std::vector<ToolUseRecord> tool_uses;
    bool operator==(const TurnRecord&) const = default;
};

struct FileRefRecord {
    std::string path;
    bool operator==(const FileRefRecord&) const = default;
};

struct SidechainRecord {
    std::string path;
    std::string session_id;
    std::string provider;
    std::uint64_t depth = 0;
    std::optional<std::string> spawned_by;
    value::Value description;  // null is a value here
    bool operator==(const SidechainRecord&) const = default;
};

// A tool name and the paths the call targets.
using PredicateCall = std::pair<std::string, std::vector<std::string>>;

struct PredicateInputsRecord {
    std::vector<PredicateCall> calls;
    std::vector<std::string> commands;
    std::vector<FileRefRecord> edited_files;
    std::vector<std::string> skills;
    bool operator==(const PredicateInputsRecord&) const = default;
};

// ---- Tables (strict: unknown keys rejected) ----

inline constexpr codec::Family kFamily{codec::UnknownKeys::reject, codec::FaultPlacement::at_last_consumed,
                                       codec::ListTrailingComma::comma_message};

inline constexpr auto kEventRecord = codec::record<EventRecord>(
    "EventRecord", kFamily, codec::field("codec", &EventRecord::codec, codec::text),
    codec::field("i", &EventRecord::i, codec::usize),
    codec::field("event", &EventRecord::event, model::stored::kEntryMember));

inline constexpr auto kRefRecord = codec::record<RefRecord>(
    "RefRecord", kFamily, codec::field("session_id", &RefRecord::session_id, codec::text),
    codec::field("event_uuid", &RefRecord::event_uuid, codec::text),
    codec::field("tool_use_id", &RefRecord::tool_use_id, codec::text));

inline constexpr auto kToolUseRecord = codec::record<ToolUseRecord>(
    "ToolUseRecord", kFamily, codec::field("codec", &ToolUseRecord::codec, codec::text),
    codec::field("ref", &ToolUseRecord::ref, codec::nested(kRefRecord)),
    codec::field("call", &ToolUseRecord::call, toolcall::stored::kToolCallMember),
    codec::field("result", &ToolUseRecord::result, codec::optional(model::stored::kToolResultBlockMember)),
    codec::field("result_ts", &ToolUseRecord::result_ts, codec::optional(codec::timestamp)),
    codec::field("edits", &ToolUseRecord::edits, toolcall::stored::kEditList),
    codec::field("turn_index", &ToolUseRecord::turn_index, codec::usize),
    codec::field("ts", &ToolUseRecord::ts, codec::timestamp));

inline constexpr auto kTurnRecord = codec::record<TurnRecord>(
    "TurnRecord", kFamily, codec::field("codec", &TurnRecord::codec, codec::text),
    codec::field("index", &TurnRecord::index, codec::usize),
    codec::field("prompt", &TurnRecord::prompt, codec::text),
    codec::field("started_at", &TurnRecord::started_at, codec::optional(codec::timestamp)),
    codec::field("ended_at", &TurnRecord::ended_at, codec::optional(codec::timestamp)),
    codec::field("events", &TurnRecord::events, codec::list(codec::nested(kEventRecord))),
    codec::field("tool_uses", &TurnRecord::tool_uses, codec::list(codec::nested(kToolUseRecord))));

inline constexpr auto kFileRefRecord = codec::record<FileRefRecord>(
    "FileRefRecord", kFamily, codec::field("path", &FileRefRecord::path, codec::text));

inline constexpr auto kSidechainRecord = codec::record<SidechainRecord>(
    "SidechainRecord", kFamily, codec::field("path", &SidechainRecord::path, codec::text),
    codec::field("session_id", &SidechainRecord::session_id, codec::text),
    codec::field("provider", &SidechainRecord::provider, codec::text),
    codec::field("depth", &SidechainRecord::depth, codec::usize),
    codec::field("spawned_by", &SidechainRecord::spawned_by, codec::optional(codec::text)),
    codec::field("description", &SidechainRecord::description, codec::raw));

inline constexpr auto kPredicateInputsRecord = codec::record<PredicateInputsRecord>(
    "PredicateInputsRecord", kFamily,
    codec::field("calls", &PredicateInputsRecord::calls, codec::list(codec::pair(codec::text, codec::list(codec::text)))),
    codec::field("commands", &PredicateInputsRecord::commands, codec::list(codec::text)),
    codec::field("edited_files", &PredicateInputsRecord::edited_files, codec::list(codec::nested(kFileRefRecord))),
    codec::field("skills", &PredicateInputsRecord::skills, codec::list(codec::text)));

// ---- Whole-text readers ----
// One JSON document of the record type followed only by blanks; errors carry the codec's
// texts with their position suffix.

support::Result<EventRecord> read_event_record(std::string_view text);
support::Result<ToolUseRecord> read_tool_use_record(std::string_view text);
support::Result<TurnRecord> read_turn_record(std::string_view text);
support::Result<FileRefRecord> read_file_ref_record(std::string_view text);
support::Result<SidechainRecord> read_sidechain_record(std::string_view text);
support::Result<PredicateInputsRecord> read_predicate_inputs_record(std::string_view text);

// At the reader's position (nested records, list elements).
support::Result<EventRecord> read_event_record(codec::PullReader& r);
support::Result<ToolUseRecord> read_tool_use_record(codec::PullReader& r);
support::Result<FileRefRecord> read_file_ref_record(codec::PullReader& r);

// ---- Borrowed views ----

struct EventRecordView {
    std::string_view codec;
    std::uint64_t i = 0;
    const model::TranscriptEvent* event = nullptr;
};

struct RefView {
    std::string_view session_id;
    std::string_view event_uuid;
    std::string_view tool_use_id;
};

// One file a call edits and its hunks.
struct EditPairView {
    std::string_view file_path;
    std::span<const toolcall::Hunk> hunks;
};

struct ToolUseRecordView {
    std::string_view codec;
    RefView ref;
    const toolcall::ToolCall* call = nullptr;
    const model::ToolResultBlock* result = nullptr;  // none when null
    std::optional<support::Timestamp> result_ts;
    std::span<const EditPairView> edits;
    std::uint64_t turn_index = 0;
    support::Timestamp ts;
};

struct TurnRecordView {
    std::string_view codec;
    std::uint64_t index = 0;
    std::string_view prompt;
    std::optional<support::Timestamp> started_at;
    std::optional<support::Timestamp> ended_at;
    std::span<const EventRecordView> events;
    std::span<const ToolUseRecordView> tool_uses;
};

// The turns of one session taken together; only ever measured.
struct ActivityWindowView {
    std::string_view session_id;
    std::span<const TurnRecordView> turns;
};

// A file reference written from a borrowed path.
struct FileRefView {
    std::string_view path;
};

// ---- View tables (made from the record tables: the keys and kinds are the records') ----

inline constexpr auto kRefView =
    codec::view_of<RefView>(kRefRecord, &RefView::session_id, &RefView::event_uuid, &RefView::tool_use_id);

inline constexpr auto kEventRecordView = codec::view_of<EventRecordView>(kEventRecord, &EventRecordView::codec,
                                                                        &EventRecordView::i, &EventRecordView::event);

inline constexpr auto kEditPairView = codec::pair_view(&EditPairView::file_path, &EditPairView::hunks);

inline constexpr auto kToolUseRecordView = codec::view_of<ToolUseRecordView>(
    kToolUseRecord, &ToolUseRecordView::codec, codec::through(&ToolUseRecordView::ref, kRefView),
    &ToolUseRecordView::call, &ToolUseRecordView::result, &ToolUseRecordView::result_ts,
    codec::through(&ToolUseRecordView::edits, kEditPairView), &ToolUseRecordView::turn_index, &ToolUseRecordView::ts);

inline constexpr auto kTurnRecordView = codec::view_of<TurnRecordView>(
    kTurnRecord, &TurnRecordView::codec, &TurnRecordView::index, &TurnRecordView::prompt, &TurnRecordView::started_at,
    &TurnRecordView::ended_at, codec::through(&TurnRecordView::events, kEventRecordView),
    codec::through(&TurnRecordView::tool_uses, kToolUseRecordView));

inline constexpr auto kFileRefView = codec::view_of<FileRefView>(kFileRefRecord, &FileRefView::path);

// Only ever measured, so it has no record of its own.
inline constexpr auto kActivityWindowView = codec::view_record<ActivityWindowView>(
    codec::view_field("session_id", &ActivityWindowView::session_id, codec::text),
    codec::view_field("turns", &ActivityWindowView::turns, codec::list(codec::nested(kTurnRecord)), kTurnRecordView));

// ---- View writers (over every sink) ----

template <support::JsonOutput W>
support::WriteStatus write_event_record(W& w, const EventRecordView& v) {
    return codec::write_view(w, kEventRecordView, v);
}

template <support::JsonOutput W>
support::WriteStatus write_tool_use_record(W& w, const ToolUseRecordView& v) {
    return codec::write_view(w, kToolUseRecordView, v);
}

template <support::JsonOutput W>
support::WriteStatus write_turn_record(W& w, const TurnRecordView& v) {
    return codec::write_view(w, kTurnRecordView, v);
}

template <support::JsonOutput W>
support::WriteStatus write_activity_window(W& w, const ActivityWindowView& v) {
    return codec::write_view(w, kActivityWindowView, v);
}

template <support::JsonOutput W>
support::WriteStatus write_file_ref_record(W& w, std::string_view path) {
    return codec::write_view(w, kFileRefView, FileRefView{path});
}

// Owned records through their tables: the same bytes as the views they mirror.
template <support::JsonOutput W, class Spec>
support::WriteStatus write_owned(W& w, const Spec& spec, const typename Spec::value_type& record) {
    return codec::write_record(w, spec, record);
}

// The views of owned records (which must outlive them). The edit pairs of each tool use
// are kept beside the views.
struct OwnedToolUseViews {
    std::vector<std::vector<EditPairView>> edits;
    std::vector<ToolUseRecordView> views;
};
EventRecordView view_of(const EventRecord& record);
OwnedToolUseViews views_of(std::span<const ToolUseRecord> records);

// ---- Small documents (written and measured, never read) ----

struct SourceFacts {
    std::vector<std::string> cwds;
    bool first_user_contains = false;
};

enum class ProseRole : std::uint8_t { user = 0, assistant = 1 };

struct ProseRow {
    std::uint64_t event_index = 0;
    ProseRole role = ProseRole::user;
    std::string text;
    bool is_sidechain = false;
    bool is_meta = false;
};

struct ProsePage {
    std::vector<ProseRow> rows;
    std::optional<std::uint64_t> next;
};

struct RecordsPage {
    std::string record_schema;
    std::vector<std::string> records_json;
    std::uint64_t event_start = 0;
    std::string cursor;
    bool complete = false;
};

struct ProseRoleKind {
    using value_type = ProseRole;
    static constexpr bool kOptional = false;
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, ProseRole role) const {
        return codec::write_str(w, role == ProseRole::assistant ? "assistant" : "user");
    }
};

inline constexpr auto kSourceFacts = codec::record<SourceFacts>(
    "SourceFacts", kFamily, codec::field("cwds", &SourceFacts::cwds, codec::list(codec::text)),
    codec::field("first_user_contains", &SourceFacts::first_user_contains, codec::boolean));

inline constexpr auto kProseRow = codec::record<ProseRow>(
    "ProseRow", kFamily, codec::field("event_index", &ProseRow::event_index, codec::u64),
    codec::field("role", &ProseRow::role, ProseRoleKind{}), codec::field("text", &ProseRow::text, codec::text),
    codec::field("is_sidechain", &ProseRow::is_sidechain, codec::boolean),
    codec::field("is_meta", &ProseRow::is_meta, codec::boolean));

inline constexpr auto kProsePage = codec::record<ProsePage>(
    "ProsePage", kFamily, codec::field("rows", &ProsePage::rows, codec::list(codec::nested(kProseRow))),
    codec::field("next", &ProsePage::next, codec::optional(codec::u64)));

inline constexpr auto kRecordsPage = codec::record<RecordsPage>(
    "RecordsPage", kFamily, codec::field("record_schema", &RecordsPage::record_schema, codec::text),
    codec::field("records_json", &RecordsPage::records_json, codec::list(codec::text)),
    codec::field("event_start", &RecordsPage::event_start, codec::u64),
    codec::field("cursor", &RecordsPage::cursor, codec::text),
    codec::field("complete", &RecordsPage::complete, codec::boolean));

}  // namespace rz::core::snapshot_records
