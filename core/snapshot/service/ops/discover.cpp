// The discover operation: the bounded walk of the roots with its measured cursor, entries
// compared with the last checkpoint, pages of what changed, and parking for resume.
#include "core/snapshot/service/ops/discover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/discovery/path.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;

// ---- Measures and tables ----

std::uint64_t checkpoint_table_bytes(const PathEntryTable& table) {
    std::uint64_t bytes = support::saturating_mul(table.tier(), table.slot_bytes());
    table.for_each([&](const std::string& path, const StoredEntry& stored) {
        bytes = saturating_add(bytes, saturating_add(path.size(), stored.estimate));
    });
    return bytes;
}

std::uint64_t discovery_cursor_bytes(const DiscoveryState& s) {
    const std::uint64_t parts[] = {
        s.claimant.size(),
        support::saturating_mul(s.pending_slots, kPendingPathSlotBytes),
        s.pending_text_bytes,
        support::saturating_mul(s.reader_slots, kOpenListingSlotBytes),
        s.readers.empty() ? 0 : saturating_add(kOpenListingBytes, s.readers.back().path.size()),
        support::saturating_mul(s.removed_slots, kRemovedEntrySlotBytes),
        s.removed_bytes,
        s.seen_files.slot_charge(),
        s.visited_dirs.slot_charge(),
        s.current.slot_charge(),
        s.current_path_bytes,
        s.entry_bytes,
        s.previous_bytes,
        value::estimate_value_bytes(s.request),
        value::estimate_value_bytes(s.context),
    };
    std::uint64_t bytes = 0;
    for (std::uint64_t part : parts) bytes = saturating_add(bytes, part);
    return bytes;
}

std::uint64_t measure_discovery_checkpoint_bytes(std::uint64_t token_capacity, const DiscoveryCheckpoint& checkpoint) {
    std::uint64_t bytes = saturating_add(token_capacity, checkpoint.claimant.size());
    bytes = saturating_add(bytes, value::estimate_value_bytes(checkpoint.roots));
    return saturating_add(bytes, checkpoint.entries_bytes);
}

std::uint64_t measure_discovery_page_bytes(std::uint64_t token_capacity, const DiscoveryState& state) {
    return saturating_add(token_capacity, discovery_cursor_bytes(state));
}

// ---- Entries ----

bool has_discovery_extension(std::string_view path) {
    const std::optional<std::string_view> name = discovery::file_name(path);
    if (!name) return false;
    const std::optional<std::string_view> extension = discovery::name_extension(*name);
    return extension && *extension == "jsonl";
}

std::uint64_t count_live_items(const PathEntryTable& previous, const PathEntryTable& current) {
    if (current.size() == 0) return previous.size();
    std::uint64_t n = 0;
    previous.for_each([&](const std::string& path, const StoredEntry&) {
        if (!current.contains(path)) ++n;
    });
    return n;
}

void collect_removed_entries(std::vector<DiscoveryEntryRecord>& removed, const PathEntryTable& previous,
                             const PathEntryTable& current) {
    previous.for_each([&](const std::string& path, const StoredEntry& stored) {
        if (current.contains(path)) return;
        DiscoveryEntryRecord gone = *stored.entry;
        gone.state = EntryState::removed;
        removed.push_back(std::move(gone));
    });
}

value::Value encode_reply(DiscoveredData data) { return codec::record_value(kDiscoveredData, std::move(data)); }

namespace {

DiscoveryEntryRecord make_entry(std::string_view path_text, const snapshot_prepared::SourceIdentity& source,
                                std::string_view revision) {
    return DiscoveryEntryRecord{std::string(path_text), std::string(revision), EntryState::present, source.size,
                                snapshot_prepared::int128_decimal(source.mtime_ns), {}};
}

std::string compact_text(const value::Value* v) {
    std::string text;
    value::append_compact_json(v ? *v : value::Value::null(), text);
    return text;
}

OperationResult discovered(std::vector<DiscoveryEntryRecord> page, std::optional<std::string> checkpoint,
                           std::optional<std::string> cursor, std::optional<std::string_view> reason) {
    std::optional<std::string> why;
    if (reason) why.emplace(*reason);
    DiscoveredData data{{}, std::move(page), std::move(checkpoint)};
    return OperationResult{std::move(data), std::move(cursor), std::move(why)};
}

Error os_error_now() { return snapshot_budget::os_error_value({errno, {}}); }

// The slots a list reaches by one more push, charged per added slot.
std::uint64_t push_growth(std::uint64_t length, std::uint64_t& slots, std::uint64_t slot_bytes, bool apply) {
    const std::uint64_t after = support::list_slots_after_push(length, slots);
    const std::uint64_t bytes = support::saturating_mul(after - slots, slot_bytes);
    if (apply) slots = after;
    return bytes;
}

// One page step's walk over the state it owns.
class PageStep {
public:
    PageStep(SnapshotOwner& owner, DiscoveryState& state, AdmittedBytes& reservation,
             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage)
        : owner_(owner), s_(state), reservation_(reservation), cancel_(cancel), usage_(usage),
          follow_links_(DiscoverRequest(state.request).follow_links),
          preserve_aliases_(DiscoverRequest(state.request).preserve_aliases),
          page_limit_(std::min(kDiscoveryPageEntries, owner.settings.max_items_per_page)),
          output_bound_(support::saturating_sub(state.limits.max_output_bytes, 128)) {}

    // Runs the walk and the removals; a reason when a source or output budget stopped it.
    Result<std::optional<std::string_view>> run() {
        RZ_TRY(live());
        const std::uint64_t work_limit = std::min(s_.limits.max_discovery_entries,
                                                  saturating_add(s_.examined, owner_.settings.max_events_per_step));
        while (s_.walking && s_.examined < work_limit && page_.size() < page_limit_ && s_.items < s_.limits.max_items) {
            RZ_TRY(live());
            std::optional<std::string_view> stop;
            if (!s_.readers.empty()) stop = RZ_TRY(read_listing_entry());
            else if (!s_.pending.empty()) stop = RZ_TRY(take_pending());
            else RZ_TRY(finish_walk());
            if (stop) return stop;
        }
        while (!s_.walking && !s_.removed.empty() && page_.size() < page_limit_ && s_.items < s_.limits.max_items) {
            const std::uint64_t size = discovery_entry_length(s_.removed.back());
            if (saturating_add(s_.output_bytes, size) > output_bound_) return std::optional(kDiscoveryOutputBudget);
            s_.output_bytes = saturating_add(s_.output_bytes, size);
            s_.items += 1;
            s_.removed_bytes = support::saturating_sub(s_.removed_bytes, discovery_entry_bytes(s_.removed.back()));
            page_.push_back(std::move(s_.removed.back()));
            s_.removed.pop_back();
        }
        return std::optional<std::string_view>();
    }

    std::vector<DiscoveryEntryRecord> take_page() { return std::move(page_); }

private:
    Result<support::Unit> live() const {
        return status::check_request_live(cancel_, s_.limits.deadline_unix_ms);
    }
    Result<support::Unit> charge(std::uint64_t n) {
        if (n == 0) return support::Unit{};
        return charge_reservation_bytes(owner_, reservation_, s_.context, n);
    }
    // The authority check of one path. A context of authority kind "user" passes for every
    // path once it passed for one, so within a step it is asked once.
    Result<support::Unit> authorize(std::string_view path) {
        if (user_authorized_) return support::Unit{};
        RZ_TRY(read_authority(s_.context, path));
        note_user_authority();
        return support::Unit{};
    }
    void note_user_authority() {
        const value::Value* authority = snapshot_budget::CallContext(s_.context).authority();
        if (authority == nullptr) return;
        const Authority members(*authority);
        user_authorized_ = members.reached(&AuthorityMembers::kind).ok() && members.kind == "user";
    }
    void count_examined() {
        s_.examined += 1;
        usage_.discovery_entries_examined = saturating_add(usage_.discovery_entries_examined, 1);
    }

    // An entry of the open listing. What cannot be examined (an entry gone meanwhile, a
    // dangling link, a link loop, a target refused or outside the authorized roots) fails
    // the request with its reason: passing over it would report a tree without it as whole.
    Result<std::optional<std::string_view>> read_listing_entry() {
        OpenListing& open = s_.readers.back();
        int error = 0;
        const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(open.listing, error);
        if (!entry) {
            // A read that failed is not the end: the entries after it were never seen.
            if (error != 0) return snapshot_budget::os_error_value({error, {}});
            s_.readers.pop_back();
            return std::optional<std::string_view>();
        }
        count_examined();
        path_.clear();
        discovery::append_path(path_, open.path, entry->name);
        const std::string& path = path_;
        const std::optional<discovery::EntryType> type = discovery::entry_type(open.listing, *entry);
        if (!type) return os_error_now();
        const bool via_link = *type == discovery::EntryType::symlink;
        std::string target;
        if (via_link) {
            auto canonical = snapshot_budget::resolve_realpath(path);
            if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
            target = std::move(canonical.value());
        }
        const std::string& checked = via_link ? target : path;
        RZ_TRY(authorize(checked));
        // What is not a link is examined through the open listing, sparing the walk of
        // the whole path again.
        struct stat st;
        const bool examined = via_link ? discovery::stat_path(checked, st) : discovery::stat_entry(open.listing, *entry, st);
        if (!examined) return os_error_now();
        if (S_ISREG(st.st_mode)) return candidate(path, st);
        if (S_ISDIR(st.st_mode)) {
            if (via_link && !follow_links_) return std::optional<std::string_view>();
            std::uint64_t slots = s_.pending_slots;
            RZ_TRY(charge(saturating_add(push_growth(s_.pending.size(), slots, kPendingPathSlotBytes, false),
                                         checked.size())));
            push_growth(s_.pending.size(), s_.pending_slots, kPendingPathSlotBytes, true);
            s_.pending_text_bytes = saturating_add(s_.pending_text_bytes, checked.size());
            s_.pending.push_back(checked);
        }
        return std::optional<std::string_view>();
    }

    // A path from the stack: a root, or a directory found by a listing. Whatever cannot be
    // examined or opened, or is no longer what it was, fails the request: a directory
    // passed over would hide every source below it.
    Result<std::optional<std::string_view>> take_pending() {
        const bool root = s_.pending.size() - 1 < s_.roots_pending;
        std::string path = std::move(s_.pending.back());
        s_.pending.pop_back();
        if (root) s_.roots_pending = s_.pending.size();
        s_.pending_text_bytes = support::saturating_sub(s_.pending_text_bytes, path.size());
        RZ_TRY(authorize(path));
        // What the stack holds is nearly always a directory: it is opened at once and
        // examined through the open listing, one walk of its path where a status query
        // and then the open would walk it twice. Anything that does not open so is
        // examined by its path, as below.
        if (std::optional<discovery::DirListing> listing = discovery::DirListing::open(path)) {
            struct stat opened;
            if (::fstat(listing->fd(), &opened) == 0 && S_ISDIR(opened.st_mode))
                return enter_directory(std::move(path), std::move(*listing), file_identity_of(opened));
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return os_error_now();
        if (S_ISREG(st.st_mode)) {
            count_examined();
            return candidate(path, st);
        }
        if (!S_ISDIR(st.st_mode))
            return snapshot_budget::invalid_request_error("discovery roots must be files or directories");
        const FileIdentity id = file_identity_of(st);
        if (s_.visited_dirs.contains(id)) return std::optional<std::string_view>();
        RZ_TRY(admit_directory(id, path.size()));
        std::optional<discovery::DirListing> listing = discovery::DirListing::open(path);
        if (!listing) return os_error_now();
        // What is listed must be what was checked: a directory swapped for another between
        // the check and the open is not read.
        struct stat opened;
        if (::fstat(listing->fd(), &opened) != 0 || file_identity_of(opened) != id) return snapshot_budget::directory_changed_error();
        push_listing(std::move(path), std::move(*listing));
        return std::optional<std::string_view>();
    }

    // A directory about to be listed: its open listing and the identity that keeps it from
    // being listed twice, charged before either is held.
    Result<support::Unit> admit_directory(const FileIdentity& id, std::size_t path_bytes) {
        std::uint64_t slots = s_.reader_slots;
        const std::uint64_t need = saturating_add(
            saturating_add(identity_growth_bytes(s_.visited_dirs),
                           push_growth(s_.readers.size(), slots, kOpenListingSlotBytes, false)),
            saturating_add(kOpenListingBytes, path_bytes));
        RZ_TRY(charge(need));
        add_identity(s_.visited_dirs, id);
        return support::Unit{};
    }

    void push_listing(std::string path, discovery::DirListing listing) {
        push_growth(s_.readers.size(), s_.reader_slots, kOpenListingSlotBytes, true);
        s_.readers.push_back(OpenListing{std::move(path), std::move(listing)});
    }

    // A directory opened before its identity was known: one already visited is closed
    // unread; any other is charged as it would have been before its open.
    Result<std::optional<std::string_view>> enter_directory(std::string path, discovery::DirListing listing,
                                                            const FileIdentity& id) {
        if (s_.visited_dirs.contains(id)) return std::optional<std::string_view>();
        RZ_TRY(admit_directory(id, path.size()));
        push_listing(std::move(path), std::move(listing));
        return std::optional<std::string_view>();
    }

    Result<support::Unit> finish_walk() {
        s_.walking = false;
        const std::uint64_t n = s_.previous ? count_live_items(*s_.previous, s_.current) : 0;
        RZ_TRY(charge(support::saturating_mul(n, kRemovedEntrySlotBytes)));
        s_.removed = std::vector<DiscoveryEntryRecord>();
        s_.removed.reserve(n);
        s_.removed_slots = n;
        if (s_.previous) collect_removed_entries(s_.removed, *s_.previous, s_.current);
        s_.previous.reset();
        s_.removed_bytes = 0;
        for (const DiscoveryEntryRecord& entry : s_.removed)
            s_.removed_bytes = saturating_add(s_.removed_bytes, discovery_entry_bytes(entry));
        // What the removed entries hold was admitted with the checkpoint's table.
        s_.previous_bytes = 0;
        return support::Unit{};
    }

    // A source found by the walk. Its step grows the identity table (where the source is new
    // to it) and the entry table, each charged before it grows; where no stop falls between
    // the two charges, both go in one hold of the owner's state lock.
    Result<std::optional<std::string_view>> candidate(const std::string& path, const struct stat& st) {
        if (!has_discovery_extension(path)) return std::optional<std::string_view>();
        RZ_TRY(authorize(path));
        if (s_.sources >= s_.limits.max_sources) return std::optional(kSourceDiscoveryBudget);
        const FileIdentity id = file_identity_of(st);
        const bool seen = s_.seen_files.contains(id);
        if (seen && !preserve_aliases_) return std::optional<std::string_view>();
        const std::uint64_t identity_growth = seen ? 0 : identity_growth_bytes(s_.seen_files);
        const auto count_source = [&] {
            if (!seen) add_identity(s_.seen_files, id);
            s_.sources += 1;
        };
        // The walked bytes are the text itself unless they are not UTF-8.
        std::string lossy;
        std::string_view text = path;
        if (!support::is_valid_utf8(path)) {
            lossy = support::utf8_lossy(path);
            text = lossy;
        }
        const snapshot_prepared::SourceIdentity source = snapshot_prepared::source_identity_of(st);
        revision_.clear();
        snapshot_prepared::append_facts_key(revision_, source);
        // Every name of a path is compared with the checkpoint's entry, which never changes.
        // The path is hashed once for both tables.
        const std::uint64_t hash = PathEntryTable::hash_of(text);
        const StoredEntry* before = s_.previous ? s_.previous->find(text, hash) : nullptr;
        if (before != nullptr && before->entry->revision == revision_)
            return keep_unchanged(text, hash, *before, identity_growth, count_source);

        DiscoveryEntryRecord entry = make_entry(text, source, revision_);
        const std::uint64_t size = discovery_entry_length(entry);
        if (saturating_add(s_.output_bytes, size) > output_bound_) {
            // The identity's charge comes before the stop, as the source is counted.
            RZ_TRY(charge(identity_growth));
            count_source();
            return std::optional(kDiscoveryOutputBudget);
        }
        const std::uint64_t estimate = discovery_entry_bytes(entry);
        const bool fresh = s_.current.find(text, hash) == nullptr;
        std::uint64_t need = estimate;
        if (fresh) need = saturating_add(need, saturating_add(text.size(), s_.current.growth_cost(1)));
        RZ_TRY(charge(saturating_add(identity_growth, need)));
        count_source();
        s_.output_bytes = saturating_add(s_.output_bytes, size);
        s_.items += 1;
        page_.push_back(entry);
        if (!lossy.empty()) page_.back().raw_path = path;
        store(text, hash, StoredEntry{std::make_shared<const DiscoveryEntryRecord>(std::move(entry)), estimate}, fresh);
        return std::optional<std::string_view>();
    }

    void store(std::string_view text, std::uint64_t hash, StoredEntry stored, bool fresh) {
        const std::uint64_t estimate = stored.estimate;
        std::optional<StoredEntry> replaced = s_.current.insert(std::string(text), std::move(stored), hash);
        s_.entry_bytes = saturating_add(s_.entry_bytes, estimate);
        if (replaced) s_.entry_bytes = support::saturating_sub(s_.entry_bytes, replaced->estimate);
        if (fresh) s_.current_path_bytes = saturating_add(s_.current_path_bytes, text.size());
    }

    // A source whose revision is the checkpoint's: its entry would be built byte for byte
    // as `previous` holds it, so that one is shared into `current` (or, there already,
    // stays), charged as a new one would be, with the identity's growth (`count_source`
    // then adds the identity and counts the source).
    template <class CountSource>
    Result<std::optional<std::string_view>> keep_unchanged(std::string_view text, std::uint64_t hash,
                                                           const StoredEntry& before, std::uint64_t identity_growth,
                                                           const CountSource& count_source) {
        const StoredEntry* held = s_.current.find(text, hash);
        // A changed entry under the path differs from the checkpoint's in its revision, so
        // an equal one is the checkpoint's, kept by an earlier name of the path.
        if (held != nullptr && (held->entry == before.entry || *held->entry == *before.entry)) {
            // The same entry again under its path: the charge of a replacement that nets to nothing.
            RZ_TRY(charge(saturating_add(identity_growth, held->estimate)));
            count_source();
            return std::optional<std::string_view>();
        }
        const bool fresh = held == nullptr;
        std::uint64_t need = before.estimate;
        if (fresh) need = saturating_add(need, saturating_add(text.size(), s_.current.growth_cost(1)));
        RZ_TRY(charge(saturating_add(identity_growth, need)));
        count_source();
        store(text, hash, before, fresh);
        return std::optional<std::string_view>();
    }

    SnapshotOwner& owner_;
    DiscoveryState& s_;
    AdmittedBytes& reservation_;
    const status::CancellationToken& cancel_;
    snapshot_budget::OwnerCounters& usage_;
    const bool follow_links_;
    const bool preserve_aliases_;
    const std::uint64_t page_limit_;
    const std::uint64_t output_bound_;
    std::vector<DiscoveryEntryRecord> page_;
    std::string path_;      // the listed entry's path, its buffer kept between entries
    std::string revision_;  // the candidate's revision text, likewise
    bool user_authorized_ = false;
};

}  // namespace

OperationOutcome discover_sources(SnapshotOwner& owner, std::string token, DiscoveryState state,
                                  AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                  snapshot_budget::OwnerCounters& usage) {
    PageStep step(owner, state, reservation, cancel, usage);
    const std::optional<std::string_view> stop = RZ_TRY(step.run());
    std::vector<DiscoveryEntryRecord> page = step.take_page();
    if (stop) return discovered(std::move(page), std::nullopt, std::nullopt, stop);
    const bool complete = !state.walking && state.removed.empty();

    StateLock locked = lock_snapshot_state(owner);
    const std::uint64_t now = now_unix_ms();
    maintain_retained_ledger(*locked, now);
    const std::uint64_t slot_bound = RZ_TRY(lease_cap_for_context(owner, state.context));
    DiscoveryTables& tables = locked->discovery;
    if (saturating_add(tables.cursors.size(), tables.checkpoints.size()) >= slot_bound)
        return Error{"discovery cursor admission exhausted", ErrorKind::lease_limit};

    if (complete) {
        const DiscoverRequest parked(state.request);
        const status::Result<const value::Value*> roots_member = parked.checked(&DiscoverMembers::roots);
        value::Value roots = roots_member ? **roots_member : value::Value::null();
        const std::uint64_t roots_bytes = value::estimate_value_bytes(roots);
        RZ_TRY(admit_storage_bytes(owner, *locked, state.context, roots_bytes));
        RZ_TRY(reservation.grow(owner.state, *locked, roots_bytes));
        std::string checkpoint_token = mint_owner_token(owner, "checkpoint");
        auto entries = std::make_shared<const PathEntryTable>(std::move(state.current));
        const std::uint64_t entries_bytes = checkpoint_table_bytes(*entries);
        DiscoveryCheckpoint checkpoint{std::move(state.claimant), std::move(entries), entries_bytes, std::move(roots),
                                       saturating_add(now, owner.settings.max_lease_ms)};
        const std::uint64_t need =
            saturating_add(measure_discovery_checkpoint_bytes(checkpoint_token.size(), checkpoint),
                           tables.checkpoints.insert_cost(checkpoint_token));
        RZ_TRY(pay_from_guard(owner, *locked, reservation, state.context, need));
        tables.checkpoints.reserve_slot(checkpoint_token);
        tables.checkpoints.insert(checkpoint_token, std::move(checkpoint));
        return discovered(std::move(page), std::move(checkpoint_token), std::nullopt, std::nullopt);
    }
    if (state.examined >= state.limits.max_discovery_entries || state.items >= state.limits.max_items)
        return discovered(std::move(page), std::nullopt, std::nullopt, kCumulativeDiscoveryBudget);

    state.expires_unix_ms = std::min(state.limits.deadline_unix_ms, saturating_add(now, owner.settings.max_lease_ms));
    const std::uint64_t pledge = saturating_add(saturating_add(token.size(), state.claimant.size()),
                                                ledger::kContinuationPledgeBytes);
    const std::uint64_t need = saturating_add(
        saturating_add(measure_discovery_page_bytes(token.size(), state), tables.cursors.insert_cost(token)), pledge);
    const value::Value context = state.context;
    RZ_TRY(pay_from_guard(owner, *locked, reservation, context, need));
    tables.cursors.reserve_slot(token);
    tables.cursors.insert(token, std::move(state));
    tables.cursors.pledge(token, pledge);
    return discovered(std::move(page), std::nullopt, std::move(token), kDiscoveryPageIncomplete);
}

OperationOutcome start_discovery(SnapshotOwner& owner, const DiscoverRequest& request, const snapshot_budget::CallContext& context,
                                 const snapshot_budget::Limits& limits, const status::CancellationToken& cancel,
                                 snapshot_budget::OwnerCounters& usage) {
    const value::Value* roots = RZ_TRY(request.checked(&DiscoverMembers::roots));
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::uint64_t root_count = roots->as_array().size();
    std::uint64_t working = saturating_add(value::estimate_value_bytes(*request.document), claimant.size());
    working = saturating_add(working, value::estimate_value_bytes(context.document()));
    working = saturating_add(working, support::saturating_mul(kPendingPathSlotBytes, root_count));
    working = saturating_add(working, kWalkWorkingBytes);
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, working));

    DiscoveryState state;
    state.pending.reserve(root_count);
    state.pending_slots = root_count;
    for (const value::Value& root : roots->as_array()) {
        if (!root.is_string()) return snapshot_budget::invalid_request_error("invalid root");
        auto canonical = snapshot_budget::resolve_realpath(root.as_string());
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        RZ_TRY(read_authority(context, std::string_view(canonical.value())));
        RZ_TRY(charge_reservation_bytes(owner, reservation, context, canonical.value().size()));
        state.pending_text_bytes = saturating_add(state.pending_text_bytes, canonical.value().size());
        state.pending.push_back(std::move(canonical.value()));
    }
    state.roots_pending = state.pending.size();

    if (const std::optional<std::string_view> named = request.checkpoint) {
        StateLock locked = lock_snapshot_state(owner);
        sweep_ledger_now(*locked);
        const DiscoveryCheckpoint* checkpoint = locked->discovery.checkpoints.find(*named);
        if (checkpoint == nullptr) return Error{"discovery checkpoint expired", ErrorKind::stale_cursor};
        if (checkpoint->claimant != claimant || compact_text(&checkpoint->roots) != compact_text(roots))
            return Error{"checkpoint scope differs", ErrorKind::stale_cursor};
        const std::uint64_t table_bytes = checkpoint->entries_bytes;
        RZ_TRY(admit_storage_bytes(owner, *locked, context, table_bytes));
        RZ_TRY(reservation.grow(owner.state, *locked, table_bytes));
        state.previous = checkpoint->entries;
        state.previous_bytes = table_bytes;
    }

    std::string token = mint_owner_token(owner, "discovery");
    state.claimant = std::string(claimant);
    state.request = *request.document;
    state.context = context.document();
    state.limits = limits;
    state.expires_unix_ms = std::min(limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
    auto done = discover_sources(owner, std::move(token), std::move(state), reservation, cancel, usage);
    reservation.release();
    return done;
}

std::optional<bool> discovery_binding_differs(SnapshotState& state, std::string_view token,
                                              std::string_view registry_generation, std::string_view admission) {
    const DiscoveryState* parked = state.discovery.cursors.find(token);
    if (parked == nullptr) return std::nullopt;
    return binding_differs(parked->context, registry_generation, admission);
}

namespace {

// A parked discovery taken out of its table and held by the resuming request, within the
// same hold of the lock; none when nothing is parked under the token.
Result<std::optional<HeldEntry<DiscoveryState>>> hold_discovery(SnapshotOwner& owner, std::string_view token,
                                                                        const snapshot_budget::CallContext& context) {
    StateLock locked = lock_snapshot_state(owner);
    const DiscoveryState* parked = locked->discovery.cursors.find(token);
    if (parked == nullptr) return std::optional<HeldEntry<DiscoveryState>>();
    if (claimant_differs(context, parked->claimant))
        return snapshot_budget::claimant_refused_error("cursor claimant differs");
    DiscoveryState state = std::move(*locked->discovery.cursors.take(token));
    const std::uint64_t bytes = discovery_cursor_bytes(state);
    return std::optional<HeldEntry<DiscoveryState>>(hold_resumed_entry(owner, *locked, std::move(state), bytes));
}

}  // namespace

std::optional<OperationOutcome> resume_discovery(SnapshotOwner& owner, std::string_view token,
                                                 const snapshot_budget::CallContext& context,
                                                 const status::CancellationToken& cancel,
                                                 snapshot_budget::OwnerCounters& usage) {
    auto held = hold_discovery(owner, token, context);
    if (!held.ok()) return OperationOutcome(std::move(held).error());
    if (!held->has_value()) return std::nullopt;
    HeldEntry<DiscoveryState>& entry = **held;
    const std::uint64_t charge = saturating_add(value::estimate_value_bytes(context.document()), kWalkWorkingBytes);
    if (auto charged = charge_reservation_bytes(owner, entry.bytes, context, charge); !charged.ok())
        return OperationOutcome(std::move(charged).error());
    entry.record.context = context.document();
    OperationOutcome found = discover_sources(owner, std::string(token), std::move(entry.record), entry.bytes, cancel, usage);
    entry.bytes.release();
    return found;
}

OperationOutcome run_discover(SnapshotOwner& owner, const DiscoverRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const DiscoverRequest& asked = request;
    const snapshot_budget::Limits limits = RZ_TRY(asked.checked(&DiscoverMembers::limits));
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    RZ_TRY(asked.reached(&DiscoverMembers::operation));
    return start_discovery(owner, asked, context, limits, cancel, usage);
}

}  // namespace rz::core::snapshot_service
