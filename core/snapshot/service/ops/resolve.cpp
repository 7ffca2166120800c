// The resolve operation: the roots walked for each requested session, then each found one
// acquired and described in request order, a page stored for resume when it must wait.
#include "core/snapshot/service/ops/resolve.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/discovery/path.hpp"
#include "core/discovery/walk.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/budget/readers.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

// Adds up everything the job owns, so that store_job can charge for it as one amount. Vectors
// count by capacity, not by size, because unused slots hold memory too. When the sum does not fit
// in 64 bits the answer is the largest value, so an overflow can never pass for a small job.
std::uint64_t resolution_cursor_bytes(const ResolutionJob& job) {
    support::ByteEstimate bytes;
    bytes.add(kResolutionJobRecordBytes).add(job.claimant.size());
    // With room for 4 ids and 3 of them held, each 36 bytes long, the list costs 4 * 24 = 96 for
    // its slots plus 108 for the text, 204 in all.
    bytes.add(saturating_mul(job.requested.capacity(), kResolutionIdSlotBytes));
    for (const std::string& id : job.requested) bytes.add(id.size());
    bytes.add(saturating_mul(job.rows.capacity(), kResolutionRowSlotBytes));
    for (const ResolutionRecord& row : job.rows) bytes.add(value::estimate_value_bytes(encode_resolution(row)));
    if (job.pending_reservation) bytes.add(job.pending_reservation->size());
    bytes.add(job.found.slot_charge());
    job.found.for_each([&](const std::string& id, const std::string& path) { bytes.add(id.size()).add(path.size()); });
    bytes.add(value::estimate_value_bytes(job.context)).add(value::estimate_value_bytes(job.request));
    return bytes.fits ? bytes.bytes : support::kU64Max;
}

namespace {

// Reads errno at the moment of the call, so it must follow the failed system call directly;
// another library call in between could overwrite the reason.
Error resolve_os_error_now() { return snapshot_budget::os_error_value({errno, {}}); }

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        // The multiplier spreads equal inode numbers of different devices apart: device 2 with
        // inode 7 gives 2000006 ^ 7 = 2000001. Two identities with the same hash cost only time,
        // since the set still compares them whole.
        return std::hash<std::uint64_t>{}(id.device * 1'000'003u ^ id.inode);
    }
};

// The walk of "resolve" over the request's roots.
class ResolveWalk {
public:
    ResolveWalk(SnapshotOwner& owner, const snapshot_budget::CallContext& context, const snapshot_budget::Limits& limits,
                AdmittedBytes& reservation, const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                ResolutionTable& found)
        : owner_(owner), context_(context), limits_(limits), reservation_(reservation), cancel_(cancel),
          usage_(usage), found_(found) {}

    // A set, so an id requested twice is looked for once; the job's own list keeps both, and each
    // gets its row from the one table entry.
    void want(std::string_view id) { wanted_.emplace(id); }
    void push_root(std::string root) { stack_.push_back(std::move(root)); }

    // Whether the walk ran to its end (false: a bound stopped it). Whatever cannot be
    // examined or opened on the way fails the request with its reason: a place passed
    // over would answer "missing" for the sessions it holds.
    Result<bool> run() {
        // The stack makes the walk depth-first and takes the last root first: with roots A and B,
        // B and the directories below it are finished before A is opened. When a bound stops the
        // walk, it is therefore the earlier roots that may not have been reached.
        while (!stack_.empty()) {
            std::string p = std::move(stack_.back());
            stack_.pop_back();
            // The path is resolved again although resolve_sessions has checked the roots and visit
            // the directories, because a link may have changed while it waited on the stack.
            // Authority and stat both work on this canonical form, while p keeps the spelling as
            // walked.
            auto canonical = snapshot_budget::resolve_realpath(p);
            if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
            RZ_TRY(read_authority(context_, std::string_view(canonical.value())));
            struct stat st {};
            if (::stat(canonical.value().c_str(), &st) != 0) return resolve_os_error_now();
            // A root may name a file directly. It goes through visit like a directory's entry, so
            // it is counted, filtered by name and charged in the same way.
            if (S_ISREG(st.st_mode)) {
                if (!RZ_TRY(visit(p))) return false;
                continue;
            }
            // Directories are told apart by device and inode, so one reached through a symlink
            // loop or through overlapping roots is listed once and the walk ends.
            if (S_ISDIR(st.st_mode) && !visited_dirs_.insert(file_identity_of(st)).second) continue;
            // The listing is opened by the canonical path the authority passed, and must
            // be the directory that was checked; what is neither file nor directory fails
            // here with the system's own reason.
            std::optional<discovery::DirListing> listing = discovery::DirListing::open(canonical.value());
            if (!listing) return resolve_os_error_now();
            struct stat opened {};
            if (::fstat(listing->fd(), &opened) != 0 || file_identity_of(opened) != file_identity_of(st))
                return snapshot_budget::directory_changed_error();
            for (;;) {
                // Cleared for each read, because an absent entry has two meanings that only this
                // value separates: zero is the end of the listing, anything else a failed read.
                int error = 0;
                const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(*listing, error);
                if (entry) {
                    // Joined to p and not to the canonical path, so the paths that reach the table
                    // keep the spelling of the root they were found under.
                    if (!RZ_TRY(visit(discovery::join_path(p, entry->name)))) return false;
                    continue;
                }
                if (error == 0) break;
                // A failed read is an entry of its own, counted under the bounds; it is not
                // the end, for the entries after it were never seen.
                if (!RZ_TRY(count_entry())) return false;
                return snapshot_budget::os_error_value({error, {}});
            }
        }
        return true;
    }

private:
    // Takes one entry under the bounds: false when a bound stops the walk.
    Result<bool> count_entry() {
        // Checked for every entry, so a cancelled or overdue request leaves a long walk early.
        // That is an error and fails the request, unlike the bounds below, which only return false
        // and leave the search incomplete.
        RZ_TRY(status::check_request_live(cancel_, limits_.deadline_unix_ms));
        // The bound is tested before the entry is counted: with a limit of 1000, entry 1000 is
        // still examined and entry 1001 stops the walk. With max_sources at 2, the walk stops at
        // the first entry after the second matching file, whatever that entry is.
        if (usage_.discovery_entries_examined >= limits_.max_discovery_entries || seen_files_.size() >= limits_.max_sources)
            return false;
        usage_.discovery_entries_examined = saturating_add(usage_.discovery_entries_examined, 1);
        return true;
    }

    // One entry: false when a bound stops the walk.
    Result<bool> visit(const std::string& q) {
        // Counting comes before any system call on the entry, so directories and files that do not
        // match use up the bound as well.
        if (!RZ_TRY(count_entry())) return false;
        auto canonical = snapshot_budget::resolve_realpath(q);
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        RZ_TRY(read_authority(context_, std::string_view(canonical.value())));
        struct stat st {};
        if (::stat(canonical.value().c_str(), &st) != 0) return resolve_os_error_now();
        // A directory is only put aside here; run opens it later, after the current listing is
        // done. It was counted as an entry now and is not counted again when it is popped.
        if (S_ISDIR(st.st_mode)) {
            stack_.push_back(q);
            return true;
        }
        if (!S_ISREG(st.st_mode) || !has_discovery_extension(q)) return true;
        const std::optional<std::string_view> name = discovery::file_name(q);
        if (!name) return true;
        // Drops the last six bytes of the name, which relies on the extension test above having
        // accepted it: a 14-byte name leaves its first 8 bytes as the stem. The stem must equal a
        // requested id exactly.
        const std::string stem = support::utf8_lossy(name->substr(0, name->size() - 6));
        if (!wanted_.contains(stem)) return true;
        // This comes after the name test so that only wanted files enter the set, whose size is
        // held against max_sources. A file met again through a link or an overlapping root is
        // skipped, and the first path stays.
        if (!seen_files_.insert(file_identity_of(st)).second) return true;
        // The path is charged for every file taken, while the id and the slot growth are added
        // only when the id is new to the table.
        std::uint64_t need = q.size();
        // The table only grows: a new id costs its text and one slot's growth.
        if (!found_.contains(stem))
            need = saturating_add(need, saturating_add(stem.size(), support::resolution_table_growth_bytes(
                                                                        found_.growth_left(), found_.size())));
        // The charge comes before the table is touched, so a refused charge ends the walk with the
        // table as it was.
        RZ_TRY(charge_reservation_bytes(owner_, reservation_, context_, need));
        found_.reserve_slot(stem);
        found_.insert(stem, q);
        return true;
    }

    SnapshotOwner& owner_;
    const snapshot_budget::CallContext& context_;
    const snapshot_budget::Limits& limits_;
    AdmittedBytes& reservation_;
    const status::CancellationToken& cancel_;
    snapshot_budget::OwnerCounters& usage_;
    // Belongs to the job being built in resolve_sessions, so the walk must be finished before that
    // job is moved away.
    ResolutionTable& found_;
    std::unordered_set<std::string> wanted_;
    std::unordered_set<FileIdentity, FileIdentityHash> visited_dirs_;
    std::unordered_set<FileIdentity, FileIdentityHash> seen_files_;
    std::vector<std::string> stack_;
};

// Only "ok" rows are given a description, and renew_rows depends on that: it treats an "ok" row
// without one as an invalid request.
ResolutionRecord resolution_row(std::string_view id, std::string_view status,
                                std::optional<snapshot_records::DescriptionRecord> description) {
    return ResolutionRecord{std::string(id), std::string(status), std::move(description)};
}

ResolvedData resolved_data(std::vector<ResolutionRecord> rows) { return ResolvedData{{}, std::move(rows)}; }

Error reservation_expired() { return {"resolution reservation expired", ErrorKind::stale_cursor}; }


// One page of a job.
class ResolutionPage {
public:
    // The row count is taken at construction, so the page must be built before anything is
    // appended. With 3 rows from earlier pages and 2 added now, added_leases looks at indexes 3
    // and 4 only.
    ResolutionPage(SnapshotOwner& owner, ResolutionJob& job, AdmittedBytes& reservation,
                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage)
        : owner_(owner), job_(job), reservation_(reservation), cancel_(cancel), usage_(usage),
          first_added_(job.rows.size()) {}

    // Whether every id has its row (false: a preparation is still loading).
    Result<bool> run() {
        RZ_TRY(status::check_request_live(cancel_, job_.limits.deadline_unix_ms));
        // Leases handed out by earlier pages are renewed before new work starts, so they do not
        // run out while this page loads, and a lease that is already gone fails the page before
        // any source is read.
        RZ_TRY(renew_rows());
        // A source loads one step a call; within one request the page gives each source up
        // to one step's budget (read bytes and events) over as many calls as that takes, so
        // that a page is not written after every step. A step that reads and decodes
        // nothing counts as one event, so the run always ends.
        std::uint64_t spent_read = 0;
        std::uint64_t spent_events = 0;
        // One row is appended for each id before next_index moves on, so next_index always equals
        // the number of rows. A stored job can therefore continue from the index alone.
        while (job_.next_index < job_.requested.size()) {
            const std::string& id = job_.requested[job_.next_index];
            const std::string* path = job_.found.find(id);
            if (path == nullptr) {
                // Absence can be stated only after a full walk. When a bound stopped it, the
                // session may lie in a part never visited, so the row says "incomplete".
                RZ_TRY(append_row(resolution_row(id, job_.search_complete ? "missing" : "incomplete", std::nullopt)));
                job_.next_index += 1;
                continue;
            }
            // The counters run on across calls, so a copy is needed to tell what this one step
            // used.
            const snapshot_budget::OwnerCounters before = usage_;
            OperationOutcome outcome = job_.pending_reservation ? continue_preparation(*path) : acquire(*path);
            // The work is deducted before the outcome is examined, so the next acquisition, and a
            // later page of the stored job, get only what is left. If 10000 bytes remain and the
            // counter goes from 2500 to 4000, 8500 remain.
            job_.limits.max_source_read_bytes = saturating_sub(
                job_.limits.max_source_read_bytes, saturating_sub(usage_.source_bytes_read, before.source_bytes_read));
            job_.limits.max_events =
                saturating_sub(job_.limits.max_events, saturating_sub(usage_.events_parsed, before.events_parsed));
            if (!outcome.ok()) return std::move(outcome).error();
            // Cleared only after the error check: on failure the id stays set, and the rollback in
            // read_leased_sessions uses it to remove the reservation.
            job_.pending_reservation.reset();
            // A reason means the source is still loading, and the cursor is then the reservation
            // to continue. next_index stays put, so the next turn of the loop, or the next page,
            // comes back to the same id through continue_preparation.
            if (outcome->reason) {
                job_.pending_reservation = outcome->cursor;
                if (!job_.pending_reservation) return std::move(outcome).error();
                const std::uint64_t read = saturating_sub(usage_.source_bytes_read, before.source_bytes_read);
                const std::uint64_t events = saturating_sub(usage_.events_parsed, before.events_parsed);
                spent_read = saturating_add(spent_read, read);
                spent_events = saturating_add(spent_events, read == 0 && events == 0 ? 1 : events);
                // Only an exhausted step is tried again at once, and only while both budgets have
                // room. Any other reason ends the page, and the job is stored.
                if (*outcome->reason == kPreparationStepExhausted &&
                    spent_read < owner_.settings.max_read_bytes_per_step &&
                    spent_events < owner_.settings.max_events_per_step)
                    continue;
                return false;
            }
            // The budget is per source, so the next id starts from zero.
            spent_read = 0;
            spent_events = 0;
            RZ_TRY(take_acquired(id, outcome->data));
            job_.next_index += 1;
        }
        return true;
    }

    // The leases of the "ok" rows this page added (given back when the call fails).
    std::vector<std::string> added_leases() const {
        std::vector<std::string> leases;
        for (std::size_t i = first_added_; i < job_.rows.size(); ++i) {
            const ResolutionRecord& row = job_.rows[i];
            if (row.status == "ok" && row.description) leases.push_back(row.description->handle.lease_id);
        }
        return leases;
    }

private:
    Result<support::Unit> renew_rows() {
        // One lock covers all rows, so no lease can be removed between its validation and the
        // storing of its new expiry.
        StateLock state = lock_snapshot_state(owner_);
        for (ResolutionRecord& row : job_.rows) {
            if (row.status != "ok") continue;
            if (!row.description) return snapshot_budget::invalid_request_error("missing handle");
            const LeaseHandle held = lease_handle_of(row.description->handle);
            const Lease* lease = RZ_TRY(validate_lease(owner_, *state, held, job_.context));
            const std::uint64_t expiry =
                extended_expiry(lease->expires_unix_ms, lease->deadline_unix_ms, job_.limits.deadline_unix_ms);
            store_lease_expiry(*state, row.description->handle.lease_id, expiry);
            // The row is updated along with the lease table, because every page repeats the
            // earlier rows and must report the current expiry.
            row.description->lease_expires_unix_ms = expiry;
        }
        return support::Unit{};
    }

    Result<support::Unit> append_row(ResolutionRecord row) {
        // Finds the capacity the list will have after the push, so that the growth is paid for
        // before it happens. If a full list of 4 grows to 8 slots, the charge is 4 * 16 = 64 plus
        // the row's own estimate; without growth the slot part is zero.
        const std::uint64_t slots = support::list_slots_after_push(job_.rows.size(), job_.rows.capacity());
        RZ_TRY(charge_reservation_bytes(
            owner_, reservation_, job_.context,
            saturating_add(value::estimate_value_bytes(encode_resolution(row)),
                           saturating_mul(slots - job_.rows.capacity(), kResolutionRowSlotBytes))));
        if (slots > job_.rows.capacity()) job_.rows.reserve(slots);
        job_.rows.push_back(std::move(row));
        return support::Unit{};
    }

    // An acquisition under the resolution's id, classifier and remaining work.
    OperationOutcome acquire(const std::string& path) {
        // These members borrow from the job's kept request, which stays in place for the whole
        // call.
        const ResolutionAcquireMembers carried(job_.request);
        AcquireRequest request(carried.id, support::utf8_lossy(path),
                               carried.classifier ? *carried.classifier : value::Value::null(), job_.limits);
        // The constructor needs a value, so null stands in for an absent classifier; the reset
        // then makes it absent again, which keeps it distinct from a null that was sent.
        if (carried.classifier == nullptr) request.classifier.reset();
        return acquire_snapshot(owner_, request, job_.context, cancel_, usage_);
    }

    OperationOutcome continue_preparation(const std::string& path) {
        const std::string reservation_id = *job_.pending_reservation;
        {
            // The lock is released before the authority check, so the reservation may vanish in
            // between. This first look reports an expired one early, and rebind_waiters looks
            // again under a new lock.
            StateLock state = lock_snapshot_state(owner_);
            if (!state->reservations.contains(reservation_id)) return reservation_expired();
        }
        RZ_TRY(read_authority(job_.context, std::string_view(path)));
        std::optional<ReservationEntry> entry;
        {
            StateLock state = lock_snapshot_state(owner_);
            entry = RZ_TRY(rebind_waiters(owner_, *state, reservation_id, job_.context));
        }
        if (!entry) return reservation_expired();
        return run_preparation_steps(owner_, reservation_id, *entry, std::nullopt, cancel_, usage_);
    }

    Result<support::Unit> take_acquired(const std::string& id, const ReplyData& data) {
        const auto* got = data.get<snapshot_records::AcquiredData>();
        if (got == nullptr) return snapshot_budget::invalid_request_error("acquire returned no source description");
        const LeaseHandle acquired = lease_handle_of(got->description.handle);
        const std::string lease(RZ_TRY(acquired.checked(&LeaseHandleMembers::lease_id)));
        // Until its row is appended the new lease is unknown to added_leases, so the rollback of
        // the page would miss it. Each failure after this point must return it here.
        const auto give_back = [&](Error error) -> Result<support::Unit> {
            StateLock state = lock_snapshot_state(owner_);
            take_lease(*state, lease);
            return error;
        };
        Result<LeasedSnapshot> borrowed =
            borrow_leased_snapshot(owner_, acquired, job_.context, job_.limits.deadline_unix_ms);
        if (!borrowed.ok()) return give_back(std::move(borrowed).error());
        // The file was found by its name alone, so the session id recorded in the snapshot is
        // checked against the requested one. A snapshot without an id is compared as an empty
        // string.
        Result<snapshot_records::DescriptionRecord> checked = snapshot_budget::check_candidate_session(
            borrowed->snapshot->session_id.value_or(std::string()), id, std::move(borrowed->description));
        if (!checked.ok()) return give_back(std::move(checked).error());
        if (auto appended = append_row(resolution_row(id, "ok", std::move(checked).value())); !appended.ok())
            return give_back(std::move(appended).error());
        return support::Unit{};
    }

    SnapshotOwner& owner_;
    ResolutionJob& job_;
    AdmittedBytes& reservation_;
    const status::CancellationToken& cancel_;
    snapshot_budget::OwnerCounters& usage_;
    std::size_t first_added_;  // the rows of earlier pages come before it
};

Error output_exhausted() { return {"resolution output budget exhausted", ErrorKind::output_limit}; }

// Stores an unfinished job under its token.
Result<support::Unit> store_job(SnapshotOwner& owner, SnapshotState& state, std::string token,
                                        ResolutionJob job, AdmittedBytes& reservation) {
    // The caller holds the state lock. The cap is tested before anything is changed, so a refusal
    // leaves the table untouched.
    const std::uint64_t bound = RZ_TRY(lease_cap_for_context(owner, job.context));
    if (state.resolution_cursors.size() >= bound)
        return Error{"resolution cursor admission exhausted", ErrorKind::lease_limit};
    ResolutionCursor cursor;
    cursor.claimant = job.claimant;
    // The earlier of the two ends wins: at time 1000000 with a maximum lease of 60000, a deadline
    // of 1030000 gives 1030000, and a deadline of 2000000 gives 1060000.
    cursor.expires_unix_ms =
        std::min(job.limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
    cursor.deadline_unix_ms = job.limits.deadline_unix_ms;
    job.expires_unix_ms = cursor.expires_unix_ms;
    // Measured while the job is still whole; it is moved into the cursor further down.
    cursor.accounted_bytes = resolution_cursor_bytes(job);
    const std::uint64_t pledge =
        saturating_add(saturating_add(token.size(), job.claimant.size()), ledger::kContinuationPledgeBytes);
    std::uint64_t need = saturating_add(state.resolution_cursors.new_key_bytes(token), cursor.accounted_bytes);
    need = saturating_add(need, saturating_add(pledge, state.resolution_cursors.insert_cost(token)));
    const value::Value context = job.context;
    // The last step that can refuse. It stands before the table changes, so a job that cannot be
    // paid for is never entered.
    RZ_TRY(pay_from_guard(owner, state, reservation, context, need));
    cursor.work = std::make_shared<ResolutionJob>(std::move(job));
    state.resolution_cursors.reserve_slot(token);
    // On a resumed job the token may already have an entry. Its old pledge is cleared before the
    // insert, and the new one is set once the new entry is in place.
    if (state.resolution_cursors.contains(token)) state.resolution_cursors.clear_pledge(token);
    state.resolution_cursors.insert(token, std::move(cursor));
    state.resolution_cursors.pledge(token, pledge);
    return support::Unit{};
}

}  // namespace

OperationOutcome read_leased_sessions(SnapshotOwner& owner, std::string token, ResolutionJob job,
                                      AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                      snapshot_budget::OwnerCounters& usage) {
    // The page holds a reference to the job, so the job must stay where it is until the page's
    // last use.
    ResolutionPage page(owner, job, reservation, cancel, usage);
    // Undoes this page alone: the reservation still loading and the leases of the rows it added.
    // Leases from earlier pages stay, since their replies have already gone out.
    const auto roll_back = [&](Error error) -> OperationOutcome {
        StateLock state = lock_snapshot_state(owner);
        if (job.pending_reservation) state->reservations.take(*job.pending_reservation);
        for (const std::string& lease : page.added_leases()) take_lease(*state, lease);
        maintain_retained_ledger(*state, now_unix_ms());
        return error;
    };
    Result<bool> finished = page.run();
    if (!finished.ok()) return roll_back(std::move(finished).error());

    if (finished.value()) {
        // The rows are copied, not moved, because the rollback below still reads the job's rows to
        // find the leases when the reply is too large.
        ResolvedData data = resolved_data(job.rows);
        Result<std::uint64_t> size = snapshot_records::check_encoded_reply_bound(encode_reply(data), job.limits.max_output_bytes);
        if (!size.ok()) return roll_back(output_exhausted());
        std::optional<std::string> reason;
        // No token goes with this reason: every id has its final row, and a resume would not
        // continue the walk.
        if (!job.search_complete) reason.emplace(kBoundedResolutionIncomplete);
        return OperationResult{std::move(data), std::nullopt, std::move(reason)};
    }

    std::vector<ResolutionRecord> rows = job.rows;
    // Fills only the copy that is sent. With 5 ids requested and next_index at 2, the reply ends
    // in 3 "incomplete" rows, while the job keeps its 2 real ones and processes the rest later.
    for (std::size_t i = job.next_index; i < job.requested.size(); ++i)
        rows.push_back(resolution_row(job.requested[i], "incomplete", std::nullopt));
    ResolvedData data = resolved_data(std::move(rows));
    Result<std::uint64_t> size = snapshot_records::check_encoded_reply_bound(encode_reply(data), job.limits.max_output_bytes);
    if (!size.ok()) return roll_back(output_exhausted());
    // The output budget covers all pages together: a 4000-byte page out of 10000 leaves 6000 for
    // the next.
    job.limits.max_output_bytes -= size.value();
    {
        StateLock state = lock_snapshot_state(owner);
        // Both are taken before the job is moved into store_job. The failure branch cannot use
        // roll_back, which would lock the state again and read the moved job.
        const std::optional<std::string> pending = job.pending_reservation;
        const std::vector<std::string> added = page.added_leases();
        if (auto stored = store_job(owner, *state, token, std::move(job), reservation); !stored.ok()) {
            if (pending) state->reservations.take(*pending);
            for (const std::string& lease : added) take_lease(*state, lease);
            maintain_retained_ledger(*state, now_unix_ms());
            return std::move(stored).error();
        }
    }
    return OperationResult{std::move(data), std::move(token), std::string(kResolutionPreparationIncomplete)};
}

OperationOutcome resolve_sessions(SnapshotOwner& owner, const ResolveRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const snapshot_budget::Limits limits = RZ_TRY(request.checked(&ResolveMembers::limits));
    const value::Value* ids = RZ_TRY(request.checked(&ResolveMembers::session_ids));
    const value::Value* roots = RZ_TRY(request.checked(&ResolveMembers::roots));
    std::uint64_t id_bytes = 0;
    for (const value::Value& id : ids->as_array()) {
        if (!id.is_string()) return snapshot_budget::invalid_request_error("invalid session id");
        id_bytes = saturating_add(id_bytes, id.as_string().size());
    }
    const std::string_view claimant = RZ_TRY(context.claimant());
    support::ByteEstimate bytes;
    // Covers the copies the job will make of the context, the request, the claimant and the ids,
    // and is admitted before the walk begins. For 3 ids of 36 bytes the id part is 108 + 3 * 24 =
    // 180.
    bytes.add(value::estimate_value_bytes(context.document())).add(value::estimate_value_bytes(*request.document)).add(id_bytes);
    bytes.add(claimant.size()).add(saturating_mul(kResolutionIdSlotBytes, ids->as_array().size()));
    AdmittedBytes reservation =
        RZ_TRY(admit_accounted_bytes(owner, context, bytes.fits ? bytes.bytes : support::kU64Max));

    ResolutionJob job;
    ResolveWalk walk(owner, context, limits, reservation, cancel, usage, job.found);
    for (const value::Value& id : ids->as_array()) walk.want(id.as_string());
    // All roots are resolved and checked before the walk starts, so one bad root fails the request
    // before any directory is read. The root is pushed as the caller spelled it.
    for (const value::Value& root : roots->as_array()) {
        if (!root.is_string()) return snapshot_budget::invalid_request_error("invalid root");
        auto canonical = snapshot_budget::resolve_realpath(root.as_string());
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        RZ_TRY(read_authority(context, std::string_view(canonical.value())));
        walk.push_root(std::string(root.as_string()));
    }
    job.search_complete = RZ_TRY(walk.run());

    std::string token = mint_owner_token(owner, "resolution");
    job.claimant = std::string(claimant);
    // Reserves the exact count, to match the slots charged above; growth by doubling would hold
    // more than was paid for.
    job.requested.reserve(ids->as_array().size());
    for (const value::Value& id : ids->as_array()) job.requested.emplace_back(id.as_string());
    job.context = context.document();
    job.request = *request.document;
    job.limits = limits;
    job.expires_unix_ms = std::min(limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
    auto done = read_leased_sessions(owner, std::move(token), std::move(job), reservation, cancel, usage);
    reservation.release();
    return done;
}

OperationOutcome run_resolve(SnapshotOwner& owner, const ResolveRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const ResolveRequest& asked = request;
    const snapshot_budget::Limits limits = RZ_TRY(asked.checked(&ResolveMembers::limits));
    // The limits are read first because this check needs their deadline; a request already
    // cancelled or late ends here, before the ids and roots are looked at.
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    RZ_TRY(asked.reached(&ResolveMembers::operation));
    return resolve_sessions(owner, asked, context, cancel, usage);
}

// ---- Resume ----

std::optional<bool> resolution_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                      std::string_view registry_generation,
                                                      std::string_view admission) {
    // The pointer is into the shared table, so the caller must hold the state lock throughout.
    const ResolutionCursor* cursor = state.resolution_cursors.find(token);
    if (cursor == nullptr) return std::nullopt;
    return binding_differs(cursor->work->context, registry_generation, admission);
}

std::optional<OperationOutcome> resume_resolution_cursor(SnapshotOwner& owner, std::string_view token,
                                                         const snapshot_budget::CallContext& context,
                                                         const status::CancellationToken& cancel,
                                                         snapshot_budget::OwnerCounters& usage) {
    auto held = hold_stored_continuation(owner, &SnapshotState::resolution_cursors, token, context,
                                         "cursor claimant differs");
    // Three results are possible: an error, an empty result when no job is stored under the token,
    // which lets the caller try elsewhere, or the held job with its bytes.
    if (!held.ok()) return OperationOutcome(std::move(held).error());
    if (!*held) return std::nullopt;
    std::shared_ptr<ResolutionJob>& job = (*held)->record;
    // The new context is paid for before it replaces the old one. If that fails, the reservation
    // the job was waiting for is removed, so that its preparation does not stay behind.
    if (auto charged = charge_reservation_bytes(owner, (*held)->bytes, context,
                                                value::estimate_value_bytes(context.document()));
        !charged.ok()) {
        if (job->pending_reservation) {
            StateLock state = lock_snapshot_state(owner);
            state->reservations.take(*job->pending_reservation);
            maintain_retained_ledger(*state, now_unix_ms());
        }
        return OperationOutcome(std::move(charged).error());
    }
    // From here on authority checks and lease validation use the context of the present call, not
    // the one stored with the job.
    job->context = context.document();
    // The job is moved out of the shared record, which must not be read afterwards. The same token
    // is passed on, so a further unfinished page is stored under the token the caller already has.
    OperationOutcome read = read_leased_sessions(owner, std::string(token), std::move(*job), (*held)->bytes, cancel, usage);
    (*held)->bytes.release();
    return read;
}

value::Value encode_resolution(const ResolutionRecord& row) { return codec::record_value(kResolutionRecord, row); }

value::Value encode_reply(ResolvedData data) { return codec::record_value(kResolvedData, std::move(data)); }

// A resumed page repeats the earlier rows, so their leases are listed again together with the new
// ones.
void reply_handout(const ResolvedData& data, snapshot_records::ReplyHandout& out) {
    for (const ResolutionRecord& row : data.sessions)
        if (row.description) out.lease_ids.push_back(row.description->handle.lease_id);
}

}  // namespace rz::core::snapshot_service
