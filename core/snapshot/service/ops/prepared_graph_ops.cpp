// The prepare-graph build in bounded steps, parked between calls; graph queries paged by
// prepared cursors; and their resume and release.
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/maintenance.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/snapshot/prepared/evaluator.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/snapshot/prepared/fs.hpp"
#include "core/snapshot/prepared/graph_sources.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/records/predicate_inputs.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/loading/loading.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/prepared_charges.hpp"
#include "core/snapshot/service/ops/prepared_sources.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_sub;
using value::Value;

namespace {

// Checked in run_query_graph against the number of selector keys one graph holds. A key that is
// already cached is still answered at the limit; with 64 keys held, a 65th different one is
// refused as incomplete rather than pushing an older one out.
constexpr std::uint64_t kSelectorCacheLimit = 64;
// Units of work in one call of step_prepared_build. One listing entry read or one candidate
// examined is a unit; opening a directory and closing a finished listing are not counted, so a
// call may do a few of those besides its eight units.
constexpr std::uint64_t kMaxSteps = 8;
// A plain query may pass this many members in one call, but kWorkedMembersPerCall stops it sooner
// when members are not in memory. With 300 members that are all memory hits, the first call
// handles 256 and the resumed one the other 44.
constexpr std::uint64_t kQueryMembersPerCall = 256;
// The same cap in records mode. It is much lower because each member's facts become record texts
// that join the cursor's queue, which a parked cursor has to pay for.
constexpr std::uint64_t kRecordMembersPerCall = 8;
// Counts members whose facts were not a memory hit, and each turn that left a source pending. It
// bounds the slow work of a call whichever mode the query runs in.
constexpr std::uint64_t kWorkedMembersPerCall = 8;
// A longer list is ignored as a whole, not cut to 32: collect_observers returns before it sets a
// count, and the query is answered as if no observers had been asked for.
constexpr std::uint64_t kMaxObservers = 32;
constexpr std::uint64_t kMaxRoots = 64;
constexpr std::string_view kRecordSchema = "tc-transcript.predicate-inputs/1";


// The context a graph or build was made in.
struct ContextTexts {
    std::string claimant;
    std::string registry_generation;
    std::string admission;
    Value authority;
};

// Makes owned copies, because the context hands out views of the request while a graph outlives
// the request. A missing claimant, registry generation or admission ends with that member's error;
// the authority has no error path and is taken as null when absent.
Result<ContextTexts> read_context_texts(const snapshot_budget::CallContext& context) {
    ContextTexts out;
    out.claimant = std::string(RZ_TRY(context.claimant()));
    out.registry_generation = std::string(RZ_TRY(context.registry_generation()));
    out.admission = std::string(RZ_TRY(context.admission()));
    out.authority = context.authority_or_null();
    return out;
}

// The bound on how many entries a table may hold for this caller. An admission that cannot be read
// counts as false for the third field instead of failing here, since the function has no way to
// report an error.
ledger::CountLimit count_limit(const SnapshotOwner& owner, const snapshot_budget::CallContext& context) {
    const Result<bool> hook = read_admission(context);
    return {owner.settings.max_leases, owner.settings.reserved_hook_leases, hook && *hook};
}

// The nearer of the request's deadline and one maximum lease from now. With now at 1,000,000 and a
// lease of 60,000, a deadline of 1,030,000 stands, while one of 2,000,000 is cut to 1,060,000. The
// sum saturates, so a huge lease setting cannot wrap round into the past.
std::uint64_t graph_expiry(const SnapshotOwner& owner, std::uint64_t deadline) {
    return std::min(deadline, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
}

PreparedGraphData prepared_graph_reply(const snapshot_prepared::GraphHandle& handle) {
    return PreparedGraphData{{}, snapshot_prepared::graph_handle_record(handle)};
}

// Records a finished graph under a new id and answers with its handle. The graph's own
// bytes come first out of what the request's admission holds.
OperationOutcome record_prepared_graph(SnapshotOwner& owner, std::string graph_id, PreparedGraph graph,
                                       const snapshot_budget::CallContext& context, AdmittedBytes& admitted) {
    // Built before `graph_id` and `graph` are moved into the table below; afterwards neither could
    // be read for the reply.
    const snapshot_prepared::GraphHandle handle{graph_id, owner.owner_epoch, graph.revision};
    StateLock state = lock_snapshot_state(owner);
    // Expired entries go first, under the same lock as the insert, so that they take up neither
    // count nor bytes when the new graph is tested against the limits.
    sweep_ledger_now(*state);
    // Refers to the lock held above, so it may run only while `state` is in scope. The retention
    // step uses it to ask the owner for bytes that the request's admission does not cover.
    auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
    RZ_TRY(retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
        return ledger::retain_prepared_graph_entry(state->prepared_graphs, state->ledger, std::move(graph_id),
                                                   std::move(graph), count_limit(owner, context), held, admit);
    }));
    return OperationResult{prepared_graph_reply(handle), std::nullopt, std::nullopt};
}

// Returns a view into `path`, good only as long as the path's text is. "a/b" gives "b", a path
// without a slash gives itself, and one that ends in a slash gives an empty name.
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether every member still resolves to its recorded path and identity.
Result<bool> graph_members_current(const std::vector<PreparedMember>& members,
                                           const snapshot_budget::CallContext& context,
                                           const status::CancellationToken& cancel, std::uint64_t deadline) {
    for (const PreparedMember& member : members) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        Result<snapshot_prepared::ResolvedSource> resolved = snapshot_prepared::resolve_source_status(member.path);
        if (!resolved) {
            // A missing member is an answer, that the graph is out of date; another failure leaves
            // the question open and goes to the caller as an error.
            if (resolved.error().kind == ErrorKind::missing) return false;
            return std::move(resolved).error();
        }
        // The authority is asked about the path the member resolves to now, before any comparison.
        // A member redirected to a place the caller may not read is therefore refused rather than
        // merely reported as changed.
        RZ_TRY(read_authority(context, resolved->path));
        // The path is compared as well as the identity, so a member reached through a changed link
        // is noticed even when the file behind it is the same one.
        if (resolved->path != member.path) return false;
        if (!(snapshot_prepared::source_identity_of(resolved->status, 0) == member.identity)) return false;
    }
    return true;
}

// Whether every recorded sidechain directory is still absent or still the same directory.
Result<bool> sidechain_directories_current(const std::vector<SidechainDirectory>& directories,
                                                   const status::CancellationToken& cancel,
                                                   std::uint64_t deadline) {
    for (const SidechainDirectory& directory : directories) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        struct stat status {};
        if (::stat(directory.path.c_str(), &status) != 0) {
            // Absent when recorded and absent now is no difference; recorded as present and now
            // gone is one. Errors besides ENOENT, such as a refused search permission, say nothing
            // about either and are returned.
            if (errno == ENOENT && !directory.identity) continue;
            if (errno == ENOENT) return false;
            return snapshot_budget::os_error_value(support::OsError{errno, {}});
        }
        if (!directory.identity) return false;
        // Adding or removing an entry updates a directory's modification time, so comparing the
        // status is enough to notice a changed membership without reading the directory again.
        if (!(snapshot_prepared::source_identity_of(status, 0) == *directory.identity)) return false;
    }
    return true;
}

// Whether every direct path still names the file it named when the graph was built: one
// that appeared, went, or now names another or a changed file is a difference.
Result<bool> direct_paths_unchanged(const std::vector<DirectPathRecord>& records,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel, std::uint64_t deadline) {
    for (const DirectPathRecord& record : records) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        Result<snapshot_prepared::ResolvedSource> resolved = snapshot_prepared::resolve_source_status(record.path);
        if (!resolved) {
            if (resolved.error().kind != ErrorKind::missing) return std::move(resolved).error();
            // A record without an identity stands for a path that named no file when it was made,
            // so a missing file is a difference only if an identity was recorded. The reverse
            // case, a file where none was, is caught after the lookup below.
            if (record.identity) return false;
            continue;
        }
        RZ_TRY(read_authority(context, resolved->path));
        if (!record.identity) return false;
        if (!(snapshot_prepared::source_identity_of(resolved->status, 0) == *record.identity)) return false;
    }
    return true;
}

// Size, times, device and inode: what a file status can say of a recorded identity.
bool same_file_status(const struct stat& status, const SourceIdentity& identity) {
    // The start offset is not something a file status knows, so the recorded one is put into the
    // identity built from the status. Otherwise a nonzero offset would make an unchanged file look
    // different.
    return snapshot_prepared::source_identity_of(status, identity.start_offset) == identity;
}

// The graph's root lease still stands, its snapshot is the one the graph was prepared from,
// and the file behind it is unchanged or only grown past it (its pinned last bytes still in
// place); the snapshot's classifier is the graph's. A grown file costs one open and the
// pinned bytes out of `read_budget`.
Result<support::Unit> check_prepared_root(SnapshotOwner& owner, const SharedGraph& graph,
                                                  const snapshot_budget::CallContext& context, std::uint64_t deadline,
                                                  std::uint64_t& read_budget, snapshot_budget::OwnerCounters& counters) {
    Value handle;
    Value classifier;
    SourceIdentity recorded;
    {
        const auto locked = graph->lock();
        // The graph's lock is held only for these copies and dropped before the lease lookup and
        // the disk access. release_prepared_graph_locked locks a graph while the owner's state is
        // in its hands, so code must not go the other way and lock the state while it holds a
        // graph.
        handle = locked->root_handle;
        classifier = locked->classifier;
        // The root is the first source of a graph; finish_build and run_prepare_graph both keep
        // that order, and the query code relies on it too.
        recorded = locked->sources.front().identity;
    }
    const LeasedSnapshot leased = RZ_TRY(borrow_leased_snapshot(owner, handle, context, deadline));
    const Snapshot& snapshot = *leased.snapshot;
    const Error changed = status::error(ErrorKind::changed, "prepared root generation changed");
    struct stat status {};
    if (::stat(snapshot.canonical_path.c_str(), &status) != 0)
        return status::error(ErrorKind::changed, "prepared graph root disappeared");
    if (!(snapshot.identity == recorded)) return changed;
    // An unchanged root costs the one stat above and skips this block. A changed one is judged by
    // the status that came with the open, so the tests and the read below concern the same file
    // even if the path is replaced in between.
    if (!same_file_status(status, recorded)) {
        counters.source_opens = saturating_add(counters.source_opens, 1);
        auto opened = support::open_regular_file(snapshot.canonical_path.c_str());
        if (!opened) {
            if (opened.error().not_regular()) return changed;
            return snapshot_budget::os_error_value(support::OsError{opened.error().error, {}});
        }
        const support::UniqueFd fd = std::move(opened->fd);
        const struct stat& now = opened->status;
        // Growth means the same device and inode with a strictly larger size. A file cut short, or
        // rewritten at the same size with new times, does not qualify and ends as changed.
        const bool grown = static_cast<std::uint64_t>(now.st_dev) == static_cast<std::uint64_t>(recorded.device) &&
                           static_cast<std::uint64_t>(now.st_ino) == recorded.inode &&
                           static_cast<std::uint64_t>(now.st_size) > snapshot.identity.size;
        if (!same_file_status(now, snapshot.identity) && !grown) return changed;
        const std::string_view pin = snapshot.committed_tail();
        // The budget is tested before the buffer is made and the file read, so a root whose pinned
        // bytes cost more than is left is refused without reading.
        if (pin.size() > read_budget) return source_read_limit_error();
        // Without pinned bytes there is nothing to prove that the old content is still in place. A
        // pin longer than the snapshot would make the subtraction below wrap to a huge offset.
        if (pin.empty() || pin.size() > snapshot.identity.size) return changed;
        std::string tail(pin.size(), '\0');
        // Reads the bytes that ended the snapshot, not the end of the file as it is now. For a
        // snapshot of 1,000 bytes with a pin of 64, it reads 64 bytes at offset 936, even if the
        // file has since grown to 1,400.
        const std::uint64_t got =
            support::read_at(fd.get(), tail.data(), tail.size(), snapshot.identity.size - pin.size());
        counters.source_bytes_read = saturating_add(counters.source_bytes_read, got);
        // The budget belongs to the caller. page_source_inputs passes the cursor's own limit, so
        // repeated checks of a grown root draw on one allowance for the whole query and not a
        // fresh one per page.
        read_budget = saturating_sub(read_budget, got);
        if (got != pin.size() || tail != pin) return changed;
    }
    if (!RZ_TRY(same_classifier_identity(classifier, leased.description.classifier))) return changed;
    return support::Unit{};
}

// The context's members of a recorded context, compared as JSON values.
bool same_context(const PreparedGraph& graph, const snapshot_budget::CallContext& context) {
    // An absent admission or registry generation never matches, even if both sides lack it in
    // spirit, and raises no error here. The claimant is not compared; callers that need it test it
    // themselves.
    const std::optional<std::string_view> admission = context.admission_if_present();
    const std::optional<std::string_view> generation = context.registry_generation_if_present();
    if (!admission || *admission != graph.admission) return false;
    if (!(context.authority_or_null() == graph.authority)) return false;
    return generation && *generation == graph.registry_generation;
}

// Sweeps before it looks, so a graph past its expiry is not handed out. The result is a copy of
// the shared handle, because the pointer into the table is good only under the lock; the graph
// then stays usable for this request even if it is released meanwhile.
SharedGraph find_graph(SnapshotOwner& owner, std::string_view graph_id) {
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    const SharedGraph* graph = ledger::find_prepared_graph(state->prepared_graphs, graph_id);
    return graph ? *graph : nullptr;
}

// ---- Observers ----

constexpr std::array<std::string_view, 8> kObserverKinds = {"has_tool",  "has_read",         "has_edit",
                                                            "has_skill", "has_skill_suffix", "has_error",
                                                            "has_command", "has_override"};

// The accepted kinds are a subset of kQueryKinds: has_edit_to, has_read_glob, has_command_regex
// and deep_predicate_inputs can be asked as a query but not observed.
bool is_observer_kind(std::string_view kind) {
    return std::find(kObserverKinds.begin(), kObserverKinds.end(), kind) != kObserverKinds.end();
}

}  // namespace

// Runs one pass of the waiting observers over one source's facts. A true one moves to
// observers_true, a false one waits for the next source, and one that fails to evaluate is dropped
// and later reads as unknown. Observers never fail the query; they only lose their answers.
void evaluate_pending_observers(PreparedQueryCursor& cursor, const snapshot_records::PreparedFacts& facts) {
    const auto start = std::chrono::steady_clock::now();
    constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The duration type is signed, so a budget above the largest signed 64-bit value is cut to it;
    // converted as it stands, it would turn negative and look used up at once.
    const auto budget = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(cursor.observer_budget_ns, kLongest)));
    const auto out_of_time = [&] { return std::chrono::steady_clock::now() - start >= budget; };
    std::vector<std::pair<std::uint64_t, Value>> still;
    for (auto& [index, observer] : cursor.observers) {
        // Out of time: this entry and every one after it go unanswered.
        if (out_of_time()) break;
        Result<bool> result = snapshot_prepared::evaluate_prepared_query(observer, facts);
        // The clock is read again after the evaluation, so a result that arrived too late is
        // thrown away, even if it was true.
        if (out_of_time()) break;
        if (!result) continue;  // unknown
        if (*result) cursor.observers_true.push_back(index);
        else still.emplace_back(index, std::move(observer));
    }
    // Whatever was not put back is gone. If observer 0 is true, 1 false and 2 fails, then 0 is
    // recorded and only 1 waits. If time also runs out on 3, the budget reaches zero below and 1
    // is dropped as well, so 1, 2 and 3 all end as unknown.
    cursor.observers = std::move(still);
    // What this pass used leaves the budget; an exhausted budget answers no one more.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    cursor.observer_budget_ns = saturating_sub(cursor.observer_budget_ns, used);
    // An observer left waiting after the budget is spent could be reported as false in a complete
    // answer although later members were never tried; clearing the list makes it unknown instead.
    if (cursor.observer_budget_ns == 0) cursor.observers.clear();
}

namespace {

// The observers of the request evaluated on the root, with a quarter of the time left
// before the deadline as the budget of all their passes: those true there are answered;
// the rest are carried to the members, with what is left of the budget, when the owner can
// hold them.
void collect_observers(SnapshotOwner& owner, const QueryGraphRequest& request, const snapshot_records::PreparedFacts& root,
                       const snapshot_budget::CallContext& context, AdmittedBytes& admitted, PreparedQueryCursor& cursor) {
    const std::vector<GraphObserver>& list = request.observers;
    // Leaves the count unset, so finish_prepared_query gives the plain scalar.
    if (list.empty() || list.size() > kMaxObservers) return;
    // The whole list is counted, including entries skipped below. The answers are matched by
    // position in the request, so an unsupported kind must still take up its place, where it reads
    // as unknown.
    cursor.observer_count = list.size();
    const std::uint64_t now = now_unix_ms();
    const std::uint64_t deadline = cursor.limits.deadline_unix_ms;
    // With 10,000 ms left the budget is 2,500 ms, or 2,500,000,000 ns. A passed deadline gives
    // zero, and so does anything under 4 ms, because the division drops the remainder; the pass
    // below then answers nobody.
    const std::uint64_t budget_ms = (deadline > now ? deadline - now : 0) / 4;
    cursor.observer_budget_ns = support::saturating_mul(budget_ms, 1'000'000);
    for (std::uint64_t i = 0; i < list.size(); ++i) {
        const GraphObserver& observer = list[i];
        if (!observer.kind || !is_observer_kind(*observer.kind)) continue;
        cursor.observers.emplace_back(i, *observer.document);
    }
    evaluate_pending_observers(cursor, root);
    // The waiting observers leave the cursor before anything is asked of the owner. Each early
    // return below then leaves them unknown while the ones already true on the root keep their
    // answer; they are put back only once their bytes are paid for.
    std::vector<std::pair<std::uint64_t, Value>> pending = std::move(cursor.observers);
    cursor.observers.clear();
    if (pending.empty()) return;
    support::ByteEstimate bytes;
    for (const auto& [index, observer] : pending) bytes.add(value::estimate_value_bytes(observer));
    bytes.add_product(kQueuedRecordBytes, pending.size());
    if (!bytes.fits) return;
    StateLock state = lock_snapshot_state(owner);
    const Result<bool> hook = read_admission(context);
    if (!hook) return;
    const std::uint64_t cap = admission_limit(owner.settings, *hook);
    // Lack of room costs the observers and not the query: instead of an error, the function
    // returns with none waiting. The test and the growth below happen under one lock, so the gauge
    // cannot move between them.
    if (saturating_add(owner_gauges(*state).retained_total_accounted_bytes, bytes.bytes) > cap) return;
    if (!admitted.grow(owner.state, *state, bytes.bytes)) return;
    cursor.observer_bytes = bytes.bytes;
    cursor.observers = std::move(pending);
}

// The final answer: a plain scalar, or with observers the observed scalar when it fits.
Result<ReplyData> finish_prepared_query(const PreparedQueryCursor& cursor, bool value, bool complete,
                                        std::uint64_t bound, std::uint64_t max_projection_bytes) {
    const snapshot_records::ScalarData plain = snapshot_records::scalar_answer(value);
    if (cursor.observer_count > 0) {
        std::vector<std::optional<bool>> answers;
        for (std::uint64_t i = 0; i < cursor.observer_count; ++i) {
            const bool answered = std::find(cursor.observers_true.begin(), cursor.observers_true.end(), i) !=
                                  cursor.observers_true.end();
            const bool pending = std::any_of(cursor.observers.begin(), cursor.observers.end(),
                                             [&](const auto& o) { return o.first == i; });
            // False is claimed only when all members were visited and the observer was still
            // waiting, that is, false on each of them. With three observers, 1 true and 0 waiting,
            // a complete answer is false, true, unknown; a query that stopped early gives unknown,
            // true, unknown.
            if (answered) answers.emplace_back(true);
            else if (complete && pending) answers.emplace_back(false);
            else answers.emplace_back();
        }
        ObservedScalarData observed{{}, value, std::move(answers)};
        // An observed answer that is too large is not an error: control falls through to the plain
        // scalar, which loses the observers' answers but keeps the query's own.
        if (snapshot_records::check_encoded_reply_bound(encode_reply(observed), std::min(bound, max_projection_bytes)))
            return ReplyData(std::move(observed));
    }
    RZ_TRY(snapshot_records::check_encoded_reply_bound(encode_reply(plain), bound));
    return ReplyData(plain);
}

snapshot_records::RecordsData records_page(std::vector<std::string> records) {
    return snapshot_records::RecordsData{kRecordSchema, snapshot_records::record_text_values(std::move(records))};
}

// The predicate-input record texts of facts, their footprint charged first (with a queue
// slot for each record when they join a queue that holds records already).
Result<std::vector<std::string>> facts_records(SnapshotOwner& owner, AdmittedBytes& admitted,
                                                       const snapshot_budget::CallContext& context,
                                                       const snapshot_records::PreparedFacts& facts,
                                                       bool queue_slots) {
    // The footprint is worked out from the facts before any text exists, so a caller without room
    // is refused before the memory is used. Its record count is also what the reader below is
    // given.
    const snapshot_records::PredicateInputsFootprint footprint =
        RZ_TRY(snapshot_records::predicate_inputs_footprint(facts.inputs));
    support::ByteEstimate charge;
    charge.add(footprint.accounted);
    if (queue_slots) charge.add_product(kQueuedRecordBytes, footprint.records);
    // A sum that overflowed is charged as the largest value, so that it cannot pass for a small
    // one and slip under a limit.
    RZ_TRY(charge_reservation_bytes(owner, admitted, context, charge.fits ? charge.bytes : support::kU64Max));
    return snapshot_records::read_predicate_inputs_value(facts.inputs, footprint.records);
}

// Stores the cursor of a page that did not finish and answers incomplete with its token.
// Its cost comes first out of what the request's admission holds.
OperationOutcome store_query_cursor(SnapshotOwner& owner, const std::string& token, PreparedQueryCursor cursor,
                                    ReplyData page, const snapshot_budget::CallContext& context,
                                    AdmittedBytes& admitted, const status::CancellationToken& cancel) {
    StateLock state = lock_snapshot_state(owner);
    // The request is tested again under the lock, since reading members may have taken long and a
    // cancelled or expired query should not leave a cursor behind.
    RZ_TRY(status::check_request_live(cancel, cursor.limits.deadline_unix_ms));
    // The members were read without the owner's lock, so the graph may have been released
    // meanwhile. Its release removes the cursors it finds at that moment; one stored afterwards
    // would belong to a graph that is gone.
    if (!state->prepared_graphs.contains(cursor.graph_id))
        return status::error(ErrorKind::stale_cursor, "prepared graph released");
    const ledger::CountLimit limit = count_limit(owner, context);
    // A token already in the table may be replaced at the limit because the count does not grow. A
    // resumed query gets no such pass: resume_prepared_query took its entry out, so it competes
    // for a slot like a new one.
    if (state->prepared_query_cursors.size() >= limit.bound() && !state->prepared_query_cursors.contains(token))
        return status::error(ErrorKind::lease_limit, "prepared query admission exhausted");
    // Worked out here, with the cost below, because the cursor is moved into the table further
    // down and its claimant can no longer be read then.
    const std::uint64_t pledge =
        saturating_add(ledger::kContinuationPledgeBytes,
                       saturating_add(support::text_bytes(cursor.claimant), support::text_bytes(token)));
    support::ByteEstimate cost;
    cost.add(state->prepared_query_cursors.new_key_bytes(token));
    cost.add(state->prepared_query_cursors.value_bytes_of(cursor)).add(pledge);
    cost.add(state->prepared_query_cursors.insert_cost(token));
    auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
    // Payment comes before the table is touched, so a refusal leaves the table as it was and the
    // error goes to the caller with no token issued.
    RZ_TRY(retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
        return ledger::pay_retention(held, cost.fits ? cost.bytes : support::kU64Max, 0, admit);
    }));
    // The slot is made ready first, as examine_candidate and run_prepare_graph do for `seen`, so
    // that the insert fits the growth that was already paid for.
    state->prepared_query_cursors.reserve_slot(token);
    state->prepared_query_cursors.insert(token, std::move(cursor));
    state->prepared_query_cursors.pledge(token, pledge);
    return OperationResult{std::move(page), token, std::string("prepared query page incomplete")};
}

// ---- The build ----

// Charges what the build's collections and records are about to hold: to the request's
// admission, and to the build's own bytes.
Result<support::Unit> charge_build(SnapshotOwner& owner, AdmittedBytes& admitted, PreparedBuild& build,
                                           std::uint64_t n) {
    // The admission is grown first and the build's own total only after that succeeded, so
    // charged_bytes never claims more than was granted. park_build hands that total to the parked
    // entry; costs that do not stay with the build must be charged to the admission directly.
    RZ_TRY(charge_reservation_bytes(owner, admitted, build.context, n));
    build.charged_bytes = saturating_add(build.charged_bytes, n);
    return support::Unit{};
}

// Parks the build: its state's bytes come first out of what the request's admission holds.
OperationOutcome park_build(SnapshotOwner& owner, const std::string& token, std::shared_ptr<PreparedBuild> build,
                            AdmittedBytes& admitted) {
    // Parked until its own deadline, and never longer than a lease from now.
    ParkedBuild parked{build, build->charged_bytes, graph_expiry(owner, build->limits.deadline_unix_ms)};
    StateLock state = lock_snapshot_state(owner);
    auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, build->context, n); };
    // `parked` is moved away here, but it shares the build with the `build` pointer, so the
    // claimant and the context can still be read through the latter.
    RZ_TRY(retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
        return ledger::retain_graph_work_entry(state->prepared_builds, state->ledger, token, std::move(parked),
                                               support::text_bytes(build->claimant),
                                               count_limit(owner, build->context), held, admit);
    }));
    return OperationResult{ReplyData{}, token, std::string("prepared graph work incomplete")};
}

// Turns the finished build into a graph by moving its lists out, so the build must not be stepped
// again afterwards. The context comes from the build's stored document, which a resume replaces,
// so the graph carries the context of the call that finished it.
OperationOutcome finish_build(SnapshotOwner& owner, AdmittedBytes& admitted, PreparedBuild& build) {
    std::string graph_id = mint_owner_token(owner, "prepared-graph");
    ContextTexts texts;
    texts.claimant = build.claimant;
    const snapshot_budget::CallContext recorded(build.context);
    texts.registry_generation = std::string(RZ_TRY(recorded.registry_generation()));
    texts.admission = std::string(RZ_TRY(recorded.admission()));
    texts.authority = recorded.authority_or_null();
    // The finished graph's bytes go to the admission only: the graph is measured on its own.
    RZ_TRY(charge_reservation_bytes(owner, admitted, build.context,
                                    finished_graph_charge(texts.registry_generation, texts.admission, texts.authority,
                                                          build.sources.size() - 1, build.directories.size(),
                                                          build.direct_paths, graph_id)));

    PreparedGraph graph;
    graph.root_handle = build.root_handle;
    graph.root = build.root;
    graph.root_facts = build.root_facts;
    graph.classifier = build.classifier;
    graph.claimant = std::move(texts.claimant);
    graph.registry_generation = std::move(texts.registry_generation);
    graph.admission = std::move(texts.admission);
    graph.authority = std::move(texts.authority);
    // The revision is taken over the complete source list, root included, and must come before
    // that list is moved into the graph. The copy of the members on the next line depends on the
    // same order.
    graph.revision = snapshot_prepared::graph_revision(build.sources);
    // The first source is the root and is answered from root_facts, so the members start at the
    // second. A build that found nothing but its root gets an empty list, not a null one.
    graph.members = std::make_shared<const std::vector<PreparedMember>>(build.sources.begin() + 1, build.sources.end());
    graph.directories = std::make_shared<const std::vector<SidechainDirectory>>(std::move(build.directories));
    graph.direct_paths = std::make_shared<const std::vector<DirectPathRecord>>(std::move(build.direct_paths));
    graph.sources = std::move(build.sources);
    graph.limits = build.limits;
    // Counted from the finish and not from the start of the build, so a graph that took several
    // calls still gets its full lease, up to the deadline.
    graph.expires_unix_ms = graph_expiry(owner, build.limits.deadline_unix_ms);
    return record_prepared_graph(owner, std::move(graph_id), std::move(graph), build.context, admitted);
}

// Fills the work list, which is used as a stack and popped from the back. For direct paths A, B, A
// it pushes B, then A, then the root's sidechain directory, so the root's own sidechains are
// explored first, then A, then B; the second A is dropped.
Result<support::Unit> start_build(SnapshotOwner& owner, AdmittedBytes& admitted, PreparedBuild& build) {
    const Result<const Value*> direct_paths = MembershipMembers(build.request).checked(&MembershipParts::direct_paths);
    RZ_ASSERT(direct_paths.ok(), "validated direct paths");
    const Value* direct = *direct_paths;
    std::vector<std::string> paths;
    // run_prepare_graph does not look at the elements, so this is where an entry that is no string
    // is refused.
    for (const Value& path : direct->as_array()) {
        if (!path.is_string()) return snapshot_budget::invalid_request_error("invalid direct path");
        paths.emplace_back(path.as_string());
    }
    RZ_TRY(charge_build(owner, admitted, build, direct_paths_charge(paths, build.root_path)));
    // Repeats go through the set the charge above sized for every path, so that a long
    // list costs one pass: the first occurrence of a path keeps its place.
    std::vector<std::size_t> first;
    {
        // The set holds views into `paths`, not copies. It must be gone before the strings are
        // moved out below, which is why it lives in its own block and only indexes leave it.
        std::unordered_set<std::string_view> seen;
        seen.reserve(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (seen.insert(paths[i]).second) first.push_back(i);
    }
    for (auto it = first.rbegin(); it != first.rend(); ++it) build.work.push_back({false, std::move(paths[*it]), true});
    build.work.push_back({true, build.root_path});
    // Set once the whole stack is in place; a resumed step sees it and does not push the starting
    // items a second time.
    build.started = true;
    return support::Unit{};
}

// Opens the sidechain directory of a transcript, or records that it does not exist.
Result<support::Unit> open_sidechain_directory(SnapshotOwner& owner, AdmittedBytes& admitted,
                                                       PreparedBuild& build, const std::string& transcript) {
    const std::string directory = RZ_TRY(snapshot_prepared::sidechain_directory_of(transcript));
    RZ_TRY(charge_build(owner, admitted, build, support::text_bytes(directory)));
    support::Result<std::string, support::OsError> real = snapshot_budget::resolve_realpath(directory);
    if (!real) {
        // Only a plain ENOENT means that the transcript has no sidechains. The absence is
        // recorded, because a directory that appears later must make the graph out of date.
        if (real.error().code == ENOENT && real.error().reason.empty()) {
            build.directories.push_back({directory, std::nullopt});
            return support::Unit{};
        }
        return snapshot_budget::os_error_value(real.error());
    }
    // Asked about the resolved path and before the directory is read, so a link cannot lead the
    // listing to a place the caller may not read.
    RZ_TRY(read_authority(build.context, *real));
    struct stat status {};
    if (::stat(real->c_str(), &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    build.listing = RZ_TRY(open_checked_directory(*real, status));
    // The identity was taken before the listing is read. If entries are added while the listing is
    // parked between calls, the directory's times move on and sidechain_directories_current
    // reports the difference.
    build.directories.push_back({*real, snapshot_prepared::source_identity_of(status, 0)});
    // A set open_directory tells step_prepared_build to read the listing before it pops more work.
    // The resolved path is moved here, after its last use above.
    build.open_directory = std::move(real).value();
    build.kept.clear();
    build.kept_slots = 0;
    return support::Unit{};
}

// The listing ended: its candidates, in ascending order of their names, go on the list.
Result<support::Unit> close_listing(SnapshotOwner& owner, AdmittedBytes& admitted, PreparedBuild& build) {
    // Directory entries come in no promised order. Sorting them makes the order of the sources,
    // and with it the revision made from them, independent of how the file system lists them.
    std::sort(build.kept.begin(), build.kept.end(),
              [](const std::string& a, const std::string& b) { return file_name_of(a) < file_name_of(b); });
    RZ_TRY(charge_build(owner, admitted, build, listing_candidates_charge(build.kept)));
    // Pushed in reverse so that the smallest name is popped first. For entries b and a the stack
    // ends in b, a: a is examined, then whatever its own sidechain directory holds, and only then
    // b.
    for (auto it = build.kept.rbegin(); it != build.kept.rend(); ++it) build.work.push_back({false, std::move(*it)});
    build.kept.clear();
    build.kept_slots = 0;
    build.listing.reset();
    build.open_directory.reset();
    return support::Unit{};
}

// Considers one candidate transcript: taken as a source, passed over as inactive, or
// skipped as already seen. A direct path is recorded as named whichever it is.
Result<support::Unit> examine_candidate(SnapshotOwner& owner, AdmittedBytes& admitted, PreparedBuild& build,
                                                const BuildItem& item) {
    // A candidate that cannot be resolved ends the build with that error. Direct paths recorded
    // here therefore carry an identity, as there is no entry for a missing file.
    const snapshot_prepared::ResolvedSource resolved = RZ_TRY(snapshot_prepared::resolve_source_status(item.path));
    RZ_TRY(read_authority(build.context, resolved.path));
    const SourceIdentity identity = snapshot_prepared::source_identity_of(resolved.status, 0);
    // Recorded before the duplicate test, so that a direct path to a file already reached another
    // way is still watched by direct_paths_unchanged.
    if (item.direct_path) {
        RZ_TRY(charge_build(owner, admitted, build,
                            support::saturating_add(kDirectPathRecordBytes, support::text_bytes(item.path))));
        build.direct_paths.push_back({item.path, identity});
    }
    // The key is made from the identity and not from the path, so one file reached by two names
    // becomes one source, and the walk cannot go round in circles.
    const ledger::SourceKey key = snapshot_prepared::source_key_of(identity);
    if (build.seen.contains(key)) return support::Unit{};
    const std::optional<unsigned __int128> since = RZ_TRY(MembershipMembers(build.request).checked(&MembershipParts::active_since_ns));
    // The comparison is signed because a modification time may lie before 1970; converted to
    // unsigned, it would look far in the future and count as active. A file changed exactly at the
    // limit is active.
    const bool inactive = since && identity.mtime_ns < static_cast<__int128>(*since);
    // The root is already in the list and counts, so a limit of 3 allows two more sources.
    // Inactive files take no place and do not trip the limit.
    if (!inactive && build.sources.size() >= build.limits.max_sources)
        return status::error(ErrorKind::incomplete, "prepared graph source budget exhausted");
    RZ_TRY(charge_build(owner, admitted, build, candidate_charge(build.seen.growth_cost(1), resolved.path, !inactive)));
    build.seen.reserve_slot(key);
    build.seen.insert(key, true);
    if (!inactive) build.sources.push_back({resolved.path, identity});
    // An inactive transcript is left out of the sources, but its sidechain directory is still
    // explored, since a sidechain may have been written to after its parent went quiet.
    build.work.push_back({true, resolved.path});
    return support::Unit{};
}

}  // namespace

// Advances a build by one bounded call and ends in one of three ways: a finished graph, the build
// parked again under `token`, or an error. The build is not in the table while this runs, so an
// error ends it for good; only park_build puts it back.
OperationOutcome step_prepared_build(SnapshotOwner& owner, const std::string& token,
                                     std::shared_ptr<PreparedBuild> build, AdmittedBytes& admitted,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters) {
    PreparedBuild& b = *build;
    const std::uint64_t deadline = b.limits.deadline_unix_ms;
    RZ_TRY(status::check_request_live(cancel, deadline));
    // The root's lease is borrowed again on each step, and the snapshot behind it compared with
    // the one the build began from, because any amount of time may have passed while the build was
    // parked.
    const LeasedSnapshot leased = RZ_TRY(borrow_leased_snapshot(owner, b.root_handle, b.context, deadline));
    const Result<bool> same_classifier =
        same_classifier_identity(b.classifier, leased.description.classifier);
    if (!(leased.snapshot->identity == b.root->identity) || !same_classifier || !*same_classifier)
        return status::error(ErrorKind::changed, "prepared graph root generation changed");

    if (!b.started) RZ_TRY(start_build(owner, admitted, b));
    // The step's scratch is the request's, not the build's.
    RZ_TRY(charge_reservation_bytes(owner, admitted, b.context, kWalkStepBytes));
    std::uint64_t steps = 0;
    while (steps < kMaxSteps) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        // An open listing goes before the stack. Its candidates are pushed only when it has ended
        // and been sorted, so popping other work now would make the order depend on where the
        // calls were cut.
        if (b.open_directory) {
            // One entry of the open listing per unit: a directory of any size is read in
            // bounded steps, and a parked build holds the stream, not its names.
            int read_error = 0;
            const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(*b.listing, read_error);
            if (!entry) {
                // A failed read must not pass for the end: the graph would be short.
                if (read_error != 0) return snapshot_budget::os_error_value({read_error, {}});
                RZ_TRY(close_listing(owner, admitted, b));
                continue;
            }
            // Tested once an entry has actually been read, so a directory with as many entries as
            // the budget allows still reaches its end: with 2 left, two entries pass and a third
            // is refused. The count lives in the build and is not renewed by a resume.
            if (b.limits.max_discovery_entries == 0)
                return status::error(ErrorKind::incomplete, "prepared graph discovery budget exhausted");
            --b.limits.max_discovery_entries;
            counters.discovery_entries_examined = saturating_add(counters.discovery_entries_examined, 1);
            const std::string name(entry->name);
            if (snapshot_prepared::is_sidechain_candidate(name)) {
                // The list's growth is charged as slots before and after the push, and the count
                // is kept beside the list, so that each step pays only for what this name adds.
                const std::uint64_t slots = support::list_slots_after_push(b.kept.size(), b.kept_slots);
                RZ_TRY(charge_build(owner, admitted, b, kept_name_charge(name, b.kept_slots, slots)));
                b.kept.push_back(*b.open_directory + "/" + name);
                b.kept_slots = slots;
            }
            // Names that are no candidates count as well; otherwise a directory full of unrelated
            // files would be read in a single call.
            ++steps;
            continue;
        }
        if (b.work.empty()) break;
        BuildItem item = std::move(b.work.back());
        b.work.pop_back();
        if (item.sidechain_directory) {
            RZ_TRY(open_sidechain_directory(owner, admitted, b, item.path));
            continue;
        }
        RZ_TRY(examine_candidate(owner, admitted, b, item));
        ++steps;
    }
    // Both conditions are needed, since an open listing can still yield work when the stack is
    // empty. If the last of eight steps read the last entry, the end has not been seen yet: the
    // build is parked and the next call finds the end and finishes.
    if (!b.open_directory && b.work.empty()) return finish_build(owner, admitted, b);
    return park_build(owner, token, std::move(build), admitted);
}

// Checks the request against the leased root and then takes one of two ways. Named thread ids need
// a membership that is already warm and are answered in this call; without them the graph is
// discovered step by step and may be parked. Both record the graph through record_prepared_graph.
OperationOutcome run_prepare_graph(SnapshotOwner& owner, const PrepareGraphRequest& request, const snapshot_budget::CallContext& context,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const PrepareGraphRequest& asked = request;
    const snapshot_budget::Limits limits = RZ_TRY(asked.checked(&PrepareGraphMembers::limits));
    const ViewMembers& view = asked.view;
    RZ_TRY(codec::reached(kPreparedGraphView, view, &ViewMembers::view));
    const Value* attachments = view.attachments;
    // The member must be there and be an empty array; leaving it out is refused just like a filled
    // one.
    if (attachments == nullptr || !attachments->is_array() || !attachments->as_array().empty())
        return snapshot_budget::invalid_request_error("prepare_graph accepts registry identities, not attachments");
    const Value* handle = RZ_TRY(codec::checked(kPreparedGraphView, view, &ViewMembers::handle));
    const LeasedSnapshot root = RZ_TRY(borrow_leased_snapshot(owner, *handle, context, limits.deadline_unix_ms));
    const Value& classifier = view.classifier ? *view.classifier : Value::null();
    if (!RZ_TRY(same_classifier_identity(classifier, root.description.classifier)))
        return snapshot_budget::invalid_request_error("prepared graph classifier differs from root");
    const MembershipParts& members = asked.members;
    const Value* thread_ids = RZ_TRY(codec::checked(kPreparedMembership, members, &MembershipParts::thread_ids));
    const Value* roots = RZ_TRY(codec::checked(kPreparedMembership, members, &MembershipParts::roots));
    RZ_TRY(codec::reached(kPreparedMembership, members, &MembershipParts::direct_paths));
    if (roots->as_array().size() > kMaxRoots)
        return snapshot_budget::invalid_request_error("prepared registry input exceeds its bound");
    const std::optional<unsigned __int128> since =
        RZ_TRY(codec::checked(kPreparedMembership, members, &MembershipParts::active_since_ns));

    if (!thread_ids->as_array().empty()) {
        // A registered graph: the warm membership of the same request.
        const std::string digest = RZ_TRY(snapshot_prepared::graph_request_digest(*request.document, context.document()));
        std::optional<WarmMembership> membership;
        {
            StateLock state = lock_snapshot_state(owner);
            sweep_ledger_now(*state);
            // Copied out under the lock. Its lists are shared, so the copy stays usable for the
            // disk checks below even if the entry is removed meanwhile.
            if (const WarmMembership* found = ledger::find_warm_membership(state->warm_memberships, digest))
                membership = *found;
        }
        if (!membership) return snapshot_prepared::registered_membership_not_warmed();
        bool current = membership->complete;
        // The stored flag is looked at first, so an incomplete membership costs no access to the
        // disk.
        if (current) {
            current = RZ_TRY(graph_members_current(*membership->members, context, cancel, limits.deadline_unix_ms));
            if (current)
                current = RZ_TRY(
                    sidechain_directories_current(*membership->directories, cancel, limits.deadline_unix_ms));
        }
        // The outdated entry is removed, so a repeat of the same request is told that nothing is
        // warm instead of walking the same members again to the same result.
        if (!current) {
            StateLock state = lock_snapshot_state(owner);
            ledger::take_warm_membership(state->warm_memberships, state->ledger, digest);
            return status::error(ErrorKind::incomplete, "registered membership changed or is incomplete");
        }
        RetainedFacts root_hold =
            RZ_TRY(load_root_facts(owner, root.snapshot, classifier, context, false, 0, cancel, usage));
        const SharedFacts& facts = root_hold.facts();
        std::string graph_id = mint_owner_token(owner, "prepared-graph");
        ContextTexts texts = RZ_TRY(read_context_texts(context));
        const SourceIdentity& root_identity = root.snapshot->identity;
        bool root_found = false;
        std::vector<PreparedMember> selected;
        for (const PreparedMember& member : *membership->members) {
            // The root is recognised by device and inode, whatever path the member carries, and
            // left out here because it is added as the first source below. The test comes before
            // the age filter, so an old root is still noted as found.
            if (member.identity.device == root_identity.device && member.identity.inode == root_identity.inode) {
                root_found = true;
                continue;
            }
            if (since && member.identity.mtime_ns < static_cast<__int128>(*since)) continue;
            selected.push_back(member);
        }
        // Without the root among the members and without an age limit nothing can have been
        // filtered out, so the graph shares the membership's own list. Otherwise it needs a list
        // of its own, and the charge below is told which it is.
        const bool new_slice = root_found || since.has_value();
        MemberSlice members = new_slice ? std::make_shared<const std::vector<PreparedMember>>(selected)
                                        : membership->members;
        // Paid before the graph is put together, while the texts can still be read; they are moved
        // into the graph further down.
        AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(
            owner, context,
            registered_graph_charge(root.snapshot->canonical_path, selected, new_slice, texts.claimant,
                                    texts.registry_generation, texts.admission, texts.authority, *handle, classifier,
                                    graph_id)));

        PreparedGraph graph;
        // The root must go in first: check_prepared_root takes the front of this list as the
        // recorded root.
        graph.sources.push_back({root.snapshot->canonical_path, root_identity});
        graph.sources.insert(graph.sources.end(), selected.begin(), selected.end());
        graph.revision = snapshot_prepared::graph_revision(graph.sources);
        graph.root_handle = *handle;
        graph.root = root.snapshot;
        graph.root_facts = facts;
        graph.classifier = classifier;
        graph.claimant = std::move(texts.claimant);
        graph.registry_generation = std::move(texts.registry_generation);
        graph.admission = std::move(texts.admission);
        graph.authority = std::move(texts.authority);
        graph.members = std::move(members);
        // A registered graph sets no direct paths; page_source_inputs skips that comparison when
        // the list is null.
        graph.directories = membership->directories;
        graph.limits = limits;
        graph.expires_unix_ms = graph_expiry(owner, limits.deadline_unix_ms);
        OperationOutcome recorded = record_prepared_graph(owner, std::move(graph_id), std::move(graph), context, admitted);
        admitted.release();
        root_hold.release();
        return recorded;
    }

    // An ad hoc graph, discovered from the root and the direct paths in bounded steps.
    RetainedFacts root_hold =
        RZ_TRY(load_root_facts(owner, root.snapshot, classifier, context, false, 0, cancel, usage));
    const SharedFacts& facts = root_hold.facts();
    const std::string_view claimant = RZ_TRY(context.claimant());
    auto build = std::make_shared<PreparedBuild>();
    build->claimant = std::string(claimant);
    // The documents are copied because later steps run in other requests, when this one's values
    // no longer exist.
    build->context = context.document();
    build->request = *request.document;
    build->root_handle = *handle;
    build->classifier = classifier;
    build->root = root.snapshot;
    build->root_path = root.snapshot->canonical_path;
    build->root_facts = facts;
    build->limits = limits;
    build->sources.push_back({build->root_path, root.snapshot->identity});
    const ledger::SourceKey root_key = snapshot_prepared::source_key_of(root.snapshot->identity);
    // Marks the root as seen, so that a direct path or a listing entry that leads back to it does
    // not add it a second time.
    build->seen.reserve_slot(root_key);
    build->seen.insert(root_key, true);
    // The state's charge presumes exactly this table tier after the one insert. Putting more into
    // these collections here means changing the charge as well, or the build would hold more than
    // it pays for.
    RZ_ASSERT(build->seen.tier() == 3 && build->sources.capacity() >= 1,
              "prepared build collections landed off their predicted capacities");
    build->expires_unix_ms = graph_expiry(owner, limits.deadline_unix_ms);
    // One admission pays the build's state, its first step and, when it finishes at once,
    // its graph; what is left of it is given back when the request ends.
    AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(owner, context, 0));
    RZ_TRY(charge_build(owner, admitted, *build,
                        build_state_charge(build->root_path, claimant, context, *request.document, *handle, classifier)));
    // Made before the step because parking needs a token to store the build under; a build that
    // finishes in its first call never uses it.
    const std::string token = mint_owner_token(owner, "prepared-build");
    OperationOutcome stepped = step_prepared_build(owner, token, std::move(build), admitted, cancel, usage);
    admitted.release();
    root_hold.release();
    return stepped;
}

// Runs one page of a query over the members, from the cursor's position. Records already queued go
// out first, then the member at next_index is read, evaluated or turned into records. The call
// ends with a true answer, a stored cursor, or a final answer once all members are done.
OperationOutcome page_source_inputs(SnapshotOwner& owner, const std::string& token, PreparedQueryCursor cursor,
                                    const snapshot_budget::CallContext& context, AdmittedBytes& admitted,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters) {
    const std::string_view claimant = RZ_TRY(context.claimant());
    if (claimant != cursor.claimant) return snapshot_budget::claimant_refused_error("prepared query claimant differs");
    // A pending member's reservation is given back on every way out that keeps no cursor:
    // by `end` on the normal path, quietly on an early error return.
    struct PendingGuard {
        SnapshotOwner& owner;
        std::optional<std::string> reservation;
        ~PendingGuard() {
            // While an exception is passing through, nothing is attempted, since giving the
            // reservation back is more work that could throw. On an ordinary return an exception
            // from it is swallowed, because one must not leave a destructor.
            if (!reservation || std::uncaught_exceptions() != 0) return;
            try {
                end();
            } catch (...) {
            }
        }
        void end() {
            // The member is emptied before the call, so the reservation is dropped at most once,
            // however often `end` runs.
            if (std::optional<std::string> held = std::exchange(reservation, std::nullopt))
                drop_pending_reservation(owner, *held);
        }
    } pending_guard{owner, cursor.pending ? std::optional<std::string>(cursor.pending->reservation_id) : std::nullopt};

    const std::uint64_t deadline = cursor.limits.deadline_unix_ms;
    RZ_TRY(status::check_request_live(cancel, deadline));
    const SharedGraph graph = find_graph(owner, cursor.graph_id);
    if (!graph) return snapshot_prepared::prepared_graph_expired_cursor();
    MemberSlice members;
    DirectorySlice directories;
    DirectPathSlice direct_paths;
    RZ_TRY(check_prepared_root(owner, graph, context, deadline, cursor.limits.max_source_read_bytes, counters));
    {
        // These two are called only for their errors: a context that lacks either member is told
        // so, rather than being told that its context differs.
        RZ_TRY(context.admission());
        RZ_TRY(context.registry_generation());
        const auto locked = graph->lock();
        if (!same_context(*locked, context))
            return status::error(ErrorKind::stale_handle, "prepared graph context differs");
        // Copies of the shared lists let the loop run without the graph's lock, and keep the lists
        // in existence if the graph is released during the page.
        members = locked->members;
        directories = locked->directories;
        direct_paths = locked->direct_paths;
    }
    const std::uint64_t items_per_page = std::min(cursor.limits.max_items, owner.settings.max_items_per_page);
    const std::uint64_t bound =
        std::min({cursor.limits.max_output_bytes, cursor.reply_bound, snapshot_records::kPageDataBound});
    // The page's size starts at 128 below, so a smaller bound leaves no room at all. In records
    // mode a page of zero items would return the same cursor again and again without moving on.
    if (bound < 128 || (cursor.records_mode && items_per_page == 0))
        return status::error(ErrorKind::incomplete, "prepared query output budget exhausted");

    std::vector<std::string> page;
    std::uint64_t page_size = 128;
    std::uint64_t handled = 0;
    std::uint64_t worked = 0;
    const std::uint64_t per_call = cursor.records_mode ? kRecordMembersPerCall : kQueryMembersPerCall;
    const std::uint64_t count = members->size();
    // The queue is part of the condition because the last member's records may not all fit on its
    // page; the query is not done until they have gone out.
    while (cursor.next_index < count || !cursor.queued.empty()) {
        if (handled >= per_call || worked >= kWorkedMembersPerCall) break;
        if (cursor.records_mode && page.size() >= items_per_page) break;
        RZ_TRY(status::check_request_live(cancel, deadline));
        if (cursor.records_mode && !cursor.queued.empty()) {
            // One byte is added to each record's encoded size. From 128, a record of 300 takes the
            // page to 429; with a bound of 500, a second one of 100 would need 530, so it stays
            // queued for the next page.
            const std::uint64_t encoded =
                RZ_TRY(snapshot_records::check_encoded_reply_bound(Value::string(cursor.queued.front()), snapshot_records::kPageDataBound));
            if (saturating_add(page_size, saturating_add(encoded, 1)) <= bound) {
                page_size = saturating_add(page_size, saturating_add(encoded, 1));
                page.push_back(std::move(cursor.queued.front()));
                cursor.queued.erase(cursor.queued.begin());
                continue;
            }
            // With something on the page, the record can wait for the next one. On an empty page
            // it would not fit later either, so the query fails instead of repeating itself.
            if (!page.empty()) break;
            return status::error(ErrorKind::output_limit, "prepared input record exceeds page bound");
        }
        const PreparedMember& member = (*members)[cursor.next_index];
        const snapshot_prepared::ResolvedSource resolved = RZ_TRY(snapshot_prepared::resolve_source_status(member.path));
        const SourceIdentity identity = snapshot_prepared::source_identity_of(resolved.status, 0);
        // Each member is compared with the graph's record just before it is read, so a page never
        // mixes in a file that changed after the graph was prepared.
        if (!(identity == member.identity)) return status::error(ErrorKind::changed, "prepared graph source changed");
        PreparedSource prepared;
        if (!cursor.pending) {
            prepared = RZ_TRY(prepare_graph_source(owner, resolved.path, resolved.status, context, cursor.limits, false,
                                                   0, cancel, counters));
        } else {
            // next_index does not advance while a source is pending, so the cursor must come back
            // to the same file. The path and identity prove that before the reservation is used.
            if (cursor.pending->path != resolved.path || !(cursor.pending->identity == identity))
                return snapshot_budget::invalid_request_error("prepared query source cursor differs");
            // Copied out first, because the reset on the next line destroys the text that the call
            // below still needs.
            const std::string reservation = cursor.pending->reservation_id;
            cursor.pending.reset();
            prepared = RZ_TRY(continue_pending_source(owner, resolved.path, identity, reservation, context,
                                                      cursor.limits, cancel, counters));
        }
        // The guard now follows what this turn returned: a new reservation, or none once the
        // source is ready. Until here it still held the old one, so an error in the calls above
        // gave that one back.
        pending_guard.reservation = prepared.pending_reservation;
        // The turn counts as worked and the loop comes back to the same member, so one large
        // source can use up the whole call and is carried on in the next.
        if (prepared.pending_reservation) {
            cursor.pending = PendingMember{resolved.path, identity, *prepared.pending_reservation};
            ++handled;
            ++worked;
            continue;
        }
        RZ_ASSERT(prepared.ready && prepared.ready->facts.facts(), "retained facts are released once");
        RetainedFacts hold = std::move(prepared.ready->facts);
        const bool memory_hit = prepared.ready->memory_hit;
        // The earlier comparison used the status from before the read; this one uses the identity
        // the facts were really made from, which catches a file that changed in between.
        if (!(prepared.identity == member.identity))
            return status::error(ErrorKind::changed, "prepared source revision changed");
        if (!cursor.records_mode) {
            const bool answer = RZ_TRY(snapshot_prepared::evaluate_prepared_query(cursor.query, *hold.facts()));
            // Done before the answer is acted on, so that the member which decides the query still
            // counts for the observers.
            evaluate_pending_observers(cursor, *hold.facts());
            // One true member settles the query and the rest are not read. That is why the answer
            // is marked as not complete: observers still waiting have not seen all members.
            if (answer) {
                ReplyData data =
                    RZ_TRY(finish_prepared_query(cursor, true, false, bound, owner.settings.max_projection_bytes));
                hold.release();
                pending_guard.end();
                return OperationResult{std::move(data), std::nullopt, std::nullopt};
            }
        } else {
            std::vector<std::string> records =
                RZ_TRY(facts_records(owner, admitted, context, *hold.facts(), true));
            for (std::string& text : records) cursor.queued.push_back(std::move(text));
        }
        // Let go before the next member is read, so a page pins the facts of one member at a time.
        hold.release();
        // Advanced only when the member's answer or records have been taken; an earlier return
        // leaves the position on a member that is not finished.
        ++cursor.next_index;
        ++handled;
        if (!memory_hit) ++worked;
    }

    if (cursor.next_index < count || !cursor.queued.empty()) {
        const std::uint64_t page_items = page.size();
        ReplyData data = cursor.records_mode ? ReplyData(records_page(std::move(page))) : ReplyData{};
        RZ_TRY(status::check_request_live(cancel, deadline));
        const std::uint64_t encoded = RZ_TRY(snapshot_records::check_encoded_reply_bound(data.encode(), bound));
        // The output limit is for the whole query. With 1,000 bytes allowed and a page of 400, the
        // stored cursor has 600 left, and the next call derives its bound from that.
        cursor.limits.max_output_bytes = saturating_sub(cursor.limits.max_output_bytes, encoded);
        if (cursor.records_mode) cursor.limits.max_items = saturating_sub(cursor.limits.max_items, page_items);
        // The stored cursor keeps the reservation; a cursor that cannot be stored gives it back.
        std::optional<std::string> reservation = std::exchange(pending_guard.reservation, std::nullopt);
        OperationOutcome stored =
            store_query_cursor(owner, token, std::move(cursor), std::move(data), context, admitted, cancel);
        // The cursor has been moved away by now, so on a failure the id kept aside goes back to
        // the guard, which drops it on return. On success the stored cursor owns it and the guard
        // has nothing left to drop.
        if (!stored) pending_guard.reservation = std::move(reservation);
        else pending_guard.end();
        return stored;
    }
    // A false answer or a last page speaks for the whole graph, so everything is checked once
    // more: a member read on an early page may have changed since. An early true answer skips
    // this, as one matching member is enough for it.
    if (!RZ_TRY(graph_members_current(*members, context, cancel, deadline)) ||
        !RZ_TRY(sidechain_directories_current(*directories, cancel, deadline)) ||
        (direct_paths && !RZ_TRY(direct_paths_unchanged(*direct_paths, context, cancel, deadline))))
        return status::error(ErrorKind::changed, "prepared graph sidechain membership changed");
    ReplyData data;
    if (cursor.records_mode) data = records_page(std::move(page));
    else data = RZ_TRY(finish_prepared_query(cursor, false, true, bound, owner.settings.max_projection_bytes));
    RZ_TRY(snapshot_records::check_encoded_reply_bound(data.encode(), bound));
    pending_guard.end();
    return OperationResult{std::move(data), std::nullopt, std::nullopt};
}

namespace {

constexpr std::array<std::string_view, 12> kQueryKinds = {
    "has_tool",      "has_read",        "has_edit",      "has_skill",        "has_error",         "has_command",
    "has_edit_to",   "has_override",    "has_read_glob", "has_skill_suffix", "has_command_regex", "deep_predicate_inputs"};

}  // namespace

// Checks the handle against the graph, picks the root's facts, and tries the question on the root
// first. Only if that does not settle it is a cursor made and handed to page_source_inputs. The
// selectors narrow the root alone; they are not passed on to the members.
OperationOutcome run_query_graph(SnapshotOwner& owner, const QueryGraphRequest& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const QueryGraphRequest& asked = request;
    RZ_TRY(asked.reached(&QueryGraphMembers::handle));
    const PreparedGraphHandleMembers& named = asked.handle;
    // Tested before the lookup, so a handle from another owner epoch is called stale rather than
    // expired, and its id is never looked up in this owner's table.
    if (RZ_TRY(codec::checked(kPreparedGraphHandle, named, &PreparedGraphHandleMembers::owner_epoch)) != owner.owner_epoch)
        return status::error(ErrorKind::stale_handle, "prepared graph owner epoch differs");
    const std::string graph_id(RZ_TRY(codec::checked(kPreparedGraphHandle, named, &PreparedGraphHandleMembers::graph_id)));
    const SharedGraph graph = find_graph(owner, graph_id);
    if (!graph) return snapshot_prepared::prepared_graph_expired_handle();
    snapshot_budget::Limits limits = RZ_TRY(asked.checked(&QueryGraphMembers::limits));
    // Whatever this check reads comes out of `limits`, which is later copied into the cursor, so
    // the members get only the rest.
    RZ_TRY(check_prepared_root(owner, graph, context, limits.deadline_unix_ms, limits.max_source_read_bytes, usage));
    const Snapshot* root = graph->lock()->root.get();

    SharedFacts root_facts;
    std::optional<std::string> selector_key;
    const Value* query = nullptr;
    {
        // The handle's tests, the one-time verification and the cache lookup happen under one hold
        // of the graph's lock. The owner's state is not locked inside this block, in keeping with
        // the order state first, graph second.
        auto locked = graph->lock();
        PreparedGraph& g = *locked;
        if (RZ_TRY(context.claimant()) != g.claimant ||
            RZ_TRY(context.registry_generation()) != g.registry_generation ||
            RZ_TRY(context.admission()) != g.admission ||
            !(context.authority_or_null() == g.authority))
            return status::error(ErrorKind::stale_handle, "prepared graph context differs");
        if (RZ_TRY(codec::checked(kPreparedGraphHandle, named, &PreparedGraphHandleMembers::revision)) != g.revision ||
            !named.complete)
            return status::error(ErrorKind::stale_handle, "prepared graph revision differs");
        // The files are checked once per graph, by its first query; later queries rely on the
        // check page_source_inputs makes of each member it reads.
        if (!g.verified) {
            for (const PreparedMember& source : g.sources) {
                // The root is left out because this comparison is strict, while
                // check_prepared_root has already accepted a root that has grown.
                if (source.identity.device == g.sources.front().identity.device &&
                    source.identity.inode == g.sources.front().identity.inode)
                    continue;
                RZ_TRY(read_authority(context, source.path));
                struct stat status {};
                if (::stat(source.path.c_str(), &status) != 0) return snapshot_prepared::prepared_graph_source_disappeared();
                if (!(snapshot_prepared::source_identity_of(status, 0) == source.identity))
                    return status::error(ErrorKind::changed, "prepared graph source changed");
            }
            // Set after the loop, so a failed check leaves the graph unverified and the next query
            // tries again.
            g.verified = true;
        }
        // find_graph swept expired entries earlier, but checking the sources may have taken time,
        // so the expiry is tested again.
        if (now_unix_ms() >= g.expires_unix_ms) return snapshot_prepared::prepared_graph_expired_handle();
        RZ_TRY(asked.reached(&QueryGraphMembers::query));
        query = asked.query.document;
        const std::string_view kind =
            RZ_TRY(codec::checked(kPreparedGraphQuestion, asked.query, &PreparedGraphQuestion::kind));
        if (std::find(kQueryKinds.begin(), kQueryKinds.end(), kind) == kQueryKinds.end())
            return snapshot_budget::invalid_request_error("unsupported prepared graph query");
        RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
        const Value* selectors = RZ_TRY(asked.checked(&QueryGraphMembers::selectors));
        // An empty list means the whole root, whose facts the graph already holds. Anything else
        // is looked up by its text.
        if (selectors->is_array() && selectors->as_array().empty()) {
            root_facts = g.root_facts;
        } else {
            std::string key;
            // The key is the selectors' JSON text, so the same selectors in another order are a
            // different key with an entry of its own.
            value::append_compact_json(*selectors, key);
            if (const SharedFacts* cached = g.selectors.find(key)) root_facts = *cached;
            else if (g.selectors.size() >= kSelectorCacheLimit)
                return status::error(ErrorKind::incomplete, "prepared root selector cache exhausted");
            else selector_key = std::move(key);
        }
    }

    if (selector_key) {
        // The facts of the selected part of the root, computed once per graph and key.
        const std::uint64_t measure = measure_snapshot_bytes(*root);
        AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(owner, context, measure));
        snapshot_budget::Limits facts_limits = limits;
        // The slice is read from the snapshot under the owner's source bound instead of the
        // request's read limit; the request's other limits still apply.
        facts_limits.max_read_bytes = owner.settings.max_source_bytes;
        snapshot_records::PreparedFacts facts =
            RZ_TRY(compute_snapshot_facts(*root, *asked.selectors, facts_limits, cancel));
        // The bytes were reserved from the size of the whole root before the slice was known,
        // which holds only as long as a slice never measures more than its root.
        RZ_ASSERT(facts.accounted <= measure, "prepared root slice outgrew its root bound");
        auto shared = std::make_shared<const snapshot_records::PreparedFacts>(std::move(facts));
        {
            StateLock state = lock_snapshot_state(owner);
            auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
            const ledger::LedgerItem item = snapshot_prepared::facts_ledger_item(shared);
            // The result's own bytes are its key's, which the graph's measure counts.
            const std::uint64_t key_bytes = support::text_bytes(*selector_key);
            // The slice was computed without a lock, so another request may have been working on
            // the same key. What the entry resolves to is used from here on, not necessarily the
            // facts computed above.
            root_facts = RZ_TRY(retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
                return ledger::resolve_root_selector_entry(state->prepared_graphs, state->ledger, graph_id, *graph,
                                                           std::move(*selector_key), shared, item, key_bytes, held,
                                                           admit);
            }));
        }
        admitted.release();
    }

    const std::string_view kind = asked.query.kind;
    const bool records_mode = kind == "deep_predicate_inputs";
    if (!records_mode) {
        // A true root needs no cursor, token or member. The observers are not consulted on this
        // path, and the reply is the plain scalar.
        if (RZ_TRY(snapshot_prepared::evaluate_prepared_query(*query, *root_facts))) {
            const snapshot_records::ScalarData data = snapshot_records::scalar_answer(true);
            RZ_TRY(snapshot_records::check_encoded_reply_bound(encode_reply(data), limits.max_output_bytes));
            return OperationResult{data, std::nullopt, std::nullopt};
        }
    }
    const std::string_view claimant = RZ_TRY(context.claimant());
    AdmittedBytes admitted =
        RZ_TRY(admit_accounted_bytes(owner, context, query_state_charge(*query, graph_id, claimant)));

    PreparedQueryCursor cursor;
    cursor.limits = limits;
    cursor.claimant = std::string(claimant);
    cursor.graph_id = graph_id;
    cursor.records_mode = records_mode;
    cursor.reply_bound = std::min(limits.max_output_bytes, snapshot_records::kPageDataBound);
    cursor.graph_expires_unix_ms = graph->lock()->expires_unix_ms;
    if (records_mode) {
        // These records become the queue itself rather than joining one, so no queue slots are
        // charged for them. The page then starts with the root's records and goes on to the
        // members.
        cursor.queued = RZ_TRY(facts_records(owner, admitted, context, *root_facts, false));
    } else {
        // Copied because the cursor may outlive the request whose document it comes from.
        cursor.query = *query;
        collect_observers(owner, asked, *root_facts, context, admitted, cursor);
    }
    const std::string token = mint_owner_token(owner, "prepared-query");
    OperationOutcome paged = page_source_inputs(owner, token, std::move(cursor), context, admitted, cancel, usage);
    admitted.release();
    return paged;
}

// ---- Resume and release ----

std::optional<bool> prepared_build_binding_differs(SnapshotState& state, std::string_view token,
                                                   std::string_view registry_generation, std::string_view admission) {
    // Nothing means that the token names no parked build, which is not the same as false, a build
    // whose binding matches.
    const ParkedBuild* parked = state.prepared_builds.find(token);
    if (parked == nullptr) return std::nullopt;
    return binding_differs(parked->state->context, registry_generation, admission);
}

std::optional<OperationOutcome> resume_prepared_build(SnapshotOwner& owner, std::string_view token,
                                                      const snapshot_budget::CallContext& context,
                                                      const status::CancellationToken& cancel,
                                                      snapshot_budget::OwnerCounters& counters) {
    // Takes a parked build off the table and runs its next step. It returns nothing for a token
    // that names no build, so the caller can tell that apart from a failed resume.
    std::shared_ptr<PreparedBuild> build;
    {
        StateLock state = lock_snapshot_state(owner);
        const ParkedBuild* parked = state->prepared_builds.find(token);
        if (parked == nullptr) return std::nullopt;
        const std::string_view asked = context.claimant_if_present().value_or(std::string_view());
        // Tested before the build is taken, so a caller with the wrong claimant is refused and the
        // build stays parked for its owner. An absent claimant is compared as an empty text.
        if (asked != parked->state->claimant)
            return OperationOutcome(snapshot_budget::claimant_refused_error("prepared build claimant differs"));
        // Taking the entry out lets only one caller run the build; a second resume with the same
        // token meanwhile finds nothing. The sweep comes afterwards, so it cannot remove the build
        // being resumed.
        std::optional<ParkedBuild> taken = ledger::take_prepared_build(state->prepared_builds, state->ledger, token);
        build = taken->state;
        sweep_ledger_now(*state);
    }
    // Both contexts passed admission and the registry scope, so both texts are present.
    const snapshot_budget::CallContext recorded(build->context);
    if (!(recorded.authority_or_null() == context.authority_or_null()) ||
        recorded.admission_if_present() != context.admission_if_present() ||
        recorded.registry_generation_if_present() != context.registry_generation_if_present())
        return OperationOutcome(status::error(ErrorKind::stale_cursor, "prepared build context differs"));
    // The resuming context joins the build, charged to the request's admission.
    Result<AdmittedBytes> admitted = admit_accounted_bytes(owner, context, 0);
    if (!admitted) return OperationOutcome(std::move(admitted).error());
    // Later steps, and the finished graph, use the context of the latest resume. The charge that
    // follows pays for the new document.
    build->context = context.document();
    if (auto charged = charge_build(owner, *admitted, *build, value::estimate_value_bytes(context.document()));
        !charged)
        return OperationOutcome(std::move(charged).error());
    OperationOutcome stepped = step_prepared_build(owner, std::string(token), std::move(build), *admitted, cancel, counters);
    admitted->release();
    return stepped;
}

std::optional<bool> prepared_query_binding_differs(SnapshotState& state, std::string_view token, std::string_view,
                                                   std::string_view) {
    // A known token reports no difference here, whatever binding is passed: page_source_inputs
    // compares the context with the graph's own when the query runs. Nothing again means that the
    // token is not a query.
    if (!state.prepared_query_cursors.contains(token)) return std::nullopt;
    return false;
}

std::optional<OperationOutcome> resume_prepared_query(SnapshotOwner& owner, std::string_view token,
                                                      const snapshot_budget::CallContext& context,
                                                      const status::CancellationToken& cancel,
                                                      snapshot_budget::OwnerCounters& counters) {
    const std::string_view asked = context.claimant_if_present().value_or(std::string_view());
    std::optional<PreparedQueryCursor> cursor;
    {
        StateLock state = lock_snapshot_state(owner);
        const PreparedQueryCursor* found = state->prepared_query_cursors.find(token);
        const ledger::HandleTombstone* tombstone = state->handle_tombstones.find(token);
        if (found == nullptr && tombstone == nullptr) return std::nullopt;
        // A query counts as expired when only its tombstone is left, or when its deadline is at or
        // before now. A deadline equal to the current millisecond has passed.
        const bool expired = found == nullptr || found->limits.deadline_unix_ms <= now_unix_ms();
        if (expired) {
            // An expired query only answers; its entry stays until the pass removes it.
            const std::string recorded(found ? found->claimant : tombstone->text);
            const Result<std::string_view> claimant = context.claimant();
            if (!claimant) return OperationOutcome(claimant.error());
            // The claimant is compared before the expiry is told, so another claimant learns only
            // that the query is not theirs. After the entry is gone, the tombstone's text stands
            // in for the recorded claimant.
            if (*claimant != recorded)
                return OperationOutcome(snapshot_budget::claimant_refused_error("prepared query claimant differs"));
            return OperationOutcome(status::error(ErrorKind::deadline, "prepared query deadline expired"));
        }
        if (asked != found->claimant)
            return OperationOutcome(snapshot_budget::claimant_refused_error("prepared query claimant differs"));
        // Removed for as long as the page runs, so two calls cannot advance one cursor.
        // page_source_inputs stores it again under the same token if members remain; after an
        // error it is not put back.
        cursor = state->prepared_query_cursors.take(token);
    }
    Result<AdmittedBytes> admitted = admit_accounted_bytes(owner, context, 0);
    if (!admitted) return OperationOutcome(std::move(admitted).error());
    OperationOutcome paged = page_source_inputs(owner, std::string(token), std::move(*cursor), context, *admitted, cancel, counters);
    admitted->release();
    return paged;
}

// Works on a state its caller has already locked. False means there is no such graph; a graph made
// by another claimant or in another context is refused and left in place.
Result<bool> release_prepared_graph_locked(SnapshotState& state, std::string_view graph_id,
                                                   const snapshot_budget::CallContext& context) {
    const SharedGraph* graph = ledger::find_prepared_graph(state.prepared_graphs, graph_id);
    if (graph == nullptr) return false;
    {
        const auto locked = (*graph)->lock();
        const std::optional<std::string_view> claimant = context.claimant_if_present();
        if (!claimant || *claimant != locked->claimant || !same_context(*locked, context))
            return status::error(ErrorKind::stale_handle, "prepared graph claimant differs");
    }
    // `graph` points into the table and must not be used after this. The graph's own lock was
    // given up with the block above, before its entry goes.
    ledger::release_prepared_graph(state.prepared_graphs, state.ledger, graph_id);
    // The tokens are collected first, because taking an entry out while the table is being walked
    // would disturb the walk. Entries whose graph has been released must not remain, as they could
    // not be resumed.
    std::vector<std::string> cursors;
    state.prepared_query_cursors.for_each([&](const std::string& token, const PreparedQueryCursor& cursor) {
        if (cursor.graph_id == graph_id) cursors.push_back(token);
    });
    for (const std::string& token : cursors) {
        std::optional<PreparedQueryCursor> cursor = state.prepared_query_cursors.take(token);
        // A cursor parked in the middle of a source holds a reservation of its own, which would
        // stay behind if only the cursor were taken.
        if (cursor && cursor->pending) state.reservations.take(cursor->pending->reservation_id);
    }
    return true;
}

// Looks in both tables because a token may name a build or a query. An unknown token gives false,
// so the result says nothing about whether the token exists.
bool prepared_cursor_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    if (const ParkedBuild* build = state.prepared_builds.find(token); build && build->state->claimant != claimant)
        return true;
    const PreparedQueryCursor* query = state.prepared_query_cursors.find(token);
    return query != nullptr && query->claimant != claimant;
}

// Tries both tables and reports whether either held the token. The claimant is not compared here;
// prepared_cursor_claimant_differs is the test for that and has to come first, since the entry is
// gone afterwards.
bool release_prepared_cursor_locked(SnapshotState& state, std::string_view token) {
    bool released = ledger::take_prepared_build(state.prepared_builds, state.ledger, token).has_value();
    if (std::optional<PreparedQueryCursor> cursor = state.prepared_query_cursors.take(token)) {
        if (cursor->pending) state.reservations.take(cursor->pending->reservation_id);
        released = true;
    }
    return released;
}

value::Value encode_reply(PreparedGraphData data) { return codec::record_value(kPreparedGraphData, std::move(data)); }

value::Value encode_reply(ObservedScalarData data) { return codec::record_value(kObservedScalarData, std::move(data)); }

}  // namespace rz::core::snapshot_service
