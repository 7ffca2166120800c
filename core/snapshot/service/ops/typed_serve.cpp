// The scope's projection requests written from their structs by record tables, checked
// and run on the scope's snapshot, and their page charged to the scope.
#include "core/snapshot/service/ops/typed_serve.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

namespace {

using value::Value;
namespace sc = snapshot_records;

// The scope's view: its lease, the classifier it pinned, and no selectors or attachments.
struct ScopeView {
    Value handle;
    Value classifier;
    // The capture entry initialises just the first two members, so this one and `attachments` keep
    // the empty arrays given here and reach the document as arrays.
    Value selectors = Value::array({});
    Value attachments = Value::array({});
};
constexpr auto kScopeView = codec::record<ScopeView>(
    "View", snapshot_budget::kRequestFamily, codec::field("handle", &ScopeView::handle, codec::raw),
    codec::field("classifier", &ScopeView::classifier, codec::raw),
    codec::field("selectors", &ScopeView::selectors, codec::raw),
    codec::field("attachments", &ScopeView::attachments, codec::raw));

// The capture entry fills this struct by position, so the member order is part of the contract:
// `before`, `after` and `preview_chars` share one type, and swapping two of them here would still
// compile while sending each value under the other's key.
struct CaptureDocument {
    // The three Fixed members carry no value of their own. The entry passes `{}` for them, and the
    // texts, such as "scope-capture" for `id`, come from the record table.
    codec::Fixed schema;
    codec::Fixed id;
    codec::Fixed operation;
    std::uint64_t deadline_unix_ms = 0;
    Value limits;
    ScopeView view;
    Value anchors;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t preview_chars = 0;
};
constexpr auto kCaptureDocument = codec::record<CaptureDocument>(
    "Capture", snapshot_budget::kRequestFamily,
    codec::field("schema", &CaptureDocument::schema, codec::fixed(kSnapshotSchema)),
    codec::field("id", &CaptureDocument::id, codec::fixed("scope-capture")),
    codec::field("operation", &CaptureDocument::operation, codec::fixed("capture")),
    codec::field("deadline_unix_ms", &CaptureDocument::deadline_unix_ms, codec::u64),
    codec::field("limits", &CaptureDocument::limits, codec::raw),
    codec::field("view", &CaptureDocument::view, codec::nested(kScopeView)),
    codec::field("anchors", &CaptureDocument::anchors, codec::raw),
    codec::field("before", &CaptureDocument::before, codec::u64),
    codec::field("after", &CaptureDocument::after, codec::u64),
    codec::field("preview_chars", &CaptureDocument::preview_chars, codec::u64));

// One element of a hydration's `handles`: the scope's own session under its lease.
struct ScopeSessionHandle {
    // A copy of the snapshot's session id, empty when the snapshot has none.
    std::string session_id;
    Value handle;
};
constexpr auto kScopeSessionHandle = codec::record<ScopeSessionHandle>(
    "SessionHandle", snapshot_budget::kRequestFamily,
    codec::field("session_id", &ScopeSessionHandle::session_id, codec::text),
    codec::field("handle", &ScopeSessionHandle::handle, codec::raw));

struct HydrateDocument {
    codec::Fixed schema;
    codec::Fixed id;
    codec::Fixed operation;
    std::uint64_t deadline_unix_ms = 0;
    Value limits;
    // Holds exactly one element, since a scope hydrates windows of its own session; it is a list
    // because the request's `handles` is one.
    std::vector<ScopeSessionHandle> handles;
    Value windows_json;
    Value render;
};
constexpr auto kHydrateDocument = codec::record<HydrateDocument>(
    "Hydrate", snapshot_budget::kRequestFamily,
    codec::field("schema", &HydrateDocument::schema, codec::fixed(kSnapshotSchema)),
    codec::field("id", &HydrateDocument::id, codec::fixed("scope-hydrate")),
    codec::field("operation", &HydrateDocument::operation, codec::fixed("hydrate")),
    codec::field("deadline_unix_ms", &HydrateDocument::deadline_unix_ms, codec::u64),
    codec::field("limits", &HydrateDocument::limits, codec::raw),
    codec::field("handles", &HydrateDocument::handles, codec::list(codec::nested(kScopeSessionHandle))),
    codec::field("windows_json", &HydrateDocument::windows_json, codec::raw),
    codec::field("render", &HydrateDocument::render, codec::raw));

// The view points into the snapshot's own string, so it must not outlive the snapshot. The
// hydration entry copies it for that reason, while the projection uses it within the call.
std::string_view scope_session_of(const Snapshot& snapshot) {
    return snapshot.session_id ? std::string_view(*snapshot.session_id) : std::string_view();
}

// The windows of a capture or hydration page, written as its reply writes them.
status::Result<std::string> write_scope_windows(const sc::ProjectionData& page, const sc::RecordBudget& budget) {
    // Only the windows are written, not the rest of the reply, and the budget bounds that text.
    // The two kinds of page have different window tables, so the variant decides which one is
    // used.
    if (const auto* captured = std::get_if<sc::CapturedData>(&page))
        return sc::write_bounded(budget, [&](auto& w) { return sc::kCapturedWindows.write(w, captured->windows_json); });
    const auto* hydrated = std::get_if<sc::HydratedData>(&page);
    // The documents built in this file ask for a capture or a hydration and nothing else, so a
    // page that is neither is a programming error rather than bad input.
    RZ_ASSERT(hydrated != nullptr, "projection output field");
    return sc::write_bounded(budget, [&](auto& w) { return sc::kHydratedWindows.write(w, hydrated->windows); });
}

// The document checked and projected, its page charged to the scope and its windows written.
status::Result<std::string> serve_scope_document(const ScopeServe& scope, const Value& document,
                                                 const status::Limits& limits) {
    snapshot_budget::ScopeWork& work = scope.work;
    // Empty until one of the two branches fills it. Both do, which is what makes the dereferences
    // after the branches valid.
    std::optional<status::Result<snapshot_projection::ProjectionReply>> reply;
    std::uint64_t read = 0;
    std::uint64_t events = 0;
    // A document the schema refuses becomes a failed reply instead of an early return. It then
    // takes the same path as a failed projection, with `read` and `events` still 0.
    if (auto valid = snapshot_protocol::validate_json_value(document, snapshot_protocol::SnapshotSchema::request);
        !valid.ok()) {
        reply.emplace(std::move(valid).error());
    } else {
        // The rows and the scoped registry are named locals so that they live until the end of the
        // branch, past the projection that runs with them.
        const SnapshotRows chunks = snapshot_rows(scope.snapshot);
        const toolcall::ScopedToolRegistry registry(scope.tool_registry);
        auto outcome = snapshot_projection::run_projection_operation(chunks.chunks, scope.snapshot.activity, document,
                                                                     limits, scope.cancellation, 0,
                                                                     window_bodies(scope_session_of(scope.snapshot)));
        read = outcome.bytes_read;
        events = outcome.events_read;
        reply.emplace(std::move(outcome.reply));
    }
    // Reads and events are charged before the reply is looked at, so a projection that failed
    // halfway still pays for what it read. A refused charge takes precedence over the projection's
    // own error.
    if (auto refused = work.charge(read, events, 0, 0)) return *refused;
    if (!reply->ok()) return reply->error();
    // The item count exists only in a successful reply, hence a second charge. It comes before the
    // completeness check, so an incomplete page pays for its items too.
    if (auto refused = work.charge(0, 0, (*reply)->item_count, 0)) return *refused;
    if (!(*reply)->complete) return status::error(status::ErrorKind::incomplete, (*reply)->reason.value_or("projection incomplete"));
    RZ_ASSERT((*reply)->payload.has_value(), "projection output field");
    std::string text = RZ_TRY(write_scope_windows(*(*reply)->payload, sc::snapshot_record_budget(limits.max_output_bytes)));
    // Counted only once the write has succeeded, and by the length of the text itself: windows
    // that do not fit the budget return above and add nothing.
    work.add_materialized(text.size());
    return text;
}

}  // namespace

status::Result<std::string> serve(const ScopeServe& scope, const ScopeCaptureRequest& request) {
    // One copy of the remaining limits serves the whole call: it is written into the document,
    // passed to the projection and used as the bound of the output. What the document declares and
    // what is enforced therefore agree, even though the work is charged in between.
    const status::Limits limits = scope.work.remaining();
    if (scope.work.exhausted()) return status::error(status::ErrorKind::incomplete, "scope budget exhausted");
    CaptureDocument document{{}, {}, {}, scope.work.limits.deadline_unix_ms, snapshot_budget::write_scan_limits(limits),
                             ScopeView{scope.handle, scope.classifier}, request.anchors, request.before, request.after,
                             request.preview_chars};
    return serve_scope_document(scope, codec::record_value(kCaptureDocument, std::move(document)), limits);
}

status::Result<std::string> serve(const ScopeServe& scope, const ScopeHydrateRequest& request) {
    // As in the capture entry, the limits are read once, before anything is charged, and an
    // exhausted scope is refused before the handle list or the document is built.
    const status::Limits limits = scope.work.remaining();
    if (scope.work.exhausted()) return status::error(status::ErrorKind::incomplete, "scope budget exhausted");
    std::vector<ScopeSessionHandle> handles;
    handles.push_back(ScopeSessionHandle{std::string(scope_session_of(scope.snapshot)), scope.handle});
    HydrateDocument document{{}, {}, {}, scope.work.limits.deadline_unix_ms, snapshot_budget::write_scan_limits(limits),
                             std::move(handles), request.windows_json, request.render};
    return serve_scope_document(scope, codec::record_value(kHydrateDocument, std::move(document)), limits);
}

}  // namespace rz::core::snapshot_service
