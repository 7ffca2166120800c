// Background warming: "warm_registered" builds (or finds) the membership of a set of
// registered sessions and prepares its members' facts a bounded slice at a time;
// "warm_root" prepares one root transcript and its facts, a bounded step per call.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/disk_cache.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/snapshot/prepared/graph_sources.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/ops/locate.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/prepared_charges.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/service/ops/prepared_sources.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/tail.hpp"
#include "core/snapshot/service/ops/warm_ops.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_sub;
using value::Value;

namespace {

// 1,800,000 ms is 30 minutes, counted from the moment the membership is built; a later call that
// finds it does not move the end.
constexpr std::uint64_t kMembershipLifeMs = 1'800'000;
// Upper bound of one locate page. With 3,000 ids and a larger `max_items`, the pages take 1,024,
// 1,024 and 952 ids.
constexpr std::uint64_t kLocatePage = 1'024;
constexpr std::uint64_t kWarmMaxRoots = 64;
// Counts the members finished in a call, including those whose facts were already in memory.
constexpr std::uint64_t kWarmMembersPerCall = 256;
// Counts just the finished members that were not memory hits, so a call stops much sooner when
// facts have to be loaded or built.
constexpr std::uint64_t kWarmWorkedPerCall = 8;
// The count starts again with each member, so it bounds how often one member's pending preparation
// is continued before the call gives up on it.
constexpr int kContinuationsPerCall = 16;


// A registered source: canonical, inside the authority, a regular file.
Result<PreparedMember> registered_source(const snapshot_budget::CallContext& context, std::string_view path,
                                              std::string_view not_a_file) {
    // The path is resolved first, so that the authority check, the file type and the recorded
    // identity all concern the file a link leads to. The identity is taken with start offset 0,
    // the whole file.
    const snapshot_prepared::ResolvedSource resolved = RZ_TRY(snapshot_prepared::resolve_source_status(path));
    RZ_TRY(read_authority(context, resolved.path));
    if (!S_ISREG(resolved.status.st_mode)) return snapshot_budget::invalid_request_error(not_a_file);
    return PreparedMember{resolved.path, snapshot_prepared::source_identity_of(resolved.status, 0)};
}

// Compares device and inode, not paths, so two names of one file count as one member. The size and
// time are left out on purpose: a file that grew between two looks is still the same file.
bool listed(const std::vector<PreparedMember>& sources, const SourceIdentity& identity) {
    return std::any_of(sources.begin(), sources.end(), [&](const PreparedMember& s) {
        return s.identity.device == identity.device && s.identity.inode == identity.inode;
    });
}

// The next page of a location, resumed as the dispatcher runs a "resume": after the
// context's authority check, and with no cancellation check before it.
OperationOutcome resume_location_page(SnapshotOwner& owner, const std::string& cursor,
                                      const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                      snapshot_budget::OwnerCounters& counters) {
    RZ_TRY(read_authority(context));
    return resume_continuation(owner, ResumeRequest("warm-registered-locate-resume", cursor), context, cancel,
                               counters);
}

// The located path of every thread id the locate pages found.
Result<std::map<std::string, std::string>> locate_thread_ids(SnapshotOwner& owner, const Value& thread_ids,
                                                                     const Value& roots,
                                                                     const snapshot_budget::CallContext& context,
                                                                     snapshot_budget::Limits& limits,
                                                                     const status::CancellationToken& cancel,
                                                                     snapshot_budget::OwnerCounters& counters) {
    // Keyed by session id. A missing session leaves no entry, and the caller recognises an
    // incomplete result by comparing the map's size with the number of ids.
    std::map<std::string, std::string> located;
    // The location cursor a page left outstanding leaves its table with a failed page (the
    // normal path ends with none); a failure there is dropped, never raised.
    struct OutstandingCursor {
        SnapshotOwner& owner;
        std::optional<std::string> token;
        // The destructor takes the state lock itself, which this function does not hold at any of
        // its returns. Exceptions are swallowed because one leaving a destructor would end the
        // process.
        ~OutstandingCursor() {
            if (!token) return;
            try {
                StateLock state = lock_snapshot_state(owner);
                state->located.release(*token);
            } catch (...) {
            }
        }
    } outstanding{owner, std::nullopt};
    const auto ids = thread_ids.as_array();
    std::size_t next = 0;
    while (next < ids.size()) {
        // The page is the smallest of the item limit, the ids left and the page bound. Ids are
        // left whenever the loop runs, so 0 can only come from `max_items`, and such a page would
        // never advance `next`; it is refused instead.
        const std::uint64_t page =
            std::min<std::uint64_t>({limits.max_items, ids.size() - next, kLocatePage});
        if (page == 0) return status::error(ErrorKind::incomplete, "registered location incomplete");
        std::vector<Value> page_ids(ids.begin() + next, ids.begin() + next + page);
        next += page;
        // Each page gets a copy of the limits with one source allowed per id. The discovery
        // allowance in the copy is what earlier pages left over.
        snapshot_budget::Limits locate_limits = limits;
        locate_limits.max_sources = page;
        const LocateRequest request("warm-registered-locate", Value::array(std::move(page_ids)), roots, locate_limits);
        const std::uint64_t examined_before = counters.discovery_entries_examined;
        OperationOutcome reply = locate_sessions(owner, request, context, cancel, counters);
        while (true) {
            if (!reply) return std::move(reply).error();
            // Follows the newest reply: a cursor is remembered while its continuation runs, so a
            // failed resume releases it, and the last page overwrites it with nothing.
            outstanding.token = reply->cursor;
            const LocatedData* rows = reply->data.get<LocatedData>();
            if (rows == nullptr) return snapshot_budget::invalid_request_error("invalid registered location result");
            for (const LocationRecord& row : rows->sessions) {
                // A missing session is not an error here. It just stays out of the map, while a
                // row marked incomplete ends the whole location, since its path can't be told from
                // one that does not exist.
                if (row.status == "missing") continue;
                if (row.status == "incomplete") return status::error(ErrorKind::incomplete, "registered location incomplete");
                if (row.status != "ok" || !row.path)
                    return snapshot_budget::invalid_request_error("invalid registered location status");
                located[row.session_id] = *row.path;
            }
            // No cursor means nothing is left to resume. If the reply still gives a reason, the
            // location stopped short, and taking its rows as the full answer would lose sessions.
            if (!reply->cursor) {
                if (reply->reason) return status::error(ErrorKind::incomplete, "registered location incomplete");
                break;
            }
            const std::string cursor = *reply->cursor;
            reply = resume_location_page(owner, cursor, context, cancel, counters);
        }
        // Takes what this page and its continuations examined off the caller's allowance, stopping
        // at 0. With 1,000 entries allowed and the counter going from 40 to 340, 700 remain for
        // the next page and later for the sidechain scan.
        limits.max_discovery_entries = saturating_sub(
            limits.max_discovery_entries, saturating_sub(counters.discovery_entries_examined, examined_before));
    }
    return located;
}

// What the membership will hold is charged to the request's admission, which pays its
// retention first.
Result<support::Unit> charge(SnapshotOwner& owner, AdmittedBytes& admitted, const snapshot_budget::CallContext& context,
                                     std::uint64_t n) {
    return charge_reservation_bytes(owner, admitted, context, n);
}

}  // namespace

// Builds the membership in order: thread ids are located, located and direct paths become the
// first sources, and each source's sidechain directory adds further ones. It stores nothing in the
// owner's table; that is the caller's part. `limits` is reduced in place by the discovery done
// here, and `admitted` grows with each charge, so both reflect the work even when an error is
// returned.
Result<WarmMembership> prepare_registered_sessions(SnapshotOwner& owner, std::uint64_t key_bytes,
                                                           const MembershipMembers& request,
                                                           const snapshot_budget::CallContext& context,
                                                           const status::CancellationToken& cancel,
                                                           snapshot_budget::OwnerCounters& counters, snapshot_budget::Limits& limits,
                                                           AdmittedBytes& admitted) {
    const Value* thread_ids = RZ_TRY(request.checked(&MembershipParts::thread_ids));
    const Value* roots = RZ_TRY(request.checked(&MembershipParts::roots));
    const Value* direct = RZ_TRY(request.checked(&MembershipParts::direct_paths));
    WarmMembership membership;
    // The digest and the fixed part of the record are charged before any location or directory is
    // read, so an owner without room refuses before that work is done.
    RZ_TRY(charge(owner, admitted, context, saturating_add(key_bytes, ledger::kWarmMembershipFixedBytes)));
    const std::optional<unsigned __int128> since = RZ_TRY(request.checked(&MembershipParts::active_since_ns));

    std::map<std::string, std::string> located;
    // Without thread ids the roots are not searched. The map stays empty, which still counts as
    // complete below because 0 equals 0.
    if (!thread_ids->as_array().empty())
        located = RZ_TRY(locate_thread_ids(owner, *thread_ids, *roots, context, limits, cancel, counters));

    // Thread ids come first, in the order of the request and not in the map's sorted order,
    // followed by the direct paths. The order matters because callers resume warming by an index
    // into the resulting members.
    std::vector<std::string> candidates;
    for (const Value& id : thread_ids->as_array())
        if (id.is_string())
            if (auto it = located.find(std::string(id.as_string())); it != located.end()) candidates.push_back(it->second);
    for (const Value& path : direct->as_array())
        if (path.is_string()) candidates.emplace_back(path.as_string());

    // Each list grows by the list rule, and its growth and the item's path are charged
    // before the push, so the charge and the allocation stay equal.
    std::vector<PreparedMember> sources;
    std::vector<SidechainDirectory> directories;
    // The capacity already paid for in each list. It starts at 0 like the capacity of the empty
    // vectors, and the two stay equal as long as the lists grow through `append` alone.
    std::uint64_t source_slots = 0;
    std::uint64_t directory_slots = 0;
    auto append = [&]<class Item>(std::vector<Item>& list, std::uint64_t& list_slots, std::uint64_t slot_bytes,
                                  std::uint64_t path_bytes, Item item) -> Result<support::Unit> {
        const std::uint64_t slots = support::list_slots_after_push(list.size(), list_slots);
        // Only the added capacity is charged: if a push takes the list from 4 slots to 8, four
        // slots are paid for, and a push that fits into the present capacity pays for the path
        // alone.
        const std::uint64_t growth = support::saturating_mul(slots - list_slots, slot_bytes);
        RZ_TRY(charge(owner, admitted, context, saturating_add(path_bytes, growth)));
        list.reserve(slots);
        list.push_back(std::move(item));
        list_slots = slots;
        // Relies on `reserve` giving exactly the capacity asked for. Were it to round up, the list
        // would occupy more than was charged, so the mismatch is caught here.
        RZ_ASSERT(list.capacity() == slots, "registered membership lists landed off their predicted capacities");
        return support::Unit{};
    };
    auto append_source = [&](PreparedMember source) {
        // Measured in a statement of its own because the source is moved in the call below. The
        // order in which arguments are evaluated is unspecified, so measuring it there could read
        // a path already moved from.
        const std::uint64_t path_bytes = support::text_bytes(source.path);
        return append(sources, source_slots, ledger::kSourceSliceElementBytes, path_bytes, std::move(source));
    };
    auto append_directory = [&](SidechainDirectory directory) {
        const std::uint64_t path_bytes = support::text_bytes(directory.path);
        return append(directories, directory_slots, ledger::kEdgeSliceElementBytes, path_bytes, std::move(directory));
    };
    for (const std::string& candidate : candidates) {
        RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
        PreparedMember source = RZ_TRY(registered_source(context, candidate, "registered source must be a file"));
        // Checked before anything is charged, so a file reached both by thread id and by direct
        // path is paid for once and keeps its first position.
        if (listed(sources, source.identity)) continue;
        RZ_TRY(append_source(std::move(source)));
    }
    // Runs by index and reads the size anew each time, because the body appends to `sources`: an
    // iterator could dangle after a reallocation. Sidechains found here thus have their own
    // directories searched in turn, and the walk ends because a file already listed is not added
    // again.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
        Result<std::string> joined = snapshot_prepared::sidechain_directory_of(sources[i].path);
        if (!joined) {
            if (joined.error().has_code(snapshot_prepared::kSourceHasNoParent))
                return snapshot_prepared::registered_source_has_no_parent();
            return snapshot_prepared::registered_source_has_no_stem();
        }
        support::Result<std::string, support::OsError> real = snapshot_budget::resolve_realpath(*joined);
        if (!real) {
            // A plain "no such entry" means the source has no sidechains. Another error number, or
            // an error carrying a reason of its own, is returned as a failure.
            if (real.error().code != ENOENT || !real.error().reason.empty()) return snapshot_budget::os_error_value(real.error());
            // The absent directory is recorded without an identity, so that `membership_current`
            // can notice if it comes into being later.
            RZ_TRY(append_directory({*joined, std::nullopt}));
            continue;
        }
        RZ_TRY(read_authority(context, *real));
        struct stat status {};
        if (::stat(real->c_str(), &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
        // The identity comes from the status read before the listing. An entry added while the
        // directory is being read changes the directory's modification time, so a later check can
        // see that the listing is out of date.
        RZ_TRY(append_directory({*real, snapshot_prepared::source_identity_of(status, 0)}));
        // Entries are read one at a time under the discovery budget, never listed whole.
        discovery::DirListing listing = RZ_TRY(open_checked_directory(*real, status));
        std::vector<std::string> kept;
        for (;;) {
            int read_error = 0;
            const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(listing, read_error);
            // A failed read must not pass for the end: the membership would be short.
            if (!entry && read_error != 0) return snapshot_budget::os_error_value({read_error, {}});
            if (!entry) break;
            RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
            // Tested after an entry has been read, so a directory that yields no entries passes
            // even with nothing left. Entries that are not sidechain candidates use up the
            // allowance as well.
            if (limits.max_discovery_entries == 0)
                return status::error(ErrorKind::incomplete, "registered sidechain discovery budget exhausted");
            --limits.max_discovery_entries;
            counters.discovery_entries_examined = saturating_add(counters.discovery_entries_examined, 1);
            if (snapshot_prepared::is_sidechain_candidate(entry->name)) kept.push_back(*real + "/" + std::string(entry->name));
        }
        // Directory order is unspecified. Sorting gives the same members in the same positions
        // when the membership is rebuilt from unchanged files, which resuming by index needs.
        std::sort(kept.begin(), kept.end());
        for (const std::string& path : kept) {
            RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
            // The entry may be a link, so it goes through the same resolution and authority check
            // as a registered path. A candidate that fails them fails the whole build instead of
            // being left out.
            PreparedMember source = RZ_TRY(registered_source(context, path, "registered sidechain must be a file"));
            if (listed(sources, source.identity)) continue;
            RZ_TRY(append_source(std::move(source)));
        }
    }
    // The source bound applies to active members, while inactive ones stay in the membership. Of
    // 10 sources with 7 modified before `active_since_ns`, 3 count; one modified exactly at that
    // time is active. The cast makes both sides of the comparison signed.
    const std::uint64_t active = static_cast<std::uint64_t>(std::count_if(sources.begin(), sources.end(), [&](const PreparedMember& s) {
        return !since || s.identity.mtime_ns >= static_cast<__int128>(*since);
    }));
    if (active > limits.max_sources) return status::error(ErrorKind::incomplete, "registered source bound exhausted");
    // Computed while `sources` still holds the members, since the list is moved into shared
    // storage further down.
    membership.revision = snapshot_prepared::graph_revision(sources);
    membership.bytes = support::text_bytes(membership.revision);
    // The two shared lists: their items and their blocks' headers.
    support::ByteEstimate shared;
    // A sum that overflows is charged as the largest 64-bit number, so the admission sees a
    // request that is too large and not a small wrapped one.
    shared.add(membership.bytes).add(2 * support::kSharedSliceHeaderBytes);
    shared.add_product(sources.size(), ledger::kSourceSliceElementBytes);
    shared.add_product(directories.size(), ledger::kEdgeSliceElementBytes);
    RZ_TRY(charge(owner, admitted, context, shared.fits ? shared.bytes : support::kU64Max));
    // Both lists are shared and constant, so copying a membership copies pointers. That lets a
    // caller take it out under the state lock and go on reading it after the lock, or the table's
    // entry, is gone.
    membership.members = std::make_shared<const std::vector<PreparedMember>>(std::move(sources));
    membership.directories = std::make_shared<const std::vector<SidechainDirectory>>(std::move(directories));
    membership.expires = saturating_add(now_unix_ms(), kMembershipLifeMs);
    // One id that was not found is enough: 3 ids with 1 missing leave 2 entries in the map, and
    // the membership is marked incomplete.
    membership.complete = located.size() == thread_ids->as_array().size();
    return membership;
}

namespace {

// Whether the membership's members and sidechain directories are all unchanged.
Result<bool> membership_current(const WarmMembership& membership, const snapshot_budget::CallContext& context,
                                        const status::CancellationToken& cancel, std::uint64_t deadline) {
    for (const PreparedMember& member : *membership.members) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        Result<snapshot_prepared::ResolvedSource> resolved = snapshot_prepared::resolve_source_status(member.path);
        if (!resolved) {
            // A vanished member means the membership is out of date, which the caller can act on
            // by dropping it. Other failures, including a refused authority check, are returned as
            // errors and say nothing about whether it is current.
            if (resolved.error().kind == ErrorKind::missing) return false;
            return std::move(resolved).error();
        }
        RZ_TRY(read_authority(context, resolved->path));
        // The path is compared as well as the identity, because a recorded path may by now resolve
        // to a different name.
        if (resolved->path != member.path ||
            !(snapshot_prepared::source_identity_of(resolved->status, 0) == member.identity))
            return false;
    }
    for (const SidechainDirectory& directory : *membership.directories) {
        RZ_TRY(status::check_request_live(cancel, deadline));
        struct stat status {};
        if (::stat(directory.path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                // A directory that had an identity and is gone is a change; one that was absent
                // when recorded and still is has not changed.
                if (directory.identity) return false;
                continue;
            }
            return snapshot_budget::os_error_value(support::OsError{errno, {}});
        }
        // A directory without a recorded identity exists now, so it may hold sidechains the
        // membership lacks. Otherwise the identities are compared, which catches added or removed
        // entries through the modification time.
        if (!directory.identity ||
            !(snapshot_prepared::source_identity_of(status, 0) == *directory.identity))
            return false;
    }
    return true;
}

void drop_membership(SnapshotOwner& owner, const std::string& digest) {
    StateLock state = lock_snapshot_state(owner);
    ledger::take_warm_membership(state->warm_memberships, state->ledger, digest);
}

// The committed offset a load has reached.
std::uint64_t committed_offset(SourceLoad& load) {
    const auto progress = load.progress.lock();
    // The larger of the two parse offsets, both read under the one progress lock so that they
    // belong to the same moment.
    return std::max(progress->parse.committed, progress->parse.consumed);
}

// The committed offset a source's running load has reached (0: none).
std::uint64_t load_offset(SnapshotOwner& owner, const SourceIdentity& identity) {
    std::shared_ptr<SourceLoad> load;
    {
        // The state lock covers just the lookup. The shared pointer keeps the load alive
        // afterwards, so the load's progress lock is taken without the state lock being held. A
        // warmed record is preferred to the source's slot.
        StateLock state = lock_snapshot_state(owner);
        const ledger::SourceKey key = snapshot_prepared::source_key_of(identity);
        if (const auto* warmed = ledger::find_warmed_source(state->sources, key)) load = warmed->value;
        else if (const auto* pending = ledger::find_source_slot(state->sources, key)) load = *pending;
    }
    return load ? committed_offset(*load) : 0;
}

WarmedRegistryData warmed_registry_reply(SnapshotOwner& owner, const WarmMembership& membership,
                                         std::uint64_t next_index, bool complete) {
    const snapshot_prepared::DiskStats stats = owner.disk_cache ? owner.disk_cache->stats() : snapshot_prepared::DiskStats{};
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // The offset and size describe the member the next call starts with. They stay 0 for a
    // complete reply, where no such member exists.
    if (!complete && next_index < membership.members->size()) {
        const PreparedMember& member = (*membership.members)[next_index];
        offset = load_offset(owner, member.identity);
        size = member.identity.size;
    }
    return WarmedRegistryData{{}, owner.owner_epoch, membership.revision, next_index, complete, offset, size,
                              stats.own_bytes, stats.bytes_stored, stats.stores};
}

// Whether the disk cache holds an entry this owner wrote or loaded for the key.
Result<bool> disk_entry_retained(SnapshotOwner& owner, const snapshot_prepared::PreparedFactsKey& key) {
    // Without a disk cache the answer is no, so a warming that reaches the end with an active
    // member fails with `retained_limit`.
    if (!owner.disk_cache) return false;
    return owner.disk_cache->entry_is_local(key);
}

// Separates running out of allowance, which ends the call with a normal reply to resume from, from
// real failures. A deadline belongs to the first kind only after some progress; without it the
// error is passed on, so that a caller is not handed back the position it came with as if work had
// been done.
bool ends_warming(const Error& e, bool progress) {
    return e.has_code(snapshot_budget::kSourceReadLimit) || e.has_code(kPreparationWorkExhausted) ||
           (e.kind == ErrorKind::deadline && progress);
}

}  // namespace

// Finds or builds the membership for the request's digest, then prepares member after member from
// `start_index` until a bound is reached. The reply carries the next index and the membership's
// revision, and the caller passes both back to continue. Completion is reported only after the
// whole membership has been checked once more and the facts of each active member are found in the
// disk cache.
OperationOutcome run_warm_registered(SnapshotOwner& owner, const WarmRegisteredRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const WarmRegisteredRequest& asked = request;
    snapshot_budget::Limits limits = RZ_TRY(asked.checked(&WarmRegisteredMembers::limits));
    if (!context.background())
        return snapshot_budget::invalid_request_error("registered warming requires background work class");
    const Value* classifier = asked.classifier;
    if (classifier == nullptr || !(*classifier == native_classifier()))
        return snapshot_budget::invalid_request_error("registered warming requires the native classifier");
    RZ_TRY(codec::reached(kRegisteredMembership, asked.members, &MembershipParts::thread_ids));
    const Value* roots = RZ_TRY(codec::checked(kRegisteredMembership, asked.members, &MembershipParts::roots));
    RZ_TRY(codec::reached(kRegisteredMembership, asked.members, &MembershipParts::direct_paths));
    if (roots->as_array().size() > kWarmMaxRoots)
        return snapshot_budget::invalid_request_error("registered warming input exceeds its bound");
    const std::uint64_t start_index = RZ_TRY(asked.checked(&WarmRegisteredMembers::start_index));
    const std::string digest = RZ_TRY(snapshot_prepared::graph_request_digest(*request.document, context.document()));

    std::optional<WarmMembership> membership;
    {
        // The copy shares the member lists with the table's entry, so it can be used after the
        // lock is released, even if the entry is dropped meanwhile.
        StateLock state = lock_snapshot_state(owner);
        sweep_ledger_now(*state);
        if (const WarmMembership* found = ledger::find_warm_membership(state->warm_memberships, digest))
            membership = *found;
    }
    // Only a warming that starts from the beginning rechecks a stored membership here and may
    // quietly rebuild it. Later slices rely on the revision, on the identity check of each member
    // they prepare and on the full check at the end.
    if (membership && start_index == 0 &&
        !RZ_TRY(membership_current(*membership, context, cancel, limits.deadline_unix_ms))) {
        drop_membership(owner, digest);
        membership.reset();
    }
    if (!membership) {
        // The admission starts at 0 bytes and grows as the build charges what it allocates.
        AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(owner, context, 0));
        WarmMembership built = RZ_TRY(prepare_registered_sessions(owner, support::text_bytes(digest), asked.members, context,
                                                                  cancel, usage, limits, admitted));
        // Returned before anything is stored, so a later call with the same request locates its
        // sessions again.
        if (!built.complete) return status::error(ErrorKind::incomplete, "registered membership is incomplete");
        {
            StateLock state = lock_snapshot_state(owner);
            auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
            // Retention happens under the state lock and is given the admission's bytes. The
            // admission is released once the entry is in the table, so the memory is accounted for
            // by one or the other throughout.
            RZ_TRY(retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
                return ledger::retain_warm_membership_entry(state->warm_memberships, state->ledger, digest, built, held,
                                                            admit);
            }));
        }
        admitted.release();
        membership = std::move(built);
    }
    const std::uint64_t count = membership->members->size();
    // An index equal to the count is accepted: the loop below does not run, and the call goes
    // straight to the final check.
    if (start_index > count) return snapshot_budget::invalid_request_error("registered warming index exceeds membership");
    if (start_index > 0) {
        // The membership may have been rebuilt since the previous slice. An index means something
        // only within the revision it was given for, so a missing or different revision is
        // answered with `changed`.
        if (!asked.membership_revision || *asked.membership_revision != membership->revision)
            return status::error(ErrorKind::changed, "registered warming membership changed");
    }
    const std::optional<unsigned __int128> since = RZ_TRY(codec::checked(kRegisteredMembership, asked.members, &MembershipParts::active_since_ns));
    auto inactive = [&](const PreparedMember& m) { return since && m.identity.mtime_ns < static_cast<__int128>(*since); };

    std::uint64_t index = start_index;
    std::uint64_t completed = 0;
    std::uint64_t worked = 0;
    // Compared later with what is left of the read allowance, to tell whether this call has spent
    // some of it.
    const std::uint64_t allowance_at_start = limits.max_source_read_bytes;
    while (index < count) {
        const std::uint64_t bytes_before = usage.source_bytes_read;
        const std::uint64_t events_before = usage.events_parsed;
        // Progress is an index that has moved, or bytes read or events parsed since the current
        // member was begun. Starting at member 5 and reading 4,096 bytes of it counts, though
        // member 5 is not finished.
        auto progressed = [&] {
            return index > start_index || usage.source_bytes_read > bytes_before || usage.events_parsed > events_before;
        };
        if (auto live = status::check_request_live(cancel, limits.deadline_unix_ms); !live) {
            // Nothing of the current member has run at this point, so only an advanced index
            // counts. A cancellation is returned as an error regardless of progress.
            if (live.error().kind == ErrorKind::deadline && index > start_index) break;
            return std::move(live).error();
        }
        const PreparedMember& member = (*membership->members)[index];
        // Inactive members move the index without counting as completed, so a long run of them
        // does not use up the call's bounds.
        if (inactive(member)) {
            ++index;
            continue;
        }
        const snapshot_prepared::ResolvedSource resolved = RZ_TRY(snapshot_prepared::resolve_source_status(member.path));
        Result<PreparedSource> prepared =
            prepare_graph_source(owner, resolved.path, resolved.status, context, limits, true,
                                 limits.max_source_read_bytes, cancel, usage);
        if (!prepared) {
            const Error& e = prepared.error();
            if (e.has_code(kPreparedCacheReadLimit)) {
                // With the full allowance still there, a new call would fare no better, so the
                // entry is reported as too large for the budget. If earlier members used part of
                // it, the call stops here and the next one can try with a fresh allowance.
                if (limits.max_source_read_bytes == allowance_at_start)
                    return status::error(ErrorKind::source_limit, "prepared facts entry exceeds the warming read budget");
                break;
            }
            if (e.has_code(snapshot_budget::kSourceReadLimit) || (e.kind == ErrorKind::deadline && progressed()))
                break;
            return std::move(prepared).error();
        }
        // The file may have changed since the membership was recorded. A pending reservation is
        // dropped before returning, because it would otherwise stay in the owner's table with
        // nobody left to continue it.
        if (!(prepared->identity == member.identity)) {
            if (prepared->pending_reservation) drop_pending_reservation(owner, *prepared->pending_reservation);
            return status::error(ErrorKind::changed, "registered source changed");
        }
        bool stop = false;
        // Continues the member while its preparation is pending. After 16 continuations the
        // reservation is dropped and the slice ends with the index unmoved, so the next call takes
        // up the same member.
        for (int continued = 0; prepared->pending_reservation; ++continued) {
            const std::string reservation = *prepared->pending_reservation;
            if (continued == kContinuationsPerCall) {
                drop_pending_reservation(owner, reservation);
                stop = true;
                break;
            }
            Result<PreparedSource> next =
                continue_pending_source(owner, member.path, member.identity, reservation, context, limits, cancel, usage);
            if (!next) {
                // Dropped whether the error merely ends the slice or is returned, since neither
                // path uses the reservation again.
                drop_pending_reservation(owner, reservation);
                if (ends_warming(next.error(), progressed())) {
                    stop = true;
                    break;
                }
                return std::move(next).error();
            }
            prepared = std::move(next);
        }
        if (stop) break;
        RetainedFacts hold = std::move(prepared->ready->facts);
        if (!(prepared->identity == member.identity)) return status::error(ErrorKind::changed, "registered source changed");
        // Warming needs the facts prepared, not handed out, so they are held just long enough to
        // compare the identity again.
        hold.release();
        // Advances only after the member is prepared and verified, so the index in the reply names
        // the first member still to be done.
        ++index;
        ++completed;
        // Facts found in memory cost little and are left out of this count. With 200 memory hits
        // followed by 8 other members, the loop stops at 208 completed because `worked` has
        // reached 8.
        if (!prepared->ready->memory_hit) ++worked;
        if (completed >= kWarmMembersPerCall || worked >= kWarmWorkedPerCall) break;
    }

    if (index == count) {
        // Slices may lie far apart, and members handled in earlier ones may have changed since. A
        // stale membership is dropped, so that starting over builds a new one.
        if (!RZ_TRY(membership_current(*membership, context, cancel, limits.deadline_unix_ms))) {
            drop_membership(owner, digest);
            return status::error(ErrorKind::changed, "registered warming membership changed");
        }
        for (const PreparedMember& member : *membership->members) {
            if (inactive(member)) continue;
            RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
            const std::string_view generation = RZ_TRY(context.registry_generation());
            const std::string_view admission = RZ_TRY(context.admission());
            const Value* authority = context.authority();
            const snapshot_prepared::PreparedFactsKey key = RZ_TRY(
                snapshot_prepared::prepared_facts_key(member.identity, generation, admission, authority, *classifier));
            // Looks at every active member, including those prepared by earlier calls, whose
            // entries may have left the cache in the meantime. One absent entry is enough to
            // refuse completion.
            if (!RZ_TRY(disk_entry_retained(owner, key)))
                return status::error(ErrorKind::retained_limit, "prepared facts cache cannot retain complete membership");
        }
    }
    return OperationResult{warmed_registry_reply(owner, *membership, index, index == count), std::nullopt,
                           std::nullopt};
}

// Gives an existing load a new reservation in the caller's name and runs preparation steps on it.
// If the preparation remains pending, the reservation stays in the table and `run_warm_root`
// removes it.
OperationOutcome reserve_warm_root_load(SnapshotOwner& owner, std::shared_ptr<SourceLoad> load,
                                        const value::Value& classifier, const snapshot_budget::CallContext& context,
                                        const snapshot_budget::Limits& limits, bool has_tail,
                                        const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const std::uint64_t now = now_unix_ms();
    const std::string reservation_id = mint_owner_token(owner, "reservation");
    ReservationEntry entry;
    entry.claimant = std::string(RZ_TRY(context.claimant()));
    entry.classifier = classifier;
    entry.context = context.document();
    entry.limits = limits;
    entry.created_unix_ms = now;
    // The reservation can outlast neither the load nor the request. `run_warm_root` moves the
    // load's expiry on before calling, so the value read here is the renewed one.
    entry.absolute_deadline_unix_ms = std::min(load->expires_unix_ms.load(), limits.deadline_unix_ms);
    // With now at 1,000,000, a lease limit of 60,000 and an absolute deadline of 1,030,000, it
    // expires at 1,030,000; with a deadline of 1,200,000 the lease limit decides and gives
    // 1,060,000.
    entry.expires_unix_ms =
        std::min(entry.absolute_deadline_unix_ms, saturating_add(now, owner.settings.max_lease_ms));
    entry.has_tail = has_tail;
    entry.load = std::move(load);
    // The entry itself is moved into the table, so the steps work from this copy, which also
    // shares the load. They run after the state lock has been released.
    ReservationEntry working = entry;
    {
        StateLock state = lock_snapshot_state(owner);
        // Maintenance comes before the count, so the cap is compared with the table as maintenance
        // leaves it. A table already at the cap refuses the new reservation.
        maintain_retained_ledger(*state, now);
        if (state->reservations.size() >= RZ_TRY(lease_cap_for_context(owner, context)))
            return status::error(ErrorKind::lease_limit, "root warming reservation admission exhausted");
        RZ_TRY(insert_admitted_reservation(owner, *state, context, reservation_id, std::move(entry)));
    }
    return run_preparation_steps(owner, reservation_id, working, std::nullopt, cancel, usage);
}

namespace {

// Takes a warmed source out, and its source slot with it when nothing else refers to the
// slot's load (or, with `with_slot`, when the slot holds the record's own load).
void drop_warmed_source(SnapshotState& state, const ledger::SourceKey& key, bool with_slot) {
    std::optional<ledger::WarmedSource<std::shared_ptr<SourceLoad>>> taken = ledger::take_warmed_source(state.sources, key);
    const std::shared_ptr<SourceLoad>* slot = ledger::find_source_slot(state.sources, key);
    if (slot == nullptr || !*slot) return;
    // Must be worked out while the record is still held, since the reset below lets go of the load
    // it is compared with.
    const bool own = taken && taken->value == *slot;
    // Copied, because the load that owns this text may be destroyed when its slot is taken.
    const std::string load_id = (*slot)->load_id;
    // The record's own reference has to go before the count is read. Record and slot together make
    // 2; after the reset, 1 means that the slot alone is left, while a reservation still using the
    // load keeps the count at 2 and the slot in place.
    if (taken) taken.reset();
    if ((with_slot && own) || slot->use_count() == 1) take_pending_load(state, load_id);
}

}  // namespace

// Continues the load kept by an earlier warming of the same window or else starts an ordinary
// acquisition, then prepares the facts of the resulting snapshot. Work cut short is answered as
// incomplete with the offset reached, and its load is recorded as warmed for the next call to
// find. The leases and reservations made on the way are removed before the reply, so the caller
// has nothing to release.
OperationOutcome run_warm_root(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    // A root warming carries the members of an acquisition, which it may become.
    const AcquireRequest& asked = request;
    const snapshot_budget::Limits limits = RZ_TRY(asked.checked(&AcquireMembers::limits));
    if (!context.background() || RZ_TRY(context.admission()) != "hook")
        return snapshot_budget::invalid_request_error("root warming requires background hook admission");
    if (!asked.classifier) return snapshot_prepared::missing_classifier();
    const Value& classifier = *asked.classifier;
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    RZ_TRY(asked.reached(&AcquireMembers::path));
    const std::string& path = asked.path;
    support::Result<std::string, support::OsError> real = snapshot_budget::resolve_realpath(path);
    if (!real) return snapshot_budget::os_error_value(real.error());
    RZ_TRY(read_authority(context, *real));
    struct stat status {};
    if (::stat(real->c_str(), &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    if (!S_ISREG(status.st_mode)) return snapshot_budget::invalid_request_error("root source must be a regular file");
    const std::optional<std::uint64_t> tail = RZ_TRY(asked.checked(&AcquireMembers::tail_bytes));
    // The identity includes where the window starts, so the whole file and a tail of it are
    // different sources with different keys.
    const SourceIdentity requested = snapshot_prepared::source_identity_of(
        status, acquire_window_start(static_cast<std::uint64_t>(status.st_size), tail));
    // The bound applies to the window, not to the file: a file of 5,000,000 bytes whose window
    // starts at 4,000,000 counts as 1,000,000.
    if (owner.settings.max_source_bytes < requested.size - requested.start_offset)
        return status::error(ErrorKind::source_limit, "root source exceeds owner bound");
    const ledger::SourceKey key = snapshot_prepared::source_key_of(requested);
    const std::string_view generation = RZ_TRY(context.registry_generation());

    // Older tail windows of the same file go; the window's record is continued, with its
    // load's preparation time moved on, or goes with its load.
    std::shared_ptr<SourceLoad> continued;
    {
        const std::uint64_t now = now_unix_ms();
        StateLock state = lock_snapshot_state(owner);
        std::vector<ledger::SourceKey> older;
        // The keys are gathered first and dropped afterwards, because dropping a record changes
        // the table being walked. A record starting at offset 0 covers the whole file and is kept.
        state->sources.warmed.keys().for_each([&](const ledger::SourceKey& k, const auto&) {
            if (k.device == key.device && k.inode == key.inode && k.start_offset != key.start_offset &&
                k.start_offset != 0)
                older.push_back(k);
        });
        for (const ledger::SourceKey& k : older) drop_warmed_source(*state, k, false);
        if (const auto* warmed = ledger::find_warmed_source(state->sources, key)) {
            std::shared_ptr<SourceLoad> load = warmed->value;
            const SourceIdentity& held = load->identity;
            // Growth of the same file lets the load go on from where it is. A file that shrank, or
            // kept its size but changed otherwise, matches neither test, and its record is
            // dropped.
            const bool grown = held.device == requested.device && held.inode == requested.inode &&
                               requested.size > held.size;
            // An unchanged file is not enough: the load was made for one resolved path and one
            // registry generation, and a difference in either rules out continuing it.
            if ((held == requested || grown) && load->canonical_path == *real &&
                load->registry_generation == generation) {
                // The new expiry is stored before the record is indexed again, so that the index
                // is brought in line with the renewed time.
                load->expires_unix_ms.store(saturating_add(now, owner.settings.max_preparation_ms));
                ledger::index_source_expiry(state->sources.warmed, key, load, now);
                continued = std::move(load);
            } else {
                // Passing true removes the slot as well when it holds this same load, even if
                // others still refer to the load, so the acquisition below does not find it there.
                drop_warmed_source(*state, key, true);
            }
        }
    }

    OperationOutcome got = OperationResult{};
    if (continued) {
        const bool has_tail = RZ_TRY(asked.checked(&AcquireMembers::tail_bytes)).has_value();
        got = reserve_warm_root_load(owner, continued, classifier, context, limits, has_tail, cancel, usage);
    } else {
        got = acquire_snapshot(owner, asked, context, cancel, usage);
    }
    // Gives up this function's reference, since the number of references to a load decides whether
    // `drop_warmed_source` may take its slot.
    continued.reset();

    // A pending preparation's reservation goes before the call returns; its load stays.
    const bool pending = got && got->reason && got->cursor;
    std::optional<std::string> load_id;
    if (pending) {
        // The reply data goes with it: a pending warming answers with its own reply.
        if (const LoadingData* loading = got->data.get<LoadingData>()) load_id = loading->reservation.load_id;
        // The cursor of a pending reply is the reservation's token. The caller of a warming gets
        // no cursor, so a reservation left here could not be resumed and would count against the
        // lease cap.
        StateLock state = lock_snapshot_state(owner);
        state->reservations.take(*got->cursor);
    }

    // The load the warming reached: a pending one is kept warm (when the owner can afford
    // the record), as is one the deadline or a cancellation interrupted.
    std::shared_ptr<SourceLoad> load;
    {
        StateLock state = lock_snapshot_state(owner);
        const std::shared_ptr<SourceLoad>* slot = nullptr;
        // A pending load is looked up by the id its reply gave, and its slot by the identity it
        // holds. Other outcomes have no load id and use the key of the requested window.
        if (pending && load_id) {
            if (const SourceLoad* found = find_pending_load(*state, *load_id))
                slot = ledger::find_source_slot(state->sources, snapshot_prepared::source_key_of(found->identity));
        } else {
            slot = ledger::find_source_slot(state->sources, key);
        }
        if (slot != nullptr) load = *slot;
        const bool interrupted = !got && (got.error().kind == ErrorKind::deadline ||
                                          got.error().kind == ErrorKind::cancelled);
        if (pending || interrupted) {
            if (load) {
                const std::uint64_t cost = ledger::warmed_source_insert_cost(state->sources.warmed, key);
                // If the owner cannot afford the record, the load is simply not kept warm; the
                // refusal is not reported, and the reply is the same.
                if (admit_storage_bytes(owner, *state, context, cost))
                    ledger::index_source_expiry(state->sources.warmed, key, load, now_unix_ms());
            }
        } else {
            // After success or a lasting error there is nothing to continue, so the warmed record
            // goes while the slot is left alone.
            ledger::take_warmed_source(state->sources, key);
        }
    }
    // Reports what was really loaded when a load exists, and otherwise the identity from the
    // file's status with an offset of 0. The offset is read after the state lock has been
    // released.
    const SourceIdentity identity = load ? load->identity : requested;
    const std::uint64_t offset = load ? committed_offset(*load) : 0;
    load.reset();

    const bool worked = usage.source_bytes_read > 0 || usage.events_parsed > 0;
    auto incomplete_reply = [&] {
        return OperationResult{warmed_root_reply(owner.owner_epoch, identity, offset, false), std::nullopt,
                               std::nullopt};
    };
    if (!got) {
        // A deadline after some reading or parsing is a partial success. A cancellation is still
        // returned as an error, although its load was kept above.
        if (got.error().kind == ErrorKind::deadline && worked) return incomplete_reply();
        return std::move(got).error();
    }
    if (pending) return incomplete_reply();
    const auto* acquired = got->data.get<snapshot_records::AcquiredData>();
    if (acquired == nullptr) return snapshot_budget::invalid_request_error("missing handle");
    const LeaseHandle lease = lease_handle_of(acquired->description.handle);
    const std::string lease_id(RZ_TRY(lease.checked(&LeaseHandleMembers::lease_id)));
    // The snapshot is borrowed before the lease is released, so there is no moment at which
    // neither holds it. The release follows whether or not borrowing succeeded, so a failure
    // leaves no lease behind.
    Result<LeasedSnapshot> borrowed = borrow_leased_snapshot(owner, lease, context, limits.deadline_unix_ms);
    {
        StateLock state = lock_snapshot_state(owner);
        release_lease_locked(*state, lease_id);
    }
    if (!borrowed) {
        if (borrowed.error().kind == ErrorKind::deadline) return incomplete_reply();
        return std::move(borrowed).error();
    }
    // The offset and identity for the reply were taken before the snapshot was borrowed; this
    // makes sure that they describe the same content.
    if (!(borrowed->snapshot->identity == identity)) return status::error(ErrorKind::changed, "warmed root changed");
    // The facts may read only what the acquisition left: with a limit of 8,000,000 bytes and
    // 3,000,000 already read, 5,000,000 remain, and an overspent limit gives 0.
    const std::uint64_t allowance = saturating_sub(limits.max_source_read_bytes, usage.source_bytes_read);
    Result<RetainedFacts> facts =
        load_root_facts(owner, borrowed->snapshot, classifier, context, true, allowance, cancel, usage);
    if (!facts) {
        const Error& e = facts.error();
        if (e.kind == ErrorKind::deadline) return incomplete_reply();
        if (e.has_code(kPreparedCacheReadLimit)) {
            // If the acquisition used part of the allowance, a later call may still have enough
            // for the entry, so this is incomplete. If nothing was read, the entry exceeds the
            // full budget and trying again would not help.
            if (usage.source_bytes_read > 0) return incomplete_reply();
            return status::error(ErrorKind::source_limit, "prepared facts entry exceeds the warming read budget");
        }
        return std::move(facts).error();
    }
    RetainedFacts hold = std::move(*facts);
    WarmedRootData reply = warmed_root_reply(owner.owner_epoch, identity, offset, true);
    // The facts stay held until the reply has been built and are then let go; the reply itself
    // carries none of them.
    hold.release();
    return OperationResult{std::move(reply), std::nullopt, std::nullopt};
}

WarmedRootData warmed_root_reply(std::string_view owner_epoch, const snapshot_prepared::SourceIdentity& root,
                                 std::uint64_t reached_offset, bool complete) {
    // Both closing flags take the same value, so the two parts of a root warming are reported
    // complete together or not at all. The offset is passed through as reached and is not raised
    // to the size for a complete reply.
    return WarmedRootData{{}, std::string(owner_epoch), snapshot_prepared::format_facts_key(root), reached_offset,
                          root.size, complete, complete};
}

value::Value encode_reply(WarmedRootData data) { return codec::record_value(kWarmedRootData, std::move(data)); }

value::Value encode_reply(WarmedRegistryData data) { return codec::record_value(kWarmedRegistryData, std::move(data)); }

}  // namespace rz::core::snapshot_service
