// NativeSnapshotScope. A scope holds one leased snapshot and the limits it was borrowed
// under; every reading method checks liveness and the lease before and after it acts,
// charges what it read after the work (also when the work failed) and hands Python only
// records that fit what is left of its output budget. The counters are plain fields: the
// method that holds the scope exclusively is the only one that changes them.
#include "py/snapshot_scope.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/mining/spec.hpp"
#include "core/status/error.hpp"
#include "core/status/limits.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/budget/scope_work.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/protocol/arguments.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/narrow_text.hpp"
#include "core/snapshot/records/pages.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/ops/owned_projection.hpp"
#include "core/snapshot/service/ops/typed_serve.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/ops/activity_window.hpp"
#include "core/support/accounting.hpp"
#include "py/bounded_mining.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/snapshot_decode.hpp"
#include "py/snapshot_methods.hpp"
#include "py/snapshot_store.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/interpreter_lock.hpp"

namespace rz::py::snapshot {

namespace {

namespace se = core::status;
namespace ss = core::snapshot_service;
namespace sc = core::snapshot_records;
namespace st = core::snapshot_records;
namespace snapshot_protocol = core::snapshot_protocol;
using core::status::CancellationToken;
using core::support::saturating_add;
using core::support::saturating_mul;
using core::value::Value;
using Clock = std::chrono::steady_clock;
using support_unit = core::support::Unit;

// Ceiling on a single text argument. The checks here that use it take the smaller of this and the
// remaining read budget, so a generous budget does not raise the ceiling.
constexpr std::uint64_t kInputBound = snapshot_protocol::kMaxJsonArgumentBytes;
// Per-event overhead that scope_event adds to the stored byte cost when it estimates how much
// memory to reserve.
constexpr std::uint64_t kStoredEntryBytes = core::snapshot_activity::kEventRowBytes;
// Flat part of the reservation estimates, so that even with nothing left of the events or output
// budget the estimate is 8192 bytes and not zero.
constexpr std::uint64_t kReservationSlack = 8192;

// State embedded in the Python object. borrow_scope fills a local Scope and moves it in with `use`
// at 0. The methods give up the interpreter lock while they work, so `use`, and not that lock, is
// what keeps a second thread off these fields.
struct Scope {
    // The limits, what was charged against them and the failures answered.
    core::snapshot_budget::ScopeWork work;
    // Kept as decoded by borrow_scope, because the lease validation and the output admissions need
    // the same call context again on later calls.
    Value context;
    // Leased together with the snapshot. Its classifier feeds the activity window and the
    // projection runs, and scope_description writes the whole record.
    sc::DescriptionRecord description;
    Value handle;
    // It is also emptied when a liveness or lease check fails, so null does not prove that close
    // was called. Methods work on their own copy of this handle.
    ss::SnapshotHandle snapshot;  // null once closed
    ss::OwnerHandle owner;
    // Leased at borrow time. It is put in force through ScopedToolRegistry around the classifier
    // facts, the conversion of turns and mining, and handed over directly elsewhere.
    core::toolcall::ToolRegistryHandle tool_registry;
    CancellationToken cancellation;
    // Set as the last step of a successful borrow, so the elapsed time reported by work_json
    // leaves out the time spent borrowing.
    Clock::time_point started_at;
    // 0: free; -1: one call holds it exclusively; n > 0: n shared readers. Read and
    // written only with the interpreter lock held.
    int use = 0;
};

Scope& scope_of(PyObject* self) { return native<Scope>(self); }

// ---- Exclusive and shared use ----

class Use {
public:
    // The constructor does not touch the counter: take_exclusive or take_shared must have set it
    // already, and the destructor undoes exactly that change.
    explicit Use(Scope& s, bool exclusive) : s_(s), exclusive_(exclusive) {}
    // A copy would give the same claim back twice, for example taking the count of shared readers
    // below zero, which reads as exclusive use.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // Must run with the interpreter lock held, since it writes `use`. This holds because the guard
    // lives in the method body, outside the blocks that give up the lock.
    ~Use() {
        if (exclusive_) s_.use = 0;
        else --s_.use;
    }

private:
    Scope& s_;
    bool exclusive_;
};

// Refuses at once instead of waiting when anyone holds the scope, including a method further up
// the same call chain. An empty result means a RuntimeError is pending; the refusal is not counted
// as a failed request, because the counters belong to the current holder.
std::optional<Use> take_exclusive(Scope& s) {
    if (s.use != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
    }
    s.use = -1;
    // Built in place because Use can be neither copied nor moved.
    return std::optional<Use>(std::in_place, s, true);
}

// Readers stack: two of them take `use` from 0 to 1 to 2, and each destructor takes one off. An
// exclusive holder at -1 is what refuses them, while any reader makes take_exclusive refuse in
// turn.
std::optional<Use> take_shared(Scope& s) {
    if (s.use < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
    }
    ++s.use;
    return std::optional<Use>(std::in_place, s, false);
}

// ---- Budgets and counters ----

st::ScopeBudget scope_budget(const se::Limits& l) {
    // The values fill ScopeBudget by position, so this order must follow the order of its fields.
    return {l.max_read_bytes, l.max_source_read_bytes, l.max_events, l.max_items, l.max_output_bytes,
            l.max_discovery_entries, l.max_sources, l.deadline_unix_ms};
}

// Used for arguments that are too large for the read budget. The callers answer with it before
// charging anything for the text, so a refused argument costs a failed request but no read bytes.
se::Error source_limit(std::string message) {
    return {std::move(message), se::ErrorKind::source_limit};
}

std::string work_json(const Scope& s) {
    const auto elapsed = Clock::now() - s.started_at;
    // A negative difference must be caught before the cast to unsigned, which would turn it into a
    // huge number. Otherwise the duration is cut to whole milliseconds, so 1,999 microseconds
    // report as 1.
    const std::uint64_t ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return core::snapshot_budget::scope_work_json(s.work, ms);
}

std::string usage_json(const Scope& s) { return core::snapshot_budget::scope_usage_json(s.work); }

// Invalid UTF-8 is replaced by U+FFFD instead of raising, so a message or session id with broken
// bytes cannot swap the real answer for a UnicodeDecodeError.
PyObject* lossy_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// SnapshotOperationError (kind, message, usage, work) with this failure already counted.
PyObject* raise_with_counters(Scope& s, PyObject* kind, PyObject* message) {
    // The counters are turned into text here, after the caller has counted the failure, so the
    // exception's own figures include it. If building a string fails, that Python error stays
    // pending and is what the caller sees.
    Ref usage = Ref::steal(str_of(usage_json(s)));
    if (!usage) return nullptr;
    Ref work = Ref::steal(str_of(work_json(s)));
    if (!work) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(4, kind, message, usage.get(), work.get()));
    if (!args) return nullptr;
    // A tuple given as the value becomes the constructor's argument list when Python creates the
    // exception, which gives the error its four arguments.
    PyErr_SetObject(snapshot_operation_error_type(), args.get());
    return nullptr;
}

// Counts first, then builds the exception, so the failure stays counted even if building the
// strings fails. Call it once per failure: a second call for the same error would count it twice.
// It returns null so that callers can return its result directly.
PyObject* scope_error_to_py(Scope& s, const se::Error& error) {
    s.work.count_failure(error.kind == se::ErrorKind::cancelled);
    const std::string_view word = se::error_kind_word(error.kind);
    Ref kind = Ref::steal(str_of(word));
    if (!kind) return nullptr;
    Ref message = Ref::steal(lossy_str(error.message));
    if (!message) return nullptr;
    return raise_with_counters(s, kind.get(), message.get());
}

// The pending Python exception, counted: a two-text SnapshotOperationError is raised anew
// with the counters as its third and fourth arguments; any other exception keeps its type
// and carries them as `scope_usage` and `scope_work`.
PyObject* attach_scope_counters(Scope& s) {
    // PyErr_Fetch clears the pending error and hands over its three references, which the Ref
    // objects then own. Normalizing makes sure the value is a real instance, as the type check and
    // the attribute writes below need.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Ref t = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref tb = Ref::steal(trace);
    // Raised before any counter text is built, so both the rebuilt exception and the attached
    // attributes show this failure.
    ++s.work.requests_failed;
    if (v && PyObject_IsInstance(v.get(), snapshot_operation_error_type()) == 1) {
        Ref args = Ref::steal(PyObject_GetAttrString(v.get(), "args"));
        if (!args) PyErr_Clear();
        // Exactly two text arguments are required. An error that already carries four, with
        // counters in place, is not rebuilt; it takes the attribute path below and keeps its
        // arguments.
        if (args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 2 &&
            PyUnicode_Check(PyTuple_GetItem(args.get(), 0)) && PyUnicode_Check(PyTuple_GetItem(args.get(), 1))) {
            // PyTuple_GetItem returns borrowed references, so `args` has to stay alive until
            // raise_with_counters has packed kind and message into the new tuple.
            PyObject* kind = PyTuple_GetItem(args.get(), 0);
            // A cancellation counts both as a failed and as a cancelled request, so this comes on
            // top of the increment above.
            if (PyUnicode_CompareWithASCIIString(kind, "cancelled") == 0) ++s.work.requests_cancelled;
            return raise_with_counters(s, kind, PyTuple_GetItem(args.get(), 1));
        }
    }
    // The instance check or the attribute read may have left an error of its own, which must not
    // be pending during the calls that follow.
    PyErr_Clear();
    if (v) {
        Ref usage = Ref::steal(str_of(usage_json(s)));
        // An exception that does not accept new attributes is still raised, just without the
        // counters. The failure to attach them is dropped so that it cannot hide the original
        // error.
        if (!usage || PyObject_SetAttrString(v.get(), "scope_usage", usage.get()) < 0) PyErr_Clear();
        Ref work = Ref::steal(str_of(work_json(s)));
        if (!work || PyObject_SetAttrString(v.get(), "scope_work", work.get()) < 0) PyErr_Clear();
    }
    // PyErr_Restore takes over the three references, hence the releases. The original type, value
    // and traceback go on to the caller.
    PyErr_Restore(t.release(), v.release(), tb.release());
    return nullptr;
}

// ---- The checks ----

// Liveness first, then the lease, then whether the scope is still open. The caller has
// given up the interpreter lock. A scope that fails once can never pass again (the flag
// stays set, the deadline stays past, a lapsed lease never returns), so it lets go of its
// snapshot at once rather than keep a generation alive that its lease no longer pays for.
se::Result<ss::SnapshotHandle> check_scope_unlocked(Scope& s) {
    // The lambda gives RZ_TRY a scope of its own: a failed liveness check returns into `checked`
    // and not out of the function, so both kinds of failure reach the reset below.
    auto checked = [&]() -> se::Result<support_unit> {
        RZ_TRY(core::status::check_request_live(s.cancellation, s.work.limits.deadline_unix_ms));
        return ss::validate_lease_locked(*s.owner, s.handle, s.context);
    }();
    if (!checked.ok()) {
        // This writes a field without the interpreter lock, which is sound only while the caller
        // has exclusive use. It also means that a failed check closes the scope for good.
        s.snapshot.reset();
        return std::move(checked).error();
    }
    // Tested last, so a closed scope whose lease has also lapsed reports the lease failure and not
    // that it is closed.
    if (!s.snapshot) return se::Error{"borrow scope is closed", se::ErrorKind::stale_handle};
    return s.snapshot;
}

// For callers that hold the interpreter lock. Code already inside an unlocked block, such as
// scope_description, calls check_scope_unlocked directly.
se::Result<ss::SnapshotHandle> check_scope(Scope& s) {
    return unlocked([&] { return check_scope_unlocked(s); });
}

// check_scope with its reference dropped; false with the counted failure raised.
bool recheck_scope(Scope& s) {
    // On failure the Python exception is already set and counted, so callers just return null.
    // Passing the same error to scope_error_to_py again would count it twice.
    auto checked = check_scope(s);
    if (checked.ok()) return true;
    scope_error_to_py(s, checked.error());
    return false;
}

// Finds the first chunk that starts beyond the index and steps back one. With chunks starting at
// 0, 100 and 250, index 120 finds 250 and returns the chunk at 100; index 100 returns that same
// chunk. Chunks must be sorted by first_index. An index past the end would yield the last chunk,
// so callers must check it against event_count first.
const ss::EventChunk& chunk_of(const ss::Snapshot& snap, std::uint64_t index) {
    auto it = std::upper_bound(snap.chunks.begin(), snap.chunks.end(), index,
                               [](std::uint64_t i, const ss::EventChunk& c) { return i < c.first_index; });
    RZ_ASSERT(it != snap.chunks.begin(), "snapshot event chunk");
    return *(it - 1);
}

std::vector<st::SnapshotChunk> text_chunks(const ss::Snapshot& snap) {
    std::vector<st::SnapshotChunk> chunks;
    chunks.reserve(snap.chunks.size());
    for (const ss::EventChunk& c : snap.chunks) chunks.push_back({c.first_index, c.rows->rows});
    return chunks;
}

// The snapshot's chunks as the projection code reads them, with their byte counts copied
// into pairs that live as long as this value.
// 64 bytes a row the page may hold, four times the record it may write, and slack.
std::uint64_t page_estimate(const se::Limits& l) {
    // With 1,000 events and 50,000 output bytes left, and a record bound above that, the estimate
    // is 64 * 1,000 + 4 * 50,000 + 8,192 = 272,192 bytes. Saturating arithmetic keeps very large
    // limits at the maximum; wrapping round would reserve far too little.
    return saturating_add(saturating_add(saturating_mul(64, std::min(l.max_events, l.max_output_bytes)),
                                         saturating_mul(4, std::min(l.max_output_bytes, sc::kRecordBound))),
                          kReservationSlack);
}

// ---- Methods ----

// Runs a method's body with the scope taken for this call alone and its snapshot checked
// live; a busy scope or a failed check answers before the body runs.
template <class Body>
PyObject* with_live_snapshot(PyObject* self, Body&& body) {
    // A busy scope answers with an uncounted RuntimeError, a failed check with a counted one.
    // `use` stays held until the body has returned, so a body must not take the scope again: that
    // attempt would be refused.
    Scope& s = scope_of(self);
    auto use = take_exclusive(s);
    if (!use) return nullptr;
    auto checked = check_scope(s);
    if (!checked.ok()) return scope_error_to_py(s, checked.error());
    // The local handle keeps the snapshot alive for the whole body, even if a recheck inside it
    // fails and empties s.snapshot.
    const ss::SnapshotHandle snap = std::move(*checked);
    return body(s, snap);
}

// Does not check the lease or the deadline, so an expired scope can still be closed, and a second
// close finds nothing to drop and succeeds. While another call holds the scope it raises instead
// of waiting.
PyObject* scope_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        ss::SnapshotHandle dropped = std::move(s.snapshot);
        s.snapshot.reset();
        // Dropping the last reference may free a whole snapshot, so it happens without the
        // interpreter lock and other Python threads can run meanwhile.
        unlocked([&] {
            dropped.reset();
        });
        Py_RETURN_NONE;
    });
}

// Lets Python ask whether the scope may go on, without charging anything. A failure is counted
// and, through the check, also lets go of the snapshot.
PyObject* scope_checkpoint(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        if (!recheck_scope(s)) return nullptr;
        Py_RETURN_NONE;
    });
}

// Charges nothing, and needs no second check because no long work follows the first one.
PyObject* scope_event_count(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return with_live_snapshot(self, [](Scope&, const ss::SnapshotHandle& snap) -> PyObject* {
            return PyLong_FromUnsignedLongLong(snap->event_count);
        });
    });
}

// Lets Python code charge its own work to the scope's budget. The arguments are read before the
// scope is taken, so a bad argument raises without touching the counters.
PyObject* scope_consume(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeConsume>(args, kwargs);
        if (!b) return nullptr;
        auto events = arg_u64((*b)[0], "events");
        if (!events) return nullptr;
        auto items = arg_u64((*b)[1], "items");
        if (!items) return nullptr;
        auto output = arg_u64((*b)[2], "output_bytes");
        if (!output) return nullptr;
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        if (!recheck_scope(s)) return nullptr;
        // The first amount is read bytes, which this method cannot charge. A refusal is counted as
        // a failed request like other scope errors.
        if (auto refused = s.work.charge(0, *events, *items, *output)) return scope_error_to_py(s, *refused);
        Py_RETURN_NONE;
    });
}

// Takes the scope as a reader and skips the lease check, so the figures can still be read after
// the scope has been closed or its lease has lapsed.
PyObject* scope_usage(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Scope& s = scope_of(self);
        auto use = take_shared(s);
        if (!use) return nullptr;
        return str_of(usage_json(s));
    });
}

// Like usage, it works on a closed scope. The elapsed time is taken on each call, so two results
// can differ although nothing was charged in between.
PyObject* scope_work(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Scope& s = scope_of(self);
        auto use = take_shared(s);
        if (!use) return nullptr;
        return str_of(work_json(s));
    });
}

// Does not go through with_live_snapshot, because the check and the writing share one unlocked
// block and the snapshot itself is not needed.
PyObject* scope_description(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        std::optional<se::Result<std::string>> text;
        unlocked([&] {
            auto checked = check_scope_unlocked(s);
            if (!checked.ok()) {
                text.emplace(checked.error());
            } else {
                // Only the stored description is written, so the snapshot reference is given up
                // before the writing starts.
                checked->reset();
                text.emplace(sc::write_bounded(sc::snapshot_record_budget(s.work.remaining().max_output_bytes),
                                               [&](auto& w) { return core::codec::write_record(w, sc::kDescriptionRecord, s.description); }));
            }
        });
        if (!text->ok()) return scope_error_to_py(s, text->error());
        // Counted before the second check, so the bytes written stay on the account even if the
        // lease lapsed meanwhile and the text is thrown away.
        s.work.add_materialized((*text)->size());
        if (!recheck_scope(s)) return nullptr;
        return str_of(**text);
    });
}

PyObject* scope_event(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeEvent>(args, kwargs);
        if (!b) return nullptr;
        auto index = arg_u64((*b)[0], "index");
        if (!index) return nullptr;
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {
            // An index equal to event_count is already out of range. This is a plain IndexError
            // that bypasses scope_error_to_py, so it is not counted as a failed request and
            // charges nothing.
            if (*index >= snap->event_count) return raise(PyExc_IndexError, "event index out of range");
            const ss::EventChunk& chunk = chunk_of(*snap, *index);
            // Offset within the chunk: index 120 in a chunk that starts at 100 is position 20. The
            // same position addresses both event_bytes and rows.
            const std::size_t position = static_cast<std::size_t>(*index - chunk.first_index);
            const ss::EventBytes& bytes = chunk.event_bytes[position];
            // The cost comes from byte counts stored with the chunk, so it is known in advance and
            // can be charged before the event is written, as one event and one item. Output is
            // added later, once its size is known.
            const std::uint64_t cost = saturating_add(bytes.own, bytes.indexed);
            if (auto refused = s.work.charge(cost, 1, 1, 0)) return scope_error_to_py(s, *refused);
            // Read after the charge and used for both the record budget and the decoding, so the
            // two steps work under the same output limit.
            const std::uint64_t remaining = s.work.remaining().max_output_bytes;
            const sc::RecordBudget budget = sc::event_record_budget(*index, remaining);
            std::optional<ss::AdmittedBytes> reservation;
            std::optional<se::Result<std::string>> text;
            unlocked([&] {
                const sc::EventRecordView record{sc::kNativeEntryCodec, *index, &chunk.rows->rows[position]};
                // A measuring pass comes first so that memory can be reserved before the text
                // exists. A record that fails the budget ends here with nothing reserved.
                auto measured = sc::measure_event_record(record, budget);
                if (!measured.ok()) {
                    text.emplace(measured.error());
                } else {
                    // For a cost of 1,000 and a measured size of 500 this gives 2 * (1,000 +
                    // kStoredEntryBytes) + 3 * 500 + 8,192, that is 11,692 plus twice
                    // kStoredEntryBytes.
                    const std::uint64_t estimate =
                        saturating_add(saturating_add(saturating_mul(2, saturating_add(cost, kStoredEntryBytes)),
                                                      saturating_mul(3, *measured)),
                                       kReservationSlack);
                    auto admitted = ss::admit_owned_projection_output(*s.owner, s.context, s.cancellation, estimate);
                    if (!admitted.ok()) {
                        text.emplace(admitted.error());
                    } else {
                        // Moved into the outer variable so that the reservation outlives this
                        // block and still covers the decoding into Python objects below.
                        reservation.emplace(std::move(*admitted));
                        text.emplace(sc::write_event_record(chunk.rows->rows, position, *index, budget));
                    }
                }
            });
            // From here on, each way out passes the reservation to release_unlocked before it
            // returns. A new early return must do the same.
            if (!text->ok()) {
                release_unlocked(reservation);
                return scope_error_to_py(s, text->error());
            }
            s.work.add_materialized((*text)->size());
            // The decoder returns a list even for a single record. It reports failure as a pending
            // Python exception, which is why attach_scope_counters and not scope_error_to_py
            // handles it.
            Ref list = Ref::steal(decode_event_records_with_registry(s.tool_registry, std::move(**text), remaining));
            if (!list) {
                release_unlocked(reservation);
                return attach_scope_counters(s);
            }
            // PyList_GetItem gives a borrowed reference, so the view takes its own and survives
            // the list. An empty list leaves an IndexError pending, which is counted like a
            // decoding failure.
            Ref view = Ref::borrow(PyList_GetItem(list.get(), 0));
            if (!view) {
                release_unlocked(reservation);
                return attach_scope_counters(s);
            }
            // The answer is kept in a variable so that the reservation is released on both
            // outcomes before the method returns.
            const bool live = recheck_scope(s);
            release_unlocked(reservation);
            if (!live) return nullptr;
            return view.release();
        });
    });
}

// The shape shared by prose_page and source_facts: reserve, write, charge what the writer
// reports, and only then raise the writer's failure.
template <class Write>
PyObject* narrow_text_record(Scope& s, const ss::Snapshot& snap, const se::Limits& remaining, std::uint64_t estimate,
                             Write&& write) {
    // These live outside the unlocked block because their results are needed after it: the text to
    // answer with, and the reservation until the last check is done.
    std::optional<ss::AdmittedBytes> reservation;
    std::optional<se::Result<std::string>> text;
    // If admission is refused the writer does not run and this keeps its initial value; the
    // admission error is then raised by the text check further down.
    st::ScopeCharge used;
    unlocked([&] {
        auto admitted = ss::admit_owned_projection_output(*s.owner, s.context, s.cancellation, estimate);
        if (!admitted.ok()) {
            text.emplace(admitted.error());
        } else {
            reservation.emplace(std::move(*admitted));
            // A named local that lasts for the whole write, because `events` is built from it.
            const std::vector<st::SnapshotChunk> chunks = text_chunks(snap);
            const st::SnapshotEvents events{snap.event_count, chunks};
            text.emplace(write(events, scope_budget(remaining), used));
        }
    });
    // The charge is looked at before the writer's own result: if both failed, Python sees the
    // budget refusal. Output is passed as 0 and added separately below.
    if (auto refused = s.work.charge(used.read_bytes, used.events, used.items, 0)) {
        release_unlocked(reservation);
        return scope_error_to_py(s, *refused);
    }
    // Added before the text is checked, so output reported by a writer that then failed is still
    // accounted for.
    s.work.add_materialized(used.output_bytes);
    if (!text->ok()) {
        release_unlocked(reservation);
        return scope_error_to_py(s, text->error());
    }
    const bool live = recheck_scope(s);
    release_unlocked(reservation);
    if (!live) return nullptr;
    return str_of(**text);
}

PyObject* scope_prose_page(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeProsePage>(args, kwargs);
        if (!b) return nullptr;
        auto start = arg_u64((*b)[0], "start");
        if (!start) return nullptr;
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {
            // One copy of the remaining limits both sizes the reservation and bounds the writer,
            // so the two cannot disagree.
            const se::Limits remaining = s.work.remaining();
            return narrow_text_record(s, *snap, remaining, page_estimate(remaining),
                                      [&](const st::SnapshotEvents& events, const st::ScopeBudget& budget,
                                          st::ScopeCharge& used) {
                                          return st::write_prose_page(events, *start, budget, s.cancellation, used);
                                      });
        });
    });
}

// Differs from prose_page in the argument check and the larger estimate; the rest of the work runs
// through narrow_text_record. An oversized token is refused before any memory is reserved.
PyObject* scope_source_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeSourceFacts>(args, kwargs);
        if (!b) return nullptr;
        auto needle = arg_str((*b)[0], "first_user_contains");
        if (!needle) return nullptr;
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {
            const se::Limits remaining = s.work.remaining();
            if (needle->size() > std::min(remaining.max_read_bytes, kInputBound))
                return scope_error_to_py(s, source_limit("source fact token exceeds input budget"));
            // The search text adds eight times its length to the page estimate, so a token of 20
            // bytes adds 160.
            const std::uint64_t estimate = saturating_add(page_estimate(remaining), saturating_mul(8, needle->size()));
            return narrow_text_record(s, *snap, remaining, estimate,
                                      [&](const st::SnapshotEvents& events, const st::ScopeBudget& budget,
                                          st::ScopeCharge& used) {
                                          return st::write_source_facts(events, *needle, budget, s.cancellation, used);
                                      });
        });
    });
}

// Charges in two steps: first the prefix, as its bytes and one item, then whatever the search
// reports. The search may fail after reading, so its charge comes before its result is looked at.
PyObject* scope_classifier_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeClassifierFacts>(args, kwargs);
        if (!b) return nullptr;
        auto prefix = arg_str((*b)[0], "prefix");
        if (!prefix) return nullptr;
        std::uint64_t event_limit = 50;
        // A null slot means that the argument was left out, in which case the limit stays at 50.
        if ((*b)[1] != nullptr) {
            auto given = arg_u64((*b)[1], "event_limit");
            if (!given) return nullptr;
            event_limit = *given;
        }
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {
            if (prefix->size() > std::min(s.work.remaining().max_read_bytes, kInputBound))
                return scope_error_to_py(s, source_limit("classifier prefix exceeds input budget"));
            if (auto refused = s.work.charge(prefix->size(), 0, 1, 0)) return scope_error_to_py(s, *refused);
            // Read after the prefix was charged, so the search runs under the reduced budget: with
            // 1,000 read bytes left and a prefix of 20, it gets 980.
            const se::Limits remaining = s.work.remaining();
            std::optional<core::snapshot_projection::FactsOutcome> outcome;
            unlocked([&] {
                const ss::SnapshotRows chunks = ss::snapshot_rows(*snap);
                // Must stay a named local: the registry is in force until the block ends, which
                // covers the call below. A temporary would end before that call.
                core::toolcall::ScopedToolRegistry registry(s.tool_registry);
                outcome.emplace(core::snapshot_projection::user_prefix_facts(chunks.chunks, snap->activity, *prefix,
                                                                             event_limit, remaining, s.cancellation));
            });
            // Items are 0 here because the one item of this request was already charged with the
            // prefix.
            if (auto refused = s.work.charge(outcome->bytes_read, outcome->events_read, 0, 0))
                return scope_error_to_py(s, *refused);
            if (!outcome->facts.ok()) return scope_error_to_py(s, outcome->facts.error());
            std::optional<se::Result<std::string>> text;
            unlocked([&] {
                text.emplace(
                    sc::write_value_record(*outcome->facts, sc::snapshot_record_budget(remaining.max_output_bytes)));
            });
            if (!text->ok()) return scope_error_to_py(s, text->error());
            s.work.add_materialized((*text)->size());
            if (!recheck_scope(s)) return nullptr;
            return str_of(**text);
        });
    });
}

// ---- The activity window ----

PyObject* scope_activity(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeActivity>(args, kwargs);
        if (!b) return nullptr;
        auto classifier_text = arg_str((*b)[0], "classifier_json");
        if (!classifier_text) return nullptr;
        // Being optional, it keeps anchors that were not given apart from an empty text, and the
        // window code receives that difference.
        std::optional<std::string_view> anchors_text;
        if ((*b)[1] != nullptr) {
            anchors_text = arg_str((*b)[1], "anchors_json");
            if (!anchors_text) return nullptr;
        }
        // The defaults are 40 back and 120 ahead. Each is replaced only when its argument was
        // given.
        std::uint64_t lookback = 40;
        std::uint64_t lookahead = 120;
        if ((*b)[2] != nullptr) {
            auto given = arg_u64((*b)[2], "lookback");
            if (!given) return nullptr;
            lookback = *given;
        }
        if ((*b)[3] != nullptr) {
            auto given = arg_u64((*b)[3], "lookahead");
            if (!given) return nullptr;
            lookahead = *given;
        }
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {

            // The window is settled first, as a start and an end, and a bad classifier or anchor
            // text fails here, before anything is reserved or charged.
            std::optional<se::Result<std::pair<std::uint64_t, std::uint64_t>>> bounds;
            unlocked([&] {
                bounds.emplace(ss::activity_window_turns(*snap, &s.description.classifier, *classifier_text,
                                                         anchors_text, lookback, lookahead));
            });
            if (!bounds->ok()) return scope_error_to_py(s, bounds->error());
            const std::uint64_t start = (**bounds).first;
            const std::uint64_t end = (**bounds).second;
            const se::Limits remaining = s.work.remaining();
            // The projection fills `used` and `reservation` as it goes, apart from its result.
            // That is why both are handled below even when the turns themselves failed.
            ss::ActivityWindowUse used;
            std::optional<ss::AdmittedBytes> reservation;
            std::optional<se::Result<std::vector<sc::TurnRecord>>> turns;
            unlocked([&] {
                turns.emplace(ss::project_activity_window(*s.owner, s.context, s.cancellation, s.tool_registry, *snap,
                                                          remaining, start, end, used, reservation));
            });
            // As in narrow_text_record, the reported work is charged before the result is
            // examined, and a refused charge takes precedence over the projection's own error.
            if (auto refused = s.work.charge(used.read_bytes, used.events, used.items, 0)) {
                release_unlocked(reservation);
                return scope_error_to_py(s, *refused);
            }
            s.work.add_materialized(used.output_bytes);
            if (!turns->ok()) {
                release_unlocked(reservation);
                return scope_error_to_py(s, turns->error());
            }
            // Declared outside the inner block so that the list survives it, while the registry is
            // in force only during the conversion of the turns.
            Ref list;
            {
                core::toolcall::ScopedToolRegistry registry(s.tool_registry);
                list = Ref::steal(turns_to_py(std::move(**turns)));
            }
            // Each step runs only if the one before it succeeded, so the first failure stays
            // pending and the single test below catches them all.
            Ref dict = list ? Ref::steal(PyDict_New()) : Ref();
            // A snapshot without a session id yields an empty string, not None.
            Ref session = dict ? Ref::steal(lossy_str(snap->session_id.value_or(""))) : Ref();
            // PyDict_SetItemString takes its own reference and does not steal one, so the Ref
            // objects can drop theirs as usual when the method ends.
            if (!session || PyDict_SetItemString(dict.get(), "session_id", session.get()) < 0 ||
                PyDict_SetItemString(dict.get(), "turns", list.get()) < 0) {
                release_unlocked(reservation);
                return attach_scope_counters(s);
            }
            const bool live = recheck_scope(s);
            release_unlocked(reservation);
            if (!live) return nullptr;
            return dict.release();
        });
    });
}

// ---- Projection runs ----

// The argument text parsed under what is left of the read budget (never above the
// argument cap); it is neither charged nor validated on its own.
se::Result<Value> parse_scope_argument(const se::Limits& remaining, std::string_view text) {
    return snapshot_protocol::parse_json_argument(text, static_cast<std::size_t>(std::min(remaining.max_read_bytes, kInputBound)));
}

// The scope's projection request served on the snapshot its lease still names: the
// windows' text, or the failure counted and raised.
template <class Request>
PyObject* run_scope_projection(Scope& s, const Request& request) {
    // The caller must already hold exclusive use. The scope is checked again here although callers
    // did so before, because parsing their arguments gave up the interpreter lock and took time.
    auto checked = check_scope(s);
    if (!checked.ok()) return scope_error_to_py(s, checked.error());
    const ss::SnapshotHandle snap = std::move(*checked);
    // Carries the scope's own counters to the serving code. Nothing is charged in this function,
    // so the accounting for the run has to happen there.
    const ss::ScopeServe scope{*snap, s.handle, s.description.classifier, s.cancellation, s.tool_registry, s.work};
    se::Result<std::string> text = unlocked([&] { return ss::serve(scope, request); });
    if (!text.ok()) return scope_error_to_py(s, text.error());
    if (!recheck_scope(s)) return nullptr;
    return str_of(*text);
}

PyObject* scope_capture(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeCapture>(args, kwargs);
        if (!b) return nullptr;
        auto anchors_text = arg_str((*b)[0], "anchors_json");
        if (!anchors_text) return nullptr;
        // Defaults in the order before, after, preview_chars. Slot 0 holds the anchors, so number
        // k comes from slot k + 1: k = 2 reads slot 3, preview_chars, and keeps 200 if that slot
        // is null.
        std::array<std::uint64_t, 3> numbers{6, 2, 200};
        static constexpr std::array<const char*, 3> kNames{"before", "after", "preview_chars"};
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            if ((*b)[k + 1] == nullptr) continue;
            auto given = arg_u64((*b)[k + 1], kNames[k]);
            if (!given) return nullptr;
            numbers[k] = *given;
        }
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        // Checked before parsing, so a lapsed scope is reported as such and not hidden behind a
        // complaint about the JSON.
        if (!recheck_scope(s)) return nullptr;
        const se::Limits limits = s.work.remaining();
        std::optional<se::Result<Value>> anchors;
        unlocked([&] {
            anchors.emplace(parse_scope_argument(limits, *anchors_text));
        });
        if (!anchors->ok()) return scope_error_to_py(s, anchors->error());
        return run_scope_projection(s, ss::ScopeCaptureRequest{std::move(**anchors), numbers[0], numbers[1], numbers[2]});
    });
}

PyObject* scope_hydrate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeHydrate>(args, kwargs);
        if (!b) return nullptr;
        auto windows_text = arg_str((*b)[0], "windows_json");
        if (!windows_text) return nullptr;
        auto render_text = arg_str((*b)[1], "render_json");
        if (!render_text) return nullptr;
        Scope& s = scope_of(self);
        auto use = take_exclusive(s);
        if (!use) return nullptr;
        if (!recheck_scope(s)) return nullptr;
        const se::Limits limits = s.work.remaining();
        std::optional<se::Result<Value>> windows;
        unlocked([&] {
            windows.emplace(parse_scope_argument(limits, *windows_text));
        });
        if (!windows->ok()) return scope_error_to_py(s, windows->error());
        // Measured against the limits taken before the windows were parsed. Nothing has been
        // charged since, so they still hold.
        if (render_text->size() > limits.max_read_bytes)
            return scope_error_to_py(s, source_limit("render parameters exceed input budget"));
        std::optional<se::Result<Value>> render;
        unlocked([&] {
            // Read against the hydration_budget schema, whereas the windows above go through
            // parse_scope_argument and reach the serving code without a check of their shape here.
            render.emplace(snapshot_protocol::read_json_argument(*render_text, snapshot_protocol::SnapshotSchema::hydration_budget));
        });
        if (!render->ok()) return scope_error_to_py(s, render->error());
        // The lease must still stand before the request is made of the scope's session.
        if (auto checked = check_scope(s); !checked.ok()) return scope_error_to_py(s, checked.error());
        return run_scope_projection(s, ss::ScopeHydrateRequest{std::move(**windows), std::move(**render)});
    });
}

// ---- Mining ----

PyObject* scope_mine(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Charges the spec text first, then parses it, pairs it with the Python callbacks, runs the
    // mining and charges what the run reports. The text is charged before parsing, so a spec that
    // turns out to be invalid still costs its bytes.
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kSnapshotScopeClass, stubs::kNativeSnapshotScopeMine>(args, kwargs);
        if (!b) return nullptr;
        auto spec_text = arg_str((*b)[0], "spec_json");
        if (!spec_text) return nullptr;
        auto callable_formats = extract_callable_formats_arg((*b)[1]);
        if (!callable_formats) return nullptr;
        return with_live_snapshot(self, [&](Scope& s, const ss::SnapshotHandle& snap) -> PyObject* {
            if (spec_text->size() > std::min(s.work.remaining().max_read_bytes, kInputBound))
                return scope_error_to_py(s, source_limit("mining spec exceeds input budget"));
            if (auto refused = s.work.charge(spec_text->size(), 0, 0, 0)) return scope_error_to_py(s, *refused);
            std::optional<core::support::Result<core::mining::MiningSpec>> spec;
            unlocked([&] {
                spec.emplace(core::mining::parse_mining_spec(*spec_text));
            });
            // The parser has its own error type; only its message is carried over, and the kind
            // becomes an invalid request.
            if (!spec->ok()) return scope_error_to_py(s, se::Error::invalid_request(spec->error().message));
            // Failure here is a pending Python exception and not a core error, so it is counted
            // through attach_scope_counters.
            auto formats = require_bounded_callbacks(std::move(*callable_formats));
            if (!formats) return attach_scope_counters(s);
            (*spec)->callable_formats.clear();
            // The list in the spec is rebuilt from the callbacks really passed in, so names
            // written in the spec text are dropped and the order matches `formats`.
            for (const MiningFormat& f : *formats) (*spec)->callable_formats.push_back(f.name);

            // Taken after the spec was charged, so the run is bounded by what is left and not by
            // the scope's full limits.
            const MiningRunLimits bounds = ss::mining_run_limits(s.work.remaining());
            MiningUsage usage;
            Ref samples;
            {
                core::toolcall::ScopedToolRegistry registry(s.tool_registry);
                // Called with the interpreter lock held, unlike the other heavy steps, because the
                // run works with Python callbacks and builds Python objects.
                samples = Ref::steal(run_bounded_mining(*snap, spec->value(), *formats, bounds, s.cancellation, usage));
            }
            // Charged before the samples are looked at, so a run that failed halfway still pays
            // for the input it read.
            if (auto refused = s.work.charge(usage.input_bytes, usage.input_events, usage.samples_emitted, 0)) {
                // The run may have left its own exception pending. It is cleared because the
                // budget refusal replaces it, and the strings for that error should not be built
                // with another one pending.
                PyErr_Clear();
                return scope_error_to_py(s, *refused);
            }
            if (!samples) return attach_scope_counters(s);
            s.work.add_materialized(usage.output_bytes_used);
            if (!recheck_scope(s)) return nullptr;
            return samples.release();
        });
    });
}

// Ties each method's stub description to its function. Methods without arguments use METH_NOARGS;
// the others go through cfunc and bind their arguments in the body with the same stub constant, so
// the two must be changed together.
const NativeMethods scope_methods{&stubs::class_identity<"re_zizavezozi._native", "NativeSnapshotScope">,
                                  {
                                      {stubs::kNativeSnapshotScopeClose, &scope_close, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeCheckpoint, &scope_checkpoint, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeConsume, cfunc(&scope_consume)},
                                      {stubs::kNativeSnapshotScopeUsage, &scope_usage, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeWork, &scope_work, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeDescription, &scope_description, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeEventCount, &scope_event_count, METH_NOARGS},
                                      {stubs::kNativeSnapshotScopeSourceFacts, cfunc(&scope_source_facts)},
                                      {stubs::kNativeSnapshotScopeProsePage, cfunc(&scope_prose_page)},
                                      {stubs::kNativeSnapshotScopeEvent, cfunc(&scope_event)},
                                      {stubs::kNativeSnapshotScopeClassifierFacts, cfunc(&scope_classifier_facts)},
                                      {stubs::kNativeSnapshotScopeActivity, cfunc(&scope_activity)},
                                      {stubs::kNativeSnapshotScopeMine, cfunc(&scope_mine)},
                                      {stubs::kNativeSnapshotScopeCapture, cfunc(&scope_capture)},
                                      {stubs::kNativeSnapshotScopeHydrate, cfunc(&scope_hydrate)},
                                  },
                                  {__FILE__, __LINE__}};

// The last references to the snapshot and the owner may end them; neither touches Python.
void scope_dealloc(PyObject* self) {
    // Does not claim `use`: a running method call holds a reference to the object, so none can be
    // in progress once it is being destroyed.
    Scope& s = scope_of(self);
    ss::SnapshotHandle snap = std::move(s.snapshot);
    ss::OwnerHandle owner = std::move(s.owner);
    unlocked([&] {
        snap.reset();
        owner.reset();
    });
    // Runs last and with the interpreter lock held, because it destroys the rest of the Scope and
    // frees the object that contains it.
    native_dealloc<Scope>(self);
}

ClassDescription describe_scope() {
    std::vector<PyType_Slot> slots{{Py_tp_dealloc, reinterpret_cast<void*>(&scope_dealloc)},
                                   {Py_tp_methods, scope_methods.table()}};
    // The size covers the Python object together with the Scope embedded in it, so no second
    // allocation is needed for the state.
    return {"NativeSnapshotScope", kNativeModule, nullptr, "", false, static_cast<int>(sizeof(Native<Scope>)), slots,
            nullptr};
}

ClassHandle scope_handle(&describe_scope);

}  // namespace

ClassHandle& snapshot_scope_class() { return scope_handle; }
const stubs::MemberBlock& snapshot_scope_methods() { return scope_methods.block(); }

// Reads the Python arguments under the interpreter lock, then does all the decoding and leasing in
// one unlocked block. The text views point into the argument strings, which the caller keeps alive
// for the length of the call.
PyObject* borrow_scope(const ss::OwnerHandle& owner, PyObject* args, PyObject* kwargs) {
    auto b = bind_method<stubs::kSnapshotStoreClass, stubs::kNativeSnapshotStoreBorrow>(args, kwargs);
    if (!b) return nullptr;
    auto handle_text = arg_str((*b)[0], "handle_json");
    if (!handle_text) return nullptr;
    auto context_text = arg_str((*b)[1], "context_json");
    if (!context_text) return nullptr;
    auto limits_text = arg_str((*b)[2], "limits_json");
    if (!limits_text) return nullptr;
    auto token = cancellation_arg((*b)[3], "cancel");
    if (!token) return nullptr;
    std::optional<se::Result<Scope>> made;
    unlocked([&] {
        // The inner lambda lets RZ_TRY stop at the first failure. The half-filled local Scope is
        // then dropped, and no Python object has been created yet.
        made.emplace([&]() -> se::Result<Scope> {
            Scope s;
            s.handle = RZ_TRY(snapshot_protocol::read_json_argument(*handle_text, snapshot_protocol::SnapshotSchema::handle));
            s.context = RZ_TRY(snapshot_protocol::read_json_argument(*context_text, snapshot_protocol::SnapshotSchema::call_context));
            const Value limits = RZ_TRY(snapshot_protocol::read_json_argument(*limits_text, snapshot_protocol::SnapshotSchema::scope_limits));
            s.work.limits = core::snapshot_budget::read_scope_limits(limits);
            // Checked before leasing, so a request that is already cancelled or past its deadline
            // does not take a lease.
            RZ_TRY(core::status::check_request_live(*token, s.work.limits.deadline_unix_ms));
            ss::LeasedSnapshot leased =
                RZ_TRY(ss::borrow_leased_snapshot(*owner, s.handle, s.context, s.work.limits.deadline_unix_ms));
            s.tool_registry = RZ_TRY(ss::lease_tool_registry(*owner, s.handle, s.context));
            // Checked again because both lease calls may have taken time; the scope is not handed
            // out if the request ended meanwhile.
            RZ_TRY(core::status::check_request_live(*token, s.work.limits.deadline_unix_ms));
            s.snapshot = std::move(leased.snapshot);
            s.description = std::move(leased.description);
            s.owner = owner;
            s.cancellation = *token;
            s.started_at = Clock::now();
            return s;
        }());
    });
    // There is no scope yet to hold counters, so this error is raised from the failure alone,
    // without usage or work.
    if (!made->ok()) return snapshot_operation_error(made->error());
    return new_native<Scope>(scope_handle.type(), std::move(**made));
}

}  // namespace rz::py::snapshot
