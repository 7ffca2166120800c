// The sub-agent graph's members discovered, acquired and measured step by step, graph
// queries answered over them, and the graph stored under a cursor for resume.
#include "core/snapshot/service/ops/subagent_graph.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/discovery/path.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/describe.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/prepared_sources.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::list_slots_after_push;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

// Bounds two things: how many dispatch ids a direct query may carry, and how many code points one
// id may have.
constexpr std::uint64_t kDispatchIdLimit = 256;
constexpr std::uint64_t kPageBound = snapshot_records::kGraphPageBound;
// Starting value of the byte count in answer(), so the reply around the records is counted before
// the first record is added.
constexpr std::uint64_t kPageEnvelopeBytes = 128;

// For a budget that ran out with work left. Unlike an unfinished step, which is stored under a
// cursor, this error makes open_graph_cursor close the graph.
Error incomplete(std::string message) { return {std::move(message), ErrorKind::incomplete}; }
// Reads errno at the moment of the call, so it has to follow the failed system call with nothing
// in between that could change errno.
Error subagent_os_error_now() { return snapshot_budget::os_error_value({errno, {}}); }

// direct takes just the files named by the dispatch ids and does not descend further; the other
// three walk the whole tree. direct and membership deliver member records, inputs delivers
// predicate inputs, and predicate gives one true or false.
enum class GraphMode { direct, membership, inputs, predicate };

// A kind that matches none of the three names falls through to predicate.
GraphMode mode_of(std::string_view kind) {
    if (kind == "direct_sidechains") return GraphMode::direct;
    if (kind == "sidechain_membership") return GraphMode::membership;
    if (kind == "deep_predicate_inputs") return GraphMode::inputs;
    return GraphMode::predicate;
}

bool is_records_kind(std::string_view kind) { return kind == "direct_sidechains" || kind == "sidechain_membership"; }

// Builds the key from the device and inode recorded in the snapshot. take_source looks files up by
// file_identity_of on a fresh stat, so the two must give equal keys for one file or a duplicate is
// missed.
FileIdentity subagent_identity_of(const Snapshot& snapshot) {
    return FileIdentity{static_cast<std::uint64_t>(snapshot.identity.device), snapshot.identity.inode, 0};
}

// Grows the list to exactly the capacity that list_slots_after_push predicts. Callers charge for
// that capacity beforehand, and borrow_member asserts that the real capacity equals the charged
// one, so a plain push_back that picks its own growth would break the accounting.
template <class List>
void reserve_for_push(List& list) {
    const std::uint64_t after = list_slots_after_push(list.size(), list.capacity());
    if (after > list.capacity()) list.reserve(after);
}

// The lease id of a description's handle.
std::string_view description_lease_id(const snapshot_records::DescriptionRecord& description) {
    return description.handle.lease_id;
}

}  // namespace

// ---- Paths and lists ----

std::string join_source_path(std::string_view directory, std::string_view name) {
    // With directory "/a/b" and name "s1" this gives "/a/b/s1/subagents". An absolute name
    // replaces the directory, and a name that already ends in a slash gets no second one.
    std::string out;
    if (name.starts_with('/') || directory.empty()) out = std::string(name);
    else out = discovery::join_path(directory, name);
    if (!out.ends_with('/')) out += '/';
    out += "subagents";
    return out;
}

// The agent name behind a sidechain file: the stem without one leading "agent-", so
// "/p/agent-7f.jsonl" gives "7f". The path must have a file name, which holds for paths built by
// read_scan_entry.
std::string read_sidechain_filename(std::string_view path) {
    const std::optional<std::string_view> name = discovery::file_name(path);
    RZ_ASSERT(name.has_value(), "sidechain filename");
    // A name that is not UTF-8 still names its agent, with replacement characters.
    std::string text = support::utf8_lossy(discovery::name_stem(*name));
    if (text.starts_with("agent-")) text.erase(0, 6);
    return text;
}

// Bytes of the spawned_by texts that finish_scan is about to create; it charges this sum before
// making them.
std::uint64_t sum_sidechain_name_lengths(const std::vector<std::string>& paths) {
    std::uint64_t sum = 0;
    for (const std::string& path : paths) sum = saturating_add(sum, read_sidechain_filename(path).size());
    return sum;
}

// Moves the caller's iterator just past the match, or to the end when there is none, so a second
// call would continue the search instead of restarting it. Values that are not strings are passed
// over.
bool scan_json_array_values(std::span<const value::Value>::iterator& it, std::span<const value::Value>::iterator end,
                            std::string_view text) {
    while (it != end) {
        const value::Value& v = *it++;
        if (v.is_string() && v.as_string() == text) return true;
    }
    return false;
}

// True when an id is not a string, is empty, is not valid UTF-8 or is longer than 256 code points.
// An empty list passes.
bool dispatch_ids_out_of_bound(const std::vector<value::Value>& ids) {
    for (const value::Value& id : ids) {
        if (!id.is_string() || id.as_string().empty()) return true;
        // The lossy copy equals the original exactly when nothing had to be replaced, which makes
        // this a test for valid UTF-8.
        if (support::utf8_lossy(id.as_string()) != id.as_string()) return true;
        std::uint64_t points = 0;
        // Counts code points by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count
        // as one. The limit is therefore on characters, not bytes.
        for (unsigned char c : id.as_string())
            if ((c & 0xC0) != 0x80) ++points;
        if (points > kDispatchIdLimit) return true;
    }
    return false;
}

// ---- Measure ----

std::uint64_t measure_graph_cursor_bytes(const GraphCursorState& g) {
    support::ByteEstimate bytes;
    bytes.add(kGraphStateRecordBytes).add(g.claimant.size());
    bytes.add(saturating_mul(g.members.capacity(), kGraphMemberSlotBytes));
    for (const GraphMember& m : g.members) {
        bytes.add(m.path.size()).add(m.spawned_by ? m.spawned_by->size() : 0);
        bytes.add(snapshot_records::description_accounted_bytes(m.description));
    }
    bytes.add(saturating_mul(g.queue.capacity(), kGraphQueueSlotBytes));
    for (const GraphQueueItem& item : g.queue) {
        std::visit([&](const auto& i) { bytes.add(i.path.size()); }, item);
        if (const auto* source = std::get_if<GraphSourceItem>(&item); source && source->spawned_by)
            bytes.add(source->spawned_by->size());
    }
    // The slots of pending_records come from a counter that answer() and member_inputs() raise
    // whenever they charge for more, not from the list itself.
    bytes.add(saturating_mul(g.pending_record_slots, kGraphPendingRecordSlotBytes));
    for (const GraphPendingRecord& r : g.pending_records) bytes.add(r.text.size());
    bytes.add(saturating_mul(g.emitted_members.capacity(), kGraphEmittedSlotBytes));
    if (g.directory_scan) {
        bytes.add(kOpenListingBytes).add(g.directory_scan->directory.size());
        bytes.add(saturating_mul(g.directory_scan->paths.capacity(), kGraphScanPathSlotBytes));
        for (const std::string& p : g.directory_scan->paths) bytes.add(p.size());
    }
    if (g.pending_acquire) {
        bytes.add(g.pending_acquire->reservation_id.size()).add(g.pending_acquire->path.size());
        if (g.pending_acquire->spawned_by) bytes.add(g.pending_acquire->spawned_by->size());
    }
    bytes.add(g.seen_sources.slot_charge());
    bytes.add(value::estimate_value_bytes(g.context)).add(value::estimate_value_bytes(g.request));
    bytes.add(value::estimate_value_bytes(g.root_handle));
    // A sum that overflowed is reported as the largest value, so it is compared with the budgets
    // as too large instead of wrapping to a small number.
    return bytes.fits ? bytes.bytes : support::kU64Max;
}

// ---- Views of members ----

snapshot_projection::ProjectionRequest read_view_request(const snapshot_projection::ProjectionRequest& stored,
                                                         std::uint64_t member_index) {
    snapshot_projection::ProjectionRequest request = stored;
    snapshot_projection::ProjectionView& view = request.view;
    if (view.attachments_given != nullptr) view.clear_attachments();
    if (member_index > 0 && view.selectors_given != nullptr) view.clear_selectors();
    if (request.question) request.question->subagents = false;
    return request;
}

// True for the two kinds that deliver member descriptions. In those kinds the members' leases stay
// held until delivery; in the others borrow_member takes them back at once.
bool is_sidechain_records_query(const GraphCursorState& graph) {
    return is_records_kind(SubagentQueryRequest(graph.request).question.kind);
}

// ---- Members ----

Result<std::optional<ReservationEntry>> rebind_waiters(SnapshotOwner& owner, SnapshotState& state,
                                                               std::string_view reservation_id,
                                                               const snapshot_budget::CallContext& context) {
    const ReservationEntry* entry = state.reservations.find(reservation_id);
    if (entry == nullptr) return std::optional<ReservationEntry>();
    if (entry->running) return std::optional<ReservationEntry>(*entry);
    const std::uint64_t now = value::estimate_value_bytes(context.document());
    const std::uint64_t before = value::estimate_value_bytes(entry->context);
    // Only growth is admitted: going from 300 to 420 estimated bytes asks for 120, and a smaller
    // context asks for nothing. Admission comes before the update, so a refusal leaves the
    // reservation with its old context.
    if (now > before) RZ_TRY(admit_storage_bytes(owner, state, context, now - before));
    auto update = state.reservations.find_for_update(reservation_id);
    RZ_ASSERT(static_cast<bool>(update), "rebound waiter");
    update->context = context.document();
    // Copied while the update is still open; after end() the handle is finished and must not be
    // read.
    std::optional<ReservationEntry> rebound(*update);
    update.end();
    return rebound;
}

// Ends a graph whose result will not be delivered; the caller holds the state lock. The emitted
// marks of the current page are cleared first, because a marked member's lease counts as passed to
// the caller, and these leases must be released with the rest.
void close_graph_cursor(SnapshotState& state, GraphCursorState& graph) {
    for (std::uint64_t index : graph.emitted_members) {
        RZ_ASSERT(index < graph.members.size(), "an emitted index inside members");
        graph.members[index].emitted = false;
    }
    graph.emitted_members.clear();
    release_graph_holdings(state, graph);
    maintain_retained_ledger(state, now_unix_ms());
}

namespace {

// One graph step over the graph it was given.
class GraphStep {
public:
    // One budget covers directory entries, sources and preparation steps together: with 500 events
    // per step and 100 items per page, a step does at most 100 of them.
    GraphStep(SnapshotOwner& owner, GraphCursorState& graph, AdmittedBytes& reservation,
              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage)
        : owner_(owner), g_(graph), stored_(graph.request), projection_(graph.request), reservation_(reservation),
          cancel_(cancel), usage_(usage),
          mode_(mode_of(stored_.question.kind)),
          budget_(std::min(owner.settings.max_events_per_step, owner.settings.max_items_per_page)) {}

    // Runs one bounded step: checks the leases, tries the root for a predicate query, finishes a
    // source left loading, continues discovery, and answers once discovery is done. An empty
    // result means the budget ran out; open_graph_cursor then stores the graph, and the next step
    // continues from the fields kept in it.
    Result<GraphStepResult> run() {
        RZ_TRY(live());
        // Borrowed for its checks alone: the root lease must still be valid for this context and
        // deadline before any work is done. The borrowed snapshot is not used.
        RZ_TRY(borrow_leased_snapshot(owner_, g_.root_handle, g_.context, g_.limits.deadline_unix_ms));
        RZ_TRY(renew_leases());
        RZ_TRY(codec::reached(kSubagentQuestion, stored_.question, &SubagentQuestion::kind));
        if (mode_ == GraphMode::predicate && !g_.root_predicate_done) {
            // A root that satisfies the query answers before any directory is listed.
            snapshot_budget::Limits work = g_.limits;
            // Caps the root's output at one page even when more output budget is left, as
            // member_work does for the other members.
            work.max_output_bytes = std::min(work.max_output_bytes, kPageBound);
            ProjectionPage page =
                RZ_TRY(project_snapshot(*g_.members[0].snapshot, read_view_request(projection_, 0), work, cancel_, 0));
            spend_projection_work(page.read_bytes, page.events);
            // A root projection that stops part way fails the query: no position inside it is
            // kept, so a later step could not continue it.
            if (!page.complete) return incomplete("root predicate work incomplete");
            // Set only after a complete answer, and kept in the graph, so resumed steps neither
            // repeat the root's projection nor spend its limits twice.
            g_.root_predicate_done = true;
            if (answers_true(page.data)) return GraphStepResult{true, snapshot_records::scalar_answer(true)};
        }
        // A flat charge for each step that gets this far, made before the pending source and
        // discovery are touched.
        RZ_TRY(charge(kWalkStepBytes));
        if (g_.pending_acquire) {
            GraphPendingAcquire pending = std::move(*g_.pending_acquire);
            // Emptied before the call because complete_source takes the value over and puts it
            // back itself while the source is still loading.
            g_.pending_acquire.reset();
            if (!RZ_TRY(complete_source(std::move(pending)))) return GraphStepResult{};
        }
        // Each pass reads one directory entry or handles one queue item. Passes that expand an
        // item or finish a scan do not raise count_, so the loop ends on the budget or on
        // discovery_finished.
        while (!g_.discovery_finished && count_ < budget_) {
            if (!RZ_TRY(discovery_pass())) return GraphStepResult{};
        }
        if (!g_.discovery_finished) return GraphStepResult{};
        return answer();
    }

private:
    Result<support::Unit> live() const { return status::check_request_live(cancel_, g_.limits.deadline_unix_ms); }
    // Adds n bytes to the step's reservation under the graph's context. Callers charge before they
    // allocate, so a refusal comes before the memory is taken. open_graph_cursor later pays for
    // the stored cursor out of the same reservation.
    Result<support::Unit> charge(std::uint64_t n) {
        if (n == 0) return support::Unit{};
        return charge_reservation_bytes(owner_, reservation_, g_.context, n);
    }
    bool direct() const { return mode_ == GraphMode::direct; }
    // A member's predicate page: anything but a true answer leaves the question open.
    static bool answers_true(const ReplyData& result) {
        const auto* scalar = result.get<snapshot_records::ScalarData>();
        return scalar != nullptr && scalar->value.is_bool() && scalar->value.as_bool();
    }
    // Takes projection work off the limits stored in the graph, so the budget covers the whole
    // query and not one step. It stops at zero: 50 left with 80 read leaves 0.
    void spend_projection_work(std::uint64_t read_bytes, std::uint64_t events) {
        g_.limits.max_read_bytes = saturating_sub(g_.limits.max_read_bytes, read_bytes);
        g_.limits.max_events = saturating_sub(g_.limits.max_events, events);
    }
    // The limits one member's projection runs under: a single item, one page of output.
    snapshot_budget::Limits member_work() const {
        snapshot_budget::Limits work = g_.limits;
        work.max_items = 1;
        work.max_output_bytes = std::min(work.max_output_bytes, kPageBound);
        return work;
    }
    bool records_mode() const { return is_sidechain_records_query(g_); }

    // The root's lease is checked; in the sidechain records modes every member not yet
    // delivered has its lease raised toward the graph's deadline.
    Result<support::Unit> renew_leases() {
        StateLock state = lock_snapshot_state(owner_);
        RZ_TRY(validate_lease(owner_, *state, g_.root_handle, g_.context));
        // In the predicate and inputs modes borrow_member has already taken the members' leases
        // back, so there is nothing to extend.
        if (!records_mode()) return support::Unit{};
        // Index 0 is the root, whose lease belongs to the caller and was checked above; it is not
        // extended here.
        for (std::size_t i = 1; i < g_.members.size(); ++i) {
            GraphMember& m = g_.members[i];
            // A delivered member's lease has passed to the caller and is no longer the graph's to
            // check or extend.
            if (m.emitted) continue;
            const LeaseHandle held = lease_handle_of(m.description.handle);
            const Lease* lease = RZ_TRY(validate_lease(owner_, *state, held, g_.context));
            const std::uint64_t expiry =
                extended_expiry(lease->expires_unix_ms, lease->deadline_unix_ms, g_.limits.deadline_unix_ms);
            // The table and the member's own description must carry the same expiry, because
            // member_record later writes that description into the reply.
            store_lease_expiry(*state, m.description.handle.lease_id, expiry);
            m.description.lease_expires_unix_ms = expiry;
        }
        return support::Unit{};
    }

    // ---- Discovery ----

    // False when the step ends here (the budget spent, or a source still loading).
    Result<bool> discovery_pass() {
        RZ_TRY(live());
        if (g_.directory_scan) return read_scan_entry();
        if (g_.queue.empty()) {
            g_.discovery_finished = true;
            return true;
        }
        // Items are taken from the back, so the newest go first and the walk is depth first. This
        // is why finish_scan and query_subagent_graph push their lists in reverse.
        GraphQueueItem item = std::move(g_.queue.back());
        g_.queue.pop_back();
        if (auto* source = std::get_if<GraphSourceItem>(&item)) return take_source(std::move(*source));
        RZ_TRY(expand(std::get<GraphExpandItem>(std::move(item))));
        return true;
    }

    Result<bool> read_scan_entry() {
        GraphDirectoryScan& scan = *g_.directory_scan;
        int read_error = 0;
        const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(scan.listing, read_error);
        // No entry and no error is the end of the directory. It costs no budget, unlike a read
        // that fails.
        if (!entry && read_error == 0) {
            RZ_TRY(finish_scan());
            return true;
        }
        // A failed read is an entry read: it spends the budget, then fails the step.
        if (g_.limits.max_discovery_entries == 0) return incomplete("graph discovery budget exhausted");
        g_.limits.max_discovery_entries -= 1;
        count_ += 1;
        usage_.discovery_entries_examined = saturating_add(usage_.discovery_entries_examined, 1);
        if (!entry) return snapshot_budget::os_error_value({read_error, {}});
        std::string path = discovery::join_path(scan.directory, entry->name);
        const std::optional<std::string_view> extension = discovery::name_extension(entry->name);
        // Skipped entries have already been counted above, so a directory full of other files
        // still uses up the step's budget. Names starting with "._" are left out even when they
        // end in ".jsonl".
        if (!extension || *extension != "jsonl" || entry->name.starts_with("._")) return true;
        if (direct() && !names_dispatch_id(entry->name)) return true;
        // Paths found but not yet taken count together with the members, so an oversized directory
        // fails during the scan, before its sources are queued and loaded.
        if (saturating_add(g_.members.size(), scan.paths.size()) > g_.limits.max_sources)
            return incomplete("graph source discovery budget exhausted");
        const std::uint64_t after = list_slots_after_push(scan.paths.size(), scan.paths.capacity());
        // Charges the path's bytes and just the new slots: if a full list of 4 is to grow to 8,
        // four slots are charged. The charge comes before the growth below.
        RZ_TRY(charge(saturating_add(path.size(), saturating_mul(after - scan.paths.capacity(), kGraphScanPathSlotBytes))));
        reserve_for_push(scan.paths);
        scan.paths.push_back(std::move(path));
        // False once the budget is spent. The open listing and the paths found so far stay in the
        // graph, and the next step reads on from there.
        return count_ < budget_;
    }

    // Compares the file's stem, less one leading "agent-", with the query's ids: "agent-7f.jsonl"
    // matches the id "7f" but not "agent-7f". A stem that is not valid UTF-8 cannot match, since
    // the ids were required to be valid UTF-8 when the query was made.
    bool names_dispatch_id(std::string_view name) const {
        const std::string_view stem = discovery::name_stem(name);
        if (!support::is_valid_utf8(stem)) return false;
        const std::string_view id = stem.starts_with("agent-") ? stem.substr(6) : stem;
        const value::Value* ids = stored_.question.dispatch_ids;
        RZ_ASSERT(ids != nullptr, "validated dispatch ids");
        const std::span<const value::Value> values = ids->as_array();
        auto it = values.begin();
        return scan_json_array_values(it, values.end(), id);
    }

    // Turns a finished scan into queue items and closes the listing, after which discovery_pass
    // goes back to the queue.
    Result<support::Unit> finish_scan() {
        GraphDirectoryScan& scan = *g_.directory_scan;
        // The system lists entries in no fixed order; sorting makes the order of discovery, and so
        // of the members, repeatable.
        std::sort(scan.paths.begin(), scan.paths.end(), [](const std::string& a, const std::string& b) {
            return discovery::compare_paths_by_components(a, b) < 0;
        });
        const std::uint64_t n = scan.paths.size();
        std::uint64_t slots = g_.queue.capacity();
        // Works out the new capacity before it is charged. With capacity 4, two items queued and
        // five paths, two free slots are too few, so slots is the largest of 7, 8 and 4, which is
        // 8, and four slots are charged.
        if (g_.queue.capacity() - g_.queue.size() < n)
            slots = std::max({g_.queue.size() + n, 2 * g_.queue.capacity(), std::uint64_t{4}});
        RZ_TRY(charge(saturating_add(saturating_mul(slots - g_.queue.capacity(), kGraphQueueSlotBytes),
                                     sum_sidechain_name_lengths(scan.paths))));
        g_.queue.reserve(slots);
        // Pushed from last to first, so the path that sorts first ends at the back and is taken
        // first.
        for (auto it = scan.paths.rbegin(); it != scan.paths.rend(); ++it) {
            // Read before the path is moved into the item on the next line; afterwards the scan's
            // string no longer holds it.
            std::string spawned = read_sidechain_filename(*it);
            g_.queue.push_back(GraphSourceItem{std::move(*it), std::move(spawned), scan.child_depth});
        }
        g_.directory_scan.reset();
        return support::Unit{};
    }

    // Opens the directory that holds a source's sub-agents: for "/p/s1.jsonl" that is
    // "/p/s1/subagents". It opens the listing and reads no entries; later passes read them one at
    // a time.
    Result<support::Unit> expand(GraphExpandItem item) {
        const std::optional<std::string_view> parent = discovery::parent_path(item.path);
        if (!parent) return snapshot_budget::invalid_request_error("source has no parent");
        const std::optional<std::string_view> name = discovery::file_name(item.path);
        if (!name) return snapshot_budget::invalid_request_error("source has no stem");
        const std::string_view stem = discovery::name_stem(*name);
        // Covers the path text built below: a parent of 20 bytes and a stem of 10 are charged as 2
        // * 30 + 70 = 130.
        RZ_TRY(charge(saturating_add(saturating_mul(2, saturating_add(parent->size(), stem.size())), 70)));
        std::string directory = join_source_path(*parent, stem);
        auto canonical = snapshot_budget::resolve_realpath(directory);
        if (!canonical.ok()) {
            // Most sources have spawned nothing and have no such directory, so a missing path is
            // an empty result. Other errors fail the step.
            if (canonical.error().code == ENOENT || canonical.error().code == ENOTDIR) return support::Unit{};
            return snapshot_budget::os_error_value(canonical.error());
        }
        RZ_TRY(read_authority(g_.context, std::string_view(canonical.value())));
        // The listing is opened by the canonical path the authority passed, and must be
        // the directory it names.
        struct stat checked {};
        if (::stat(canonical.value().c_str(), &checked) != 0) return subagent_os_error_now();
        std::optional<discovery::DirListing> listing = discovery::DirListing::open(canonical.value());
        if (!listing) return subagent_os_error_now();
        struct stat opened {};
        if (::fstat(listing->fd(), &opened) != 0) return subagent_os_error_now();
        // If the path is replaced between stat and open, the two identities differ and the query
        // fails instead of listing a directory that was not the one checked.
        if (file_identity_of(opened) != file_identity_of(checked))
            return Error{"sub-agent directory changed while it was opened", ErrorKind::changed};
        // The scan keeps the directory as it was spelled, not its canonical form, so members carry
        // paths in that spelling. take_source resolves each path again before it uses it.
        g_.directory_scan.emplace(GraphDirectoryScan{std::move(directory), {}, std::move(*listing), item.child_depth});
        return support::Unit{};
    }

    // By the path's own bytes: a name that is not UTF-8 read with its bytes replaced would
    // name another file, or none.
    AcquireRequest acquire_request(const std::string& canonical) const {
        // Passes the graph's remaining limits, so a source cannot use more than what earlier
        // sources have left.
        return AcquireRequest("graph-source", canonical, native_classifier(), g_.limits);
    }

    // Takes what one load used off the graph's limits, measured as the change in the shared
    // counters: source_bytes_read going from 1000 to 1600 takes 600. Callers run it before they
    // look at the outcome, so a failed load still counts.
    void spend_source_work(const snapshot_budget::OwnerCounters& before) {
        g_.limits.max_source_read_bytes = saturating_sub(
            g_.limits.max_source_read_bytes, saturating_sub(usage_.source_bytes_read, before.source_bytes_read));
        g_.limits.max_events =
            saturating_sub(g_.limits.max_events, saturating_sub(usage_.events_parsed, before.events_parsed));
    }

    // Loads one queued source and makes it a member. True means discovery can go on, including
    // when the source was skipped as a duplicate; false means it is still loading and the budget
    // is spent.
    Result<bool> take_source(GraphSourceItem item) {
        count_ += 1;
        // The canonical path is what the authority check, the stat and the acquire use, so a link
        // is judged by its target. The member keeps item.path as it was found.
        auto canonical = snapshot_budget::resolve_realpath(item.path);
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        RZ_TRY(read_authority(g_.context, std::string_view(canonical.value())));
        struct stat st {};
        if (::stat(canonical.value().c_str(), &st) != 0) return subagent_os_error_now();
        if (!S_ISREG(st.st_mode)) return snapshot_budget::invalid_request_error("graph source must be a file");
        // A file already in the graph is dropped before it costs a load, which also ends walks
        // that lead back to an earlier file. In direct mode the same file may become a member more
        // than once.
        if (!direct() && g_.seen_sources.contains(file_identity_of(st))) return true;
        if (g_.members.size() >= g_.limits.max_sources) return incomplete("graph source budget exhausted");
        const AcquireRequest request = acquire_request(canonical.value());
        RZ_TRY(charge(kGraphAcquireBytes));
        // Copied before the acquire, because the call adds to usage_ directly and
        // spend_source_work needs the earlier values.
        const snapshot_budget::OwnerCounters before = usage_;
        OperationOutcome acquired = acquire_snapshot(owner_, request, g_.context, cancel_, usage_);
        spend_source_work(before);
        if (!acquired.ok()) return std::move(acquired).error();
        // No reason means the snapshot is ready now. Otherwise the acquire stopped early, and its
        // cursor is the id of the reservation to drive further.
        if (!acquired->reason) {
            RZ_TRY(borrow_member(std::move(item.path), item.depth, std::move(item.spawned_by), acquired->data));
            return true;
        }
        if (!acquired->cursor) return std::move(acquired).error();
        GraphPendingAcquire pending{*acquired->cursor, std::move(item.path), std::move(item.spawned_by), item.depth};
        return complete_source(std::move(pending));
    }

    // Drives a loading source one preparation step per budget unit; false when the
    // budget ran out first (the acquire stays pending).
    Result<bool> complete_source(GraphPendingAcquire pending) {
        auto canonical = snapshot_budget::resolve_realpath(pending.path);
        // Copied because the next line moves pending into the graph, while the id is needed on
        // each turn of the loop.
        const std::string reservation_id = pending.reservation_id;
        // Stored before the error checks below, so whichever way this function returns early, the
        // graph still names the reservation.
        g_.pending_acquire = std::move(pending);
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        // Checked again on each call, because a resumed step may run under another context than
        // the one that started the load.
        RZ_TRY(read_authority(g_.context, std::string_view(canonical.value())));
        while (count_ < budget_) {
            count_ += 1;
            std::optional<ReservationEntry> entry;
            {
                StateLock state = lock_snapshot_state(owner_);
                // The reservation is rebound on each turn, in a block of its own so that the state
                // lock is released before the preparation step runs.
                entry = RZ_TRY(rebind_waiters(owner_, *state, reservation_id, g_.context));
            }
            // The reservation can disappear between steps, since the graph holds its id and not
            // the entry itself.
            if (!entry) return Error{"graph source reservation expired", ErrorKind::stale_cursor};
            const snapshot_budget::OwnerCounters before = usage_;
            OperationOutcome step = run_preparation_steps(owner_, reservation_id, *entry, std::nullopt, cancel_, usage_);
            spend_source_work(before);
            if (!step.ok()) return std::move(step).error();
            if (!step->reason) {
                RZ_ASSERT(g_.pending_acquire.has_value(), "completed graph source");
                // Taken out of the graph before borrow_member, so a finished load is not driven
                // again by a later step.
                GraphPendingAcquire done = std::move(*g_.pending_acquire);
                g_.pending_acquire.reset();
                RZ_TRY(borrow_member(std::move(done.path), done.depth, std::move(done.spawned_by), step->data));
                return true;
            }
        }
        // The budget is spent and pending_acquire is still set, so run() calls this again at the
        // start of the next step.
        return false;
    }

    // Takes the state lock itself, so it is called without it. A lease that is already gone is not
    // treated as an error.
    Result<support::Unit> give_back_lease(const snapshot_records::DescriptionRecord& description) {
        const std::string_view lease_id = description_lease_id(description);
        StateLock state = lock_snapshot_state(owner_);
        take_lease(*state, lease_id);
        return support::Unit{};
    }

    // Turns an acquired snapshot into a graph member. The cost of its description, texts and list
    // growth is charged first, then the lease is borrowed; if either fails, the lease the acquire
    // made is given back, since nothing in the graph names it yet.
    Result<support::Unit> borrow_member(std::string path, std::uint64_t depth,
                                                std::optional<std::string> spawned_by, const ReplyData& acquired) {
        const auto* got = acquired.get<snapshot_records::AcquiredData>();
        if (got == nullptr) return snapshot_budget::invalid_request_error("acquire returned no source description");
        const snapshot_records::DescriptionRecord* description = &got->description;
        support::ByteEstimate bytes;
        bytes.add(snapshot_records::description_accounted_bytes(*description));
        // The table of seen files is charged for growth only when it has no free slot left for one
        // more.
        if (g_.seen_sources.growth_left() == 0) bytes.add(g_.seen_sources.growth_cost(1));
        bytes.add(path.size()).add(spawned_by ? spawned_by->size() : 0);
        const std::uint64_t member_slots = list_slots_after_push(g_.members.size(), g_.members.capacity());
        bytes.add(saturating_mul(member_slots - g_.members.capacity(), kGraphMemberSlotBytes));
        // A direct query queues no expansion for its members, so its queue does not grow here and
        // the predicted capacity is the current one.
        const std::uint64_t queue_slots =
            direct() ? g_.queue.capacity() : list_slots_after_push(g_.queue.size(), g_.queue.capacity());
        bytes.add(saturating_mul(queue_slots - g_.queue.capacity(), kGraphQueueSlotBytes));
        // A placeholder that both branches below overwrite. It brings a refused charge and a
        // failed borrow to the same clean-up.
        Result<LeasedSnapshot> borrowed = Error{"", ErrorKind::invalid_request};
        if (auto charged = charge(bytes.fits ? bytes.bytes : support::kU64Max); !charged.ok()) {
            borrowed = std::move(charged).error();
        } else {
            const value::Value handle = snapshot_records::encode_handle(description->handle);
            borrowed = borrow_leased_snapshot(owner_, handle, g_.context, g_.limits.deadline_unix_ms);
        }
        if (!borrowed.ok()) {
            RZ_TRY(give_back_lease(*description));
            return std::move(borrowed).error();
        }
        const FileIdentity identity = subagent_identity_of(*borrowed->snapshot);
        // Looked up again by the identity the snapshot itself recorded, because the file behind
        // the path may have changed since take_source checked it.
        const bool fresh = !g_.seen_sources.contains(identity);
        if (fresh) {
            g_.seen_sources.reserve_slot(identity);
            g_.seen_sources.insert(identity, true);
        } else if (!direct()) {
            // A duplicate does not become a member, so nothing would ever deliver its lease; it is
            // given back now.
            return give_back_lease(borrowed->description);
        }
        reserve_for_push(g_.members);
        // The path is copied and not moved because the expansion queued below still needs it.
        g_.members.push_back(GraphMember{path, spawned_by, borrowed->snapshot, depth, borrowed->description, false});
        // Predicate and inputs answers hand no lease to the caller, so these members are read
        // through the snapshot they hold and do not keep a lease.
        if (!records_mode()) {
            const std::string_view lease_id = description_lease_id(g_.members.back().description);
            StateLock state = lock_snapshot_state(owner_);
            RZ_ASSERT(take_lease(*state, lease_id), "validated internal graph lease");
        }
        if (!direct()) {
            reserve_for_push(g_.queue);
            // The depth grows by one per level: the root is 0, the files in its directory are 1,
            // and their own sub-agents are 2.
            g_.queue.push_back(GraphExpandItem{std::move(path), depth + 1});
        }
        // Checks that both lists have the capacity that was charged above. A change in how they
        // grow would otherwise make the accounting drift unnoticed.
        RZ_ASSERT(g_.members.capacity() == member_slots && g_.queue.capacity() == queue_slots,
                  "a graph list landed on the capacity it was charged");
        return support::Unit{};
    }

    // ---- Answers ----

    std::uint64_t member_at(std::uint64_t skip, std::uint64_t count, bool reverse) const {
        const std::uint64_t c = g_.emit_cursor;
        return skip + (reverse ? count - 1 - c : c);
    }

    // Predicate mode: the sub-agents one by one, at most a page's worth per graph step;
    // the first that satisfies the query answers for the graph.
    Result<GraphStepResult> answer_predicate(std::uint64_t count, bool reverse) {
        std::uint64_t evaluated = 0;
        while (g_.emit_cursor < count) {
            RZ_TRY(live());
            // The page's worth is evaluated without a true answer. emit_cursor is kept in the
            // graph, so the next step starts at the following member.
            if (evaluated >= owner_.settings.max_items_per_page) return GraphStepResult{};
            const std::uint64_t index = member_at(1, count, reverse);
            const GraphMember& m = g_.members[index];
            RZ_TRY(read_authority(g_.context, std::string_view(m.snapshot->canonical_path)));
            ProjectionPage page =
                RZ_TRY(project_snapshot(*m.snapshot, read_view_request(projection_, index), member_work(), cancel_, 0));
            spend_projection_work(page.read_bytes, page.events);
            if (!page.complete) return incomplete("graph member projection incomplete");
            // Moved on only after a complete projection, so the cursor counts members that have
            // really been answered.
            g_.emit_cursor += 1;
            if (answers_true(page.data)) return GraphStepResult{true, snapshot_records::scalar_answer(true)};
            evaluated += 1;
        }
        // False is given only here, after each sub-agent was evaluated; the root failed the query
        // earlier, in run().
        return GraphStepResult{true, snapshot_records::scalar_answer(false)};
    }

    // Inputs mode: the member's predicate-inputs records for what its view selects; the
    // first is returned, the rest wait in `pending_records` behind it.
    Result<std::string> member_inputs(std::uint64_t index) {
        const GraphMember& m = g_.members[index];
        RZ_TRY(read_authority(g_.context, std::string_view(m.snapshot->canonical_path)));
        // The member's view selects what the root's does for the root and nothing for the
        // others (read_view_request empties a member's selectors).
        const value::Value* selectors = index == 0 ? stored_.view.selectors : nullptr;
        const value::Value none = value::Value::array({});
        const SnapshotRows rows = snapshot_rows(*m.snapshot);
        snapshot_projection::InputsOutcome out = snapshot_projection::view_predicate_inputs(
            rows.chunks, m.snapshot->activity, selectors ? *selectors : none, member_work(), cancel_);
        // Spent before the outcome is tested, so reads made by a failed projection still count.
        spend_projection_work(out.bytes_read, out.events_read);
        if (!out.records) return std::move(out.records).error();
        std::vector<std::string> records = std::move(out.records).value();
        // The member is done as soon as its records exist. The ones that do not fit wait in
        // pending_records, so the projection is not run again for them.
        g_.emit_cursor += 1;
        RZ_ASSERT(!records.empty(), "predicate member record");
        // Room for the records after the first: a member with 4 records adds 3 waiting ones. The
        // first goes straight to answer() and is not charged as waiting.
        const std::uint64_t slots =
            support::list_slots_after_reserve(g_.pending_records.size(), g_.pending_record_slots, records.size() - 1);
        std::uint64_t bytes = saturating_mul(slots - g_.pending_record_slots, kGraphPendingRecordSlotBytes);
        for (std::size_t i = 1; i < records.size(); ++i) bytes = saturating_add(bytes, records[i].size());
        RZ_TRY(charge(bytes));
        g_.pending_record_slots = slots;
        for (std::size_t i = 1; i < records.size(); ++i)
            g_.pending_records.push_back(GraphPendingRecord{index, std::move(records[i])});
        return std::move(records.front());
    }

    // The sidechain record for one member, as encoded text. The lease is checked just before its
    // description is written, so the reply does not offer a lease that has already ended.
    Result<std::string> member_record(std::uint64_t index) {
        GraphMember& m = g_.members[index];
        {
            const value::Value handle = snapshot_records::encode_handle(m.description.handle);
            RZ_TRY(validate_lease_locked(owner_, handle, g_.context));
        }
        RZ_TRY(read_authority(g_.context, std::string_view(m.snapshot->canonical_path)));
        snapshot_records::SidechainRecord record;
        // The record is text, so path bytes that are not UTF-8 are replaced here; the member keeps
        // the exact bytes.
        record.path = support::utf8_lossy(m.path);
        record.session_id = m.snapshot->session_id.value_or(std::string());
        record.provider = m.snapshot->provider == SourceProvider::codex ? "codex" : "torvane";
        record.depth = m.depth;
        record.spawned_by = m.spawned_by;
        record.description = snapshot_records::encode_description(m.description);
        return snapshot_records::write_sidechain_record(record);
    }

    // Builds one page from the members, starting where the last page stopped. The page ends at the
    // item limit or the byte bound, and the records left over are answered by the next step.
    Result<GraphStepResult> answer() {
        // The root is answered here only for its inputs: its predicate ran before
        // discovery, and it is no sidechain of itself.
        const std::uint64_t skip = mode_ == GraphMode::inputs ? 0 : 1;
        const std::uint64_t count = g_.members.size() - skip;
        const bool reverse = stored_.question.reverse();
        if (mode_ == GraphMode::predicate) return answer_predicate(count, reverse);
        // The smaller of the owner's page size and the items the query has left: 100 and 30 give a
        // page of at most 30.
        const std::uint64_t page_limit = std::min(owner_.settings.max_items_per_page, g_.limits.max_items);
        const std::uint64_t bound = std::min(g_.limits.max_output_bytes, kPageBound);
        std::uint64_t used = kPageEnvelopeBytes;
        std::vector<std::string> page;
        // Both conditions are needed: in inputs mode the last member may be done while some of its
        // records are still waiting.
        while (g_.emit_cursor < count || !g_.pending_records.empty()) {
            RZ_TRY(live());
            if (page.size() >= page_limit) break;
            GraphPendingRecord next;
            bool fresh = false;
            // Waiting records go out before a new member is read, which keeps the records in
            // member order.
            if (!g_.pending_records.empty()) {
                next = std::move(g_.pending_records.front());
                g_.pending_records.pop_front();
            } else {
                next.member_index = member_at(skip, count, reverse);
                if (mode_ == GraphMode::inputs) {
                    next.text = RZ_TRY(member_inputs(next.member_index));
                } else {
                    next.text = RZ_TRY(member_record(next.member_index));
                    // Advanced here for sidechain records; member_inputs advances the cursor
                    // itself, so doing it for both would skip members.
                    g_.emit_cursor += 1;
                }
                fresh = true;
            }
            RZ_ASSERT(next.member_index < g_.members.size(), "an emitted index inside members");
            // Measured as an encoded string, since escaping can make it longer than the text. A
            // record larger than a full page fails here.
            const std::uint64_t size = RZ_TRY(snapshot_records::check_encoded_reply_bound(value::Value::string(next.text), kPageBound));
            // With a bound of 1000, 900 used and a record of 150, the sum is 1050, so the record
            // waits for the next page.
            if (saturating_add(used, size) > bound) {
                const bool empty_page = page.empty();
                // A fresh record has not been charged as waiting, so its slot and text are charged
                // now. One that came from pending_records was charged when it was put there.
                if (fresh) {
                    const std::uint64_t slots =
                        support::list_slots_after_reserve(g_.pending_records.size(), g_.pending_record_slots, 1);
                    RZ_TRY(charge(saturating_add(
                        saturating_mul(slots - g_.pending_record_slots, kGraphPendingRecordSlotBytes),
                        next.text.size())));
                    g_.pending_record_slots = slots;
                }
                // Put back at the front, so it is the first record of the next page and the order
                // holds.
                g_.pending_records.push_front(std::move(next));
                if (!empty_page) break;
                // With an empty page the record had the whole remaining bound to itself. Later
                // steps have no larger one, so a cursor would make no progress and the query
                // fails.
                return Error{"graph record exceeds remaining output budget", ErrorKind::output_limit};
            }
            if (records_mode()) {
                const std::uint64_t slots =
                    list_slots_after_push(g_.emitted_members.size(), g_.emitted_members.capacity());
                // Charged before the member is marked, so a refused charge leaves emitted and
                // emitted_members in agreement; close_graph_cursor relies on that list to clear
                // the marks.
                RZ_TRY(charge(saturating_mul(slots - g_.emitted_members.capacity(), kGraphEmittedSlotBytes)));
                reserve_for_push(g_.emitted_members);
                g_.members[next.member_index].emitted = true;
                g_.emitted_members.push_back(next.member_index);
            }
            page.push_back(std::move(next.text));
            // One more byte is counted for each record: after a first record of 200 bytes, used is
            // 128 + 200 + 1 = 329.
            used = saturating_add(used, saturating_add(size, 1));
        }
        const std::uint64_t n = page.size();
        const std::uint64_t items_before = g_.limits.max_items;
        g_.limits.max_items = saturating_sub(g_.limits.max_items, n);
        const bool complete = g_.emit_cursor >= count && g_.pending_records.empty();
        // If the page used the last of the item budget and records remain, the next page could
        // hold none, so the query fails now. With 50 items left, a page of 50 that ends the graph
        // still succeeds.
        if (!complete && items_before <= n) return incomplete("graph item budget exhausted");
        const std::string_view schema =
            mode_ == GraphMode::inputs ? snapshot_records::kPredicateInputsSchema : snapshot_records::kSidechainSchema;
        return GraphStepResult{complete, snapshot_records::RecordsData{schema, snapshot_records::record_text_values(std::move(page))}};
    }

    SnapshotOwner& owner_;
    // The caller's graph, changed in place. Progress is written here as it is made, because the
    // GraphStep object itself ends with the step.
    GraphCursorState& g_;
    // The stored request read by its table (the question and the root's view), which the
    // step never replaces.
    const SubagentQueryRequest stored_;
    // The stored request as the members' projections read it.
    const snapshot_projection::ProjectionRequest projection_;
    AdmittedBytes& reservation_;
    const status::CancellationToken& cancel_;
    snapshot_budget::OwnerCounters& usage_;
    // Initialised from stored_, which must therefore stay declared before it.
    const GraphMode mode_;
    const std::uint64_t budget_;
    // Starts at zero for each step, unlike the limits in g_, which run down over the whole query.
    std::uint64_t count_ = 0;
};

}  // namespace

Result<GraphStepResult> acquire_sidechain_graph(SnapshotOwner& owner, GraphCursorState& graph,
                                                        AdmittedBytes& reservation,
                                                        const status::CancellationToken& cancel,
                                                        snapshot_budget::OwnerCounters& usage) {
    GraphStep step(owner, graph, reservation, cancel, usage);
    return step.run();
}

// Runs one step and either returns the final result or stores the graph under the token for the
// next one. The step runs without the state lock; after it the lock is taken once and held to the
// end, so the root check, the capacity check and the insert see one state.
OperationOutcome open_graph_cursor(SnapshotOwner& owner, std::string token, GraphCursorState graph,
                                   AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                   snapshot_budget::OwnerCounters& usage) {
    // Takes the lock itself, so it can be used only before the lock is taken below; after that
    // point refuse does the same work under the lock already held.
    const auto fail = [&](Error error) -> OperationOutcome {
        StateLock state = lock_snapshot_state(owner);
        close_graph_cursor(*state, graph);
        return error;
    };
    Result<GraphStepResult> stepped = acquire_sidechain_graph(owner, graph, reservation, cancel, usage);
    if (!stepped.ok()) return fail(std::move(stepped).error());
    GraphStepResult result = std::move(stepped).value();
    Result<std::uint64_t> size =
        snapshot_records::check_encoded_reply_bound(result.data.encode(), std::min(graph.limits.max_output_bytes, kPageBound));
    if (!size.ok()) return fail(std::move(size).error());
    // The output budget runs down from page to page: 10000 left and a reply of 3000 leave 7000 for
    // the rest of the query.
    graph.limits.max_output_bytes = saturating_sub(graph.limits.max_output_bytes, size.value());
    // An idle cursor expires after the owner's longest lease time, or at the query's deadline if
    // that is sooner. Each stored step starts this time again.
    graph.expires_unix_ms =
        std::min(graph.limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));

    StateLock state = lock_snapshot_state(owner);
    // The root lease was checked when the step began, but it may have been released or have
    // expired while the step ran without the lock.
    if (auto valid = validate_lease(owner, *state, graph.root_handle, graph.context); !valid.ok()) {
        close_graph_cursor(*state, graph);
        return std::move(valid).error();
    }
    // The members of the delivered page keep their leases: they pass to the caller.
    graph.emitted_members.clear();
    // A finished graph needs no cursor: what it still holds is released, and the reply carries
    // neither token nor reason.
    if (result.complete) {
        release_graph_holdings(*state, graph);
        return OperationResult{std::move(result.data), std::nullopt, std::nullopt};
    }
    const auto refuse = [&](Error error) -> OperationOutcome {
        close_graph_cursor(*state, graph);
        return error;
    };
    auto bound = lease_cap_for_context(owner, graph.context);
    if (!bound.ok()) return refuse(std::move(bound).error());
    if (state->graph_cursors.size() >= bound.value())
        return refuse(Error{"graph cursor admission exhausted", ErrorKind::lease_limit});
    GraphCursor cursor;
    cursor.claimant = graph.claimant;
    cursor.expires_unix_ms = graph.expires_unix_ms;
    cursor.deadline_unix_ms = graph.limits.deadline_unix_ms;
    // Measured before the graph is moved into the shared work below, since a moved-from graph
    // would measure as almost empty.
    cursor.accounted_bytes = measure_graph_cursor_bytes(graph);
    const std::uint64_t pledge = saturating_add(token.size(), ledger::kContinuationPledgeBytes);
    std::uint64_t need = saturating_add(state->graph_cursors.new_key_bytes(token), cursor.accounted_bytes);
    need = saturating_add(need, saturating_add(pledge, state->graph_cursors.insert_cost(token)));
    // The step's reservation is used to pay for the stored cursor, so the bytes charged while
    // working carry over to it. Nothing has been put in the table yet when this is refused.
    if (auto paid = pay_from_guard(owner, *state, reservation, graph.context, need); !paid.ok())
        return refuse(std::move(paid).error());
    cursor.work = std::make_shared<GraphCursorState>(std::move(graph));
    // The slot is reserved before the insert, as its cost was part of the payment above.
    state->graph_cursors.reserve_slot(token);
    // A token stored before may still have its old pledge; it is cleared first, and the new one is
    // set after the insert.
    if (state->graph_cursors.contains(token)) state->graph_cursors.clear_pledge(token);
    // A graph already stored under this token would lose its last reference here, so what it holds
    // is released explicitly.
    if (std::optional<GraphCursor> replaced = state->graph_cursors.insert(token, std::move(cursor)))
        release_graph_holdings(*state, std::move(*replaced));
    state->graph_cursors.pledge(token, pledge);
    return OperationResult{std::move(result.data), std::move(token), std::string(kGraphWorkIncomplete)};
}

// ---- The query ----

OperationOutcome query_subagent_graph(SnapshotOwner& owner, const SubagentQueryRequest& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const SubagentQueryRequest& asked = request;
    const snapshot_budget::Limits limits = RZ_TRY(asked.checked(&SubagentQueryMembers::limits));
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    const ViewMembers& view = asked.view;
    RZ_TRY(codec::reached(kSubagentView, view, &ViewMembers::view));
    const value::Value& handle_document = *RZ_TRY(codec::checked(kSubagentView, view, &ViewMembers::handle));
    const LeaseHandle handle(handle_document);
    BorrowedLease root = RZ_TRY(borrow_lease(owner, handle, context, limits.deadline_unix_ms));
    const value::Value* view_classifier = view.classifier;
    // A view without a classifier is compared as null, so a missing one is judged by the same rule
    // as one that was given.
    if (!RZ_TRY(same_classifier_identity(view_classifier ? *view_classifier : value::Value::null(), root.classifier)))
        return snapshot_budget::invalid_request_error("view classifier differs from root generation");
    const SubagentQuestion& query = asked.question;
    const std::string_view kind = RZ_TRY(codec::checked(kSubagentQuestion, query, &SubagentQuestion::kind));
    const bool direct = kind == "direct_sidechains";
    bool include_root = true;
    if (direct) {
        const value::Value* ids = RZ_TRY(codec::checked(kSubagentQuestion, query, &SubagentQuestion::dispatch_ids));
        const std::vector<value::Value> values(ids->as_array().begin(), ids->as_array().end());
        // The same constant bounds the number of ids here and the length of each id inside the
        // helper: 257 ids are refused even if each is short.
        if (values.size() > kDispatchIdLimit || dispatch_ids_out_of_bound(values))
            return snapshot_budget::invalid_request_error("direct sidechain dispatch ids exceed their bound");
        if (RZ_TRY(codec::checked(kSubagentQuestion, query, &SubagentQuestion::order)) != "forward")
            return snapshot_budget::invalid_request_error("direct sidechains require forward order");
        // With no ids there is nothing to look for, so the root's directory is not queued and
        // discovery ends on its first pass.
        include_root = !values.empty();
    }
    const value::Value* attachments = view.attachments;
    if (attachments == nullptr || !attachments->is_array()) return snapshot_budget::invalid_request_error("missing attachments");
    std::vector<std::string> attached;
    // Attachments are extra sources for the walking kinds. A direct query ignores them, though the
    // array must still be present; entries that are not strings are skipped.
    if (!direct) {
        for (const value::Value& a : attachments->as_array())
            if (a.is_string()) attached.emplace_back(a.as_string());
    }
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
    const Snapshot& snapshot = *root.snapshot;

    const std::uint64_t pending_items = attached.size() + (include_root ? 1 : 0);
    // Adds up the starting graph before it is built, so a refusal comes before the copies are
    // made.
    support::ByteEstimate bytes;
    bytes.add(kGraphStateRecordBytes).add(root.description_bytes);
    bytes.add(value::estimate_value_bytes(*request.document)).add(value::estimate_value_bytes(handle_document));
    bytes.add(value::estimate_value_bytes(context.document())).add(claimant.size());
    for (const std::string& a : attached) bytes.add(a.size());
    bytes.add(saturating_mul(pending_items, kGraphQueueSlotBytes));
    // Counted twice when the root is expanded, because the path is stored in the root's member and
    // again in its queue item.
    bytes.add(snapshot.canonical_path.size()).add(include_root ? snapshot.canonical_path.size() : 0);
    AdmittedBytes reservation =
        RZ_TRY(admit_accounted_bytes(owner, context, bytes.fits ? bytes.bytes : support::kU64Max));

    GraphCursorState graph;
    graph.claimant = std::string(claimant);
    snapshot_records::DescriptionRecord description =
        describe_snapshot(owner, snapshot, root.classifier, lease_id, root.expires_unix_ms);
    graph.members.reserve(1);
    graph.members.push_back(GraphMember{snapshot.canonical_path, std::nullopt, root.snapshot, 0, std::move(description), false});
    graph.queue.reserve(pending_items);
    // Pushed in reverse with the root's expansion last. For attachments a and b the queue is b, a,
    // root, so the root's own tree is walked first, then a and its tree, then b.
    for (auto it = attached.rbegin(); it != attached.rend(); ++it) graph.queue.push_back(GraphSourceItem{*it, std::nullopt, 1});
    if (include_root) graph.queue.push_back(GraphExpandItem{snapshot.canonical_path, 1});
    graph.seen_sources.reserve_slots(3);
    // The root counts as seen from the start, so an attachment or a link that leads back to its
    // file is not added a second time, except in direct mode, which does not skip repeats.
    graph.seen_sources.insert(subagent_identity_of(snapshot), true);
    graph.context = context.document();
    graph.request = *request.document;
    graph.root_handle = handle_document;
    graph.limits = limits;
    graph.expires_unix_ms =
        std::min(limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
    RZ_ASSERT(graph.seen_sources.tier() == 3 && graph.queue.capacity() == pending_items,
              "graph lists landed on their predicted capacities");
    std::string token = mint_owner_token(owner, "graph");
    auto done = open_graph_cursor(owner, std::move(token), std::move(graph), reservation, cancel, usage);
    // By now a stored cursor has been paid for out of the reservation; this gives back what is
    // left.
    reservation.release();
    return done;
}

// ---- Resume ----

std::optional<bool> graph_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                 std::string_view registry_generation, std::string_view admission) {
    // None when the token is not in this table, so the caller can ask the next kind. A cursor that
    // is found is compared through the context stored in its graph.
    const GraphCursor* cursor = state.graph_cursors.find(token);
    if (cursor == nullptr) return std::nullopt;
    return binding_differs(cursor->work->context, registry_generation, admission);
}


// Continues a stored graph. The entry is taken out of the table first, so from then on this call
// must either store it again, finish it or close it.
std::optional<OperationOutcome> resume_graph_cursor(SnapshotOwner& owner, std::string_view token,
                                                    const snapshot_budget::CallContext& context,
                                                    const status::CancellationToken& cancel,
                                                    snapshot_budget::OwnerCounters& usage) {
    auto held = hold_stored_continuation(owner, &SnapshotState::graph_cursors, token, context,
                                         "graph cursor claimant differs");
    if (!held.ok()) return OperationOutcome(std::move(held).error());
    // No graph is stored under the token, which is not an error here: the caller goes on to the
    // next table.
    if (!*held) return std::nullopt;
    std::shared_ptr<GraphCursorState>& work = (*held)->record;
    // The new context is charged in full on top of the bytes the graph was stored with, because
    // both exist until the assignment below.
    if (auto charged = charge_reservation_bytes(owner, (*held)->bytes, context,
                                                value::estimate_value_bytes(context.document()));
        !charged.ok()) {
        // The graph is already out of its table, so it is closed here; otherwise its leases and
        // reservation would stay held with nothing naming them.
        StateLock state = lock_snapshot_state(owner);
        close_graph_cursor(*state, *work);
        return OperationOutcome(std::move(charged).error());
    }
    // Replaced before the step runs, so its authority checks, lease checks and charges are made
    // for the resuming request.
    work->context = context.document();
    // The same token is used again, so an unfinished graph is stored under the cursor the caller
    // already has.
    OperationOutcome opened = open_graph_cursor(owner, std::string(token), std::move(*work), (*held)->bytes, cancel, usage);
    (*held)->bytes.release();
    return opened;
}

}  // namespace rz::core::snapshot_service
