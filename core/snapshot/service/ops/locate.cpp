// The locate operation: session ids looked up in the located index, then the roots walked
// for their transcripts in bounded pages, the pairs found indexed for later calls.
#include "core/snapshot/service/ops/locate.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <cerrno>

#include "core/discovery/path.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;

// Stores or refreshes id-to-path pairs in the shared index as a best effort: expired and surplus
// entries go first, then the whole batch is priced and admitted, and after that the entries are
// written. It returns nothing, so a caller cannot tell whether the pairs were kept, and a refused
// batch may still have evicted older entries.
void index_located_pairs(SnapshotOwner& owner, const std::vector<LocatedPair>& pairs,
                         const snapshot_budget::CallContext& context) {
    if (pairs.empty()) return;
    StateLock state = lock_snapshot_state(owner);
    maintain_retained_ledger(*state, now_unix_ms());
    LocatedIndex& index = state->located.index;
    // Pairs over the byte limit are skipped in the three loops below, and these must use the same
    // test, or the bytes admitted and the slots reserved would not match what is inserted.
    const auto fits = [](const LocatedPair& p) { return p.first.size() + p.second.size() <= kLocatedPairByteLimit; };

    std::uint64_t estimate = 0;
    // The id counts twice because the table holds it as key and the expiry heap holds a copy. An
    // id of 36 bytes with a path of 100 comes to 100 + 72 + 32 = 204.
    for (const LocatedPair& p : pairs)
        if (fits(p)) estimate = saturating_add(estimate, p.second.size() + 2 * p.first.size() + 32);

    // Room first: earliest deadlines leave until the batch fits the bound.
    const std::uint64_t n = pairs.size();
    // The room is made for the full batch size, oversized pairs included, so slightly more may
    // leave than is needed.
    if (index.keys.size() + n > kLocatedEntryLimit) {
        // With no keys left, whatever the heap still holds refers to entries that are gone, so it
        // is drained outright.
        if (index.keys.size() == 0) {
            while (ledger::pop_text_expiry_entry(index.heap)) {
            }
        } else {
            while (index.keys.size() + n > kLocatedEntryLimit && index.heap.length() != 0) index.pop_earliest();
        }
    }

    // Every fitting pair pushes one heap item, even for an id already indexed, while only new ids
    // take a table slot. Five pairs of which two are known give batch 5 and fresh 3.
    std::uint64_t batch = 0;
    std::uint64_t fresh = 0;
    for (const LocatedPair& p : pairs) {
        if (!fits(p)) continue;
        ++batch;
        if (!index.keys.contains(p.first)) ++fresh;
    }
    // The growth costs are read before anything is reserved, since reserving changes the
    // capacities they are worked out from.
    const std::uint64_t heap_capacity = index.heap.predicted_capacity(batch);
    std::uint64_t bytes = index.keys.growth_cost(fresh);
    bytes = saturating_add(bytes, estimate);
    bytes = saturating_add(bytes, index.heap.growth_bytes(batch));
    // A refusal is swallowed: the index merely spares later walks, and the locate that found the
    // pairs can answer without it.
    if (!admit_storage_bytes(owner, *state, context, bytes).ok()) return;

    // Both containers grow here, after admission, so that the loop below inserts into room already
    // paid for.
    index.keys.reserve_slots(fresh);
    index.heap.reserve(batch);
    RZ_ASSERT(index.heap.capacity() == heap_capacity, "expiry index landed off its predicted capacity");
    // One deadline serves the whole batch. It spans several maximum leases, and the saturating
    // arithmetic keeps huge settings from wrapping round to a time in the past.
    const std::uint64_t deadline =
        saturating_add(now_unix_ms(), support::saturating_mul(kLocatedLifetimeLeases, owner.settings.max_lease_ms));
    for (const LocatedPair& p : pairs) {
        if (!fits(p)) continue;
        // Refreshing an id leaves its earlier heap item in place, so the heap can hold several
        // items for one key until the rebuild below.
        ledger::push_expiry_deadline(index.heap, deadline, p.first);
        if (LocatedEntry* entry = index.keys.find(p.first)) {
            // The old value's bytes are subtracted before the new ones are added, so the total
            // must contain them or the unsigned result would wrap. The key's bytes stay counted:
            // replacing a path of 80 bytes by one of 100 raises the total by 20.
            RZ_ASSERT(index.entry_bytes >= entry->value_bytes, "balanced retained ledger");
            index.entry_bytes = index.entry_bytes - entry->value_bytes + p.second.size();
            entry->value = p.second;
            entry->value_bytes = p.second.size();
            entry->deadline_unix_ms = deadline;
        } else {
            index.keys.insert(p.first, LocatedEntry{p.second, deadline, p.first.size(), p.second.size(), 0});
            index.entry_bytes = saturating_add(index.entry_bytes, p.first.size() + p.second.size());
        }
        // Superseded items are cleared once the heap holds more than two per key. With 10 keys the
        // 21st item triggers a rebuild to exactly 10, taken from the deadlines in the table, which
        // keeps the heap's size in proportion to the index.
        if (index.heap.length() > 2 * index.keys.size()) {
            std::vector<ledger::TextExpiryHeap::Item> items;
            items.reserve(index.keys.size());
            index.keys.for_each([&](const std::string& key, const LocatedEntry& entry) {
                items.push_back(ledger::TextExpiryHeap::Item{entry.deadline_unix_ms, key});
            });
            index.heap.replace_all(std::move(items));
        }
    }
}

// ---- Location jobs ----

namespace {

// Charges a fixed slot per string plus its length, not its capacity, so the figure is the same
// however the strings were built.
std::uint64_t texts_bytes(const std::vector<std::string>& texts) {
    std::uint64_t bytes = support::saturating_mul(texts.size(), support::kTextSlotBytes);
    for (const std::string& t : texts) bytes = saturating_add(bytes, t.size());
    return bytes;
}

}  // namespace

// The accounted size of a job at rest. It is used both when a job is stored under its cursor and
// when a resuming call takes it out again, so a new field that can grow has to be added here to be
// paid for at both ends.
std::uint64_t location_cursor_bytes(const LocationJob& job) {
    std::uint64_t bytes = saturating_add(job.claimant.size(), texts_bytes(job.requested));
    bytes = saturating_add(bytes, texts_bytes(job.roots));
    bytes = saturating_add(bytes, texts_bytes(job.pending_roots));
    // Queue and stack storage is priced by the slot counts kept in the job, not by asking the
    // containers for their capacity.
    bytes = saturating_add(bytes, support::saturating_mul(job.open_slots, kOpenDirectorySlotBytes));
    for (const OpenDirectory& dir : job.open) bytes = saturating_add(bytes, saturating_add(kOpenListingBytes, dir.path.size()));
    bytes = saturating_add(bytes, support::saturating_mul(job.row_slots, kRowQueueSlotBytes));
    for (const LocationRecord& row : job.rows) bytes = saturating_add(bytes, value::estimate_value_bytes(encode_location(row)));
    // The sets report their table storage only, and the text of their keys comes from the two byte
    // counters. Code that inserts into or removes from a set therefore has to move its counter by
    // the same amount.
    bytes = saturating_add(bytes, saturating_add(job.requested_set.slot_charge(), job.requested_bytes));
    bytes = saturating_add(bytes, saturating_add(job.located.slot_charge(), job.located_bytes));
    bytes = saturating_add(bytes, job.visited.slot_charge());
    return saturating_add(bytes, value::estimate_value_bytes(job.context));
}

// Tries the whole stem, then what follows each '-' from left to right, so the longest requested
// suffix wins. For "run-7-abc" it tests "run-7-abc", "7-abc" and "abc". The result is a view into
// the stem, not into the set, and lives no longer than the stem's text.
std::optional<std::string_view> match_requested_session(std::string_view stem, const TextSet& requested) {
    if (requested.contains(stem)) return stem;
    // A stem ending in '-' also tests the empty text, which cannot match because empty ids are
    // refused when the request is validated.
    for (std::size_t at = stem.find('-'); at != std::string_view::npos; at = stem.find('-', at + 1)) {
        const std::string_view rest = stem.substr(at + 1);
        if (requested.contains(rest)) return rest;
    }
    return std::nullopt;
}

namespace {

// The stem of a transcript's file name: the name's last '.' is not its first byte and is
// followed by exactly "jsonl".
std::optional<std::string_view> transcript_stem(std::string_view path) {
    const std::optional<std::string_view> name = discovery::file_name(path);
    if (!name || *name == "..") return std::nullopt;
    const std::optional<std::string_view> extension = discovery::name_extension(*name);
    if (!extension || *extension != "jsonl") return std::nullopt;
    return discovery::name_stem(*name);
}

// ENOTDIR counts as well as ENOENT, since a parent directory replaced by a file makes the path
// just as absent. A denied permission or a link loop does not count.
bool vanished(int code) { return code == ENOENT || code == ENOTDIR; }

// A resolved path together with the status of what it led to. Both come from one pass of
// examine_path, so callers need not resolve again.
struct ExaminedPath {
    std::string canonical;
    struct stat st;
};

// A path resolved, checked against the caller's authority and examined, by the walk and by
// the re-check of a located row alike. None only when it vanished on the way; a link that
// loops, a target the authority refuses and every other error fail with their reason, as
// the other walks report them: passing over them would answer "missing" for what is there.
Result<std::optional<ExaminedPath>> examine_path(const snapshot_budget::CallContext& context, std::string_view path) {
    auto canonical = snapshot_budget::resolve_realpath(path);
    if (!canonical.ok()) {
        if (vanished(canonical.error().code)) return std::optional<ExaminedPath>();
        return snapshot_budget::os_error_value(canonical.error());
    }
    ExaminedPath examined{std::move(canonical).value(), {}};
    // The authority is asked about the resolved path, so a link is judged by its target and not by
    // where it lies. The check comes before the status call, so a refused target is not examined.
    RZ_TRY(read_authority(context, std::string_view(examined.canonical)));
    // The file can disappear between resolving and this call, so absence has to be handled a
    // second time.
    if (::stat(examined.canonical.c_str(), &examined.st) != 0) {
        if (vanished(errno)) return std::optional<ExaminedPath>();
        return snapshot_budget::os_error_value({errno, {}});
    }
    return std::optional<ExaminedPath>(std::move(examined));
}

// The revision is formatted from the file's status and its contents are not read. It therefore
// tells apart versions whose status facts differ.
std::string revision_of(const struct stat& st) {
    return snapshot_prepared::format_facts_key(snapshot_prepared::source_identity_of(st));
}

LocationRecord location_row(std::string_view id, std::string_view status, std::optional<std::string> path,
                            std::optional<std::string> revision) {
    return LocationRecord{std::string(id), std::string(status), std::move(path), std::move(revision)};
}

// The charge for a row with status "ok", where base is the length of the id. The constant equals
// the 476 of write_session_rows plus the two bytes of "ok". An id of 36, a path of 100 and a
// revision of 50 give 478 + 36 + 150 = 664.
std::uint64_t location_row_bytes(std::uint64_t base, std::string_view path, std::string_view revision) {
    return saturating_add(saturating_add(base, 478), saturating_add(path.size(), revision.size()));
}

// Returns what one more element costs in new slots, or zero while there is room. Growing from 4 to
// 8 slots costs four times slot_bytes. With apply false the count is left alone, so a caller can
// price a push, have it charged, and then repeat the call with apply true.
std::uint64_t push_slots(std::uint64_t length, std::uint64_t& slots, std::uint64_t slot_bytes, bool apply) {
    const std::uint64_t after = support::list_slots_after_push(length, slots);
    const std::uint64_t bytes = support::saturating_mul(after - slots, slot_bytes);
    if (apply) slots = after;
    return bytes;
}

Error location_claimant_differs() {
    return snapshot_budget::claimant_refused_error("location cursor claimant differs");
}

// Produces one page of a location job. It works on the caller's job in place, so the queue, the
// walk's position and the counters carry over to the next page, while the page's rows and the
// pairs to index belong to this object. The referenced job, reservation and counters must outlive
// it.
class LocatePage {
public:
    LocatePage(SnapshotOwner& owner, LocationJob& job, AdmittedBytes& reservation, snapshot_budget::OwnerCounters& usage)
        : owner_(owner), job_(job), reservation_(reservation), usage_(usage) {}

    // Queued rows are drained before the walk takes another step, so walk_step runs with an empty
    // queue. The loop stops when the page is full, the step budget is used up or the job is
    // finished. Leftover rows or an unfinished walk mean another page is needed.
    Result<support::Unit> run() {
        // Caps the entries examined by this page without passing the total for the job. With a
        // total of 10000, 9500 already examined and 1000 per step, the budget is min(10000, 10500)
        // = 10000, so this page examines at most 500 more.
        const std::uint64_t budget = std::min(job_.limits.max_discovery_entries,
                                              saturating_add(job_.examined, owner_.settings.max_events_per_step));
        // The output bound covers all pages of the job through job_.output_bytes, whereas
        // page_bytes starts afresh on each page.
        const std::uint64_t output_bound = support::saturating_sub(job_.limits.max_output_bytes, 64);
        std::uint64_t page_bytes = 64;
        for (;;) {
            if (!job_.rows.empty()) {
                LocationRecord row = std::move(job_.rows.front());
                job_.rows.pop_front();
                // A row may have waited in the queue since an earlier call, so a found file is
                // checked again against the roots and the authority just before it is handed out.
                if (row.status == "ok") {
                    const std::string_view path = row.path ? std::string_view(*row.path) : std::string_view{};
                    const std::optional<struct stat> st = RZ_TRY(check_locate_authority(path, job_.roots, job_.context));
                    if (!st) {
                        RZ_TRY(charge(support::saturating_mul(job_.located.size(), kLocatedSetSlotBytes)));
                        // A file that is gone loses its row and its id leaves the located set. The
                        // count falls below the number requested again, so the walk goes on and
                        // may find the session in a place not yet visited.
                        if (job_.located.take(row.session_id)) job_.located_bytes -= row.session_id.size();
                        continue;
                    }
                    // The revision is taken from the fresh status, so the answer describes the
                    // file as it is now and not as it was when queued.
                    std::string revision = revision_of(*st);
                    RZ_TRY(charge(revision.size()));
                    row.revision = std::move(revision);
                }
                const std::uint64_t t = RZ_TRY(snapshot_records::check_encoded_reply_bound(encode_location(row), snapshot_records::kPageDataBound));
                // Exceeding the job's total output fails the call, unlike a full page, which just
                // ends the page. The extra two bytes are charged per row here and in the additions
                // below.
                if (saturating_add(saturating_add(job_.output_bytes, t), 2) > output_bound)
                    return Error::output_limit("location output budget exhausted");
                // The row goes back to the front of the queue, which keeps the order, and is
                // checked again on the next page. Nothing has been added to the counters for it
                // yet, so it is not counted twice.
                if (saturating_add(page_bytes, t) >= 1'042'431 || page_.size() >= kLocatePageRows) {
                    job_.rows.push_front(std::move(row));
                    return support::Unit{};
                }
                job_.output_bytes = saturating_add(job_.output_bytes, t + 2);
                // After the starting 64, a first row of 300 encoded bytes brings the page to 366.
                page_bytes = saturating_add(page_bytes, t + 2);
                job_.emitted += 1;
                page_.push_back(std::move(row));
                continue;
            }
            if (job_.finished || page_bytes > 1'042'431) return support::Unit{};
            // Comparing counts is enough, because requested ids are unique and the located set
            // takes in requested ids only. Once every session is found the rest of the tree is not
            // walked.
            if (job_.located.size() >= job_.requested.size()) {
                job_.finished = true;
                return support::Unit{};
            }
            // Sessions not found when a limit ends the walk are reported as "incomplete", since
            // unseen entries might still hold them. "missing" is kept for a walk that ran to its
            // end.
            if (job_.examined >= job_.limits.max_discovery_entries || job_.located.size() >= job_.limits.max_sources) {
                job_.finished = true;
                job_.truncated = true;
                RZ_TRY(write_session_rows("incomplete"));
                // The loop goes round again so that the rows just queued are handed out, on this
                // page if they fit.
                continue;
            }
            // The page's share is used up but the job is not finished, so the caller stores it and
            // a later call goes on from the same open directories.
            if (job_.examined >= budget) return support::Unit{};
            RZ_TRY(walk_step());
        }
    }

    std::vector<LocationRecord> take_page() { return std::move(page_); }
    const std::vector<LocatedPair>& pairs() const { return pairs_; }

private:
    Result<support::Unit> charge(std::uint64_t n) {
        if (n == 0) return support::Unit{};
        return charge_reservation_bytes(owner_, reservation_, job_.context, n);
    }

    // Queues a row for each requested id not located, in the order of the request. The whole batch
    // is priced and charged before the queue changes, so a refused charge leaves no partial set of
    // rows.
    Result<support::Unit> write_session_rows(std::string_view status) {
        std::vector<std::string_view> missing;
        for (const std::string& id : job_.requested)
            if (!job_.located.contains(id)) missing.push_back(id);
        std::uint64_t need = 0;
        std::uint64_t slots = job_.row_slots;
        std::uint64_t length = job_.rows.size();
        for (std::string_view id : missing) {
            // The push is applied to local copies of the slot count and length, so each row is
            // priced as if the previous ones were already queued. The job's own count is set after
            // the charge succeeds.
            need = saturating_add(need, push_slots(length++, slots, kRowQueueSlotBytes, true));
            need = saturating_add(need, 476 + status.size() + id.size());
        }
        RZ_TRY(charge(need));
        job_.row_slots = slots;
        for (std::string_view id : missing)
            job_.rows.push_back(location_row(id, status, std::nullopt, std::nullopt));
        return support::Unit{};
    }

    // One entry of the innermost open directory, or the next root. A root or an entry
    // that vanished is passed over; whatever else cannot be resolved, is refused or cannot
    // be examined, opened or read on fails the page.
    Result<support::Unit> walk_step() {
        std::string path;
        if (!job_.open.empty()) {
            // The innermost directory is read first, which makes the walk depth-first and lets it
            // stop between any two entries.
            OpenDirectory& dir = job_.open.back();
            int error = 0;
            const std::optional<discovery::DirEntry> entry = discovery::read_dir_entry(dir.listing, error);
            if (!entry) {
                // A read that failed is not the end: the entries after it were never seen.
                if (error != 0) return snapshot_budget::os_error_value({error, {}});
                // The finished directory leaves the stack, but its identity stays in the visited
                // set, so reaching it by another way does not list it again.
                job_.open.pop_back();
                return support::Unit{};
            }
            // Counted before the entry is looked at, so entries of no interest use up the limit
            // too. The roots themselves are not counted.
            job_.examined += 1;
            usage_.discovery_entries_examined = saturating_add(usage_.discovery_entries_examined, 1);
            path = discovery::join_path(dir.path, entry->name);
        } else if (!job_.pending_roots.empty()) {
            // Roots are taken from the back, so with roots A and B the walk starts at B. As the
            // first match for an id is kept, this order decides between two transcripts of the
            // same session in different roots.
            path = std::move(job_.pending_roots.back());
            job_.pending_roots.pop_back();
        } else {
            // No open directory and no root is left, so the walk has seen all it could reach and
            // the remaining ids are "missing".
            job_.finished = true;
            return write_session_rows("missing");
        }
        const std::optional<ExaminedPath> examined = RZ_TRY(examine_path(job_.context, path));
        if (!examined) return support::Unit{};
        const struct stat& st = examined->st;
        // The canonical path is passed on, so the entries below a linked directory are joined to
        // the directory's real location.
        if (S_ISDIR(st.st_mode)) return enter_directory(examined->canonical, st);
        if (!S_ISREG(st.st_mode)) return support::Unit{};
        // The name comes from the path as listed, not from the resolved one, so a link is matched
        // by its own name and not by its target's.
        const std::optional<std::string_view> stem = transcript_stem(path);
        if (!stem) return support::Unit{};
        const std::optional<std::string_view> id = match_requested_session(*stem, job_.requested_set);
        // A session already located keeps its first path, and later files with the same id are
        // passed over.
        if (!id || job_.located.contains(*id)) return support::Unit{};
        const std::string revision = revision_of(st);
        // The reply carries text in UTF-8, with invalid bytes replaced, while the pair for the
        // index keeps the path's original bytes.
        const std::string text = support::utf8_lossy(path);
        std::uint64_t row_slots = job_.row_slots;
        std::uint64_t pair_slots = pair_slots_;
        // The id is paid for twice here, for the located set and the pair, and once more as the
        // base of the row's charge.
        std::uint64_t need = saturating_add(job_.located.growth_cost(1), 2 * id->size());
        need = saturating_add(need, location_row_bytes(id->size(), text, revision));
        need = saturating_add(need, push_slots(job_.rows.size(), row_slots, kRowQueueSlotBytes, false));
        need = saturating_add(need, path.size());
        need = saturating_add(need, push_slots(pairs_.size(), pair_slots, kLocatedPairSlotBytes, false));
        RZ_TRY(charge(need));
        // The slot counts change only after the charge went through, so a refusal leaves the job's
        // accounting as it was.
        push_slots(job_.rows.size(), job_.row_slots, kRowQueueSlotBytes, true);
        push_slots(pairs_.size(), pair_slots_, kLocatedPairSlotBytes, true);
        // The matched id is a view into path, so it is copied here, before path is moved into the
        // pair below.
        const std::string located_id(*id);
        job_.located.insert(located_id, true);
        job_.located_bytes += located_id.size();
        job_.rows.push_back(location_row(located_id, "ok", text, revision));
        pairs_.emplace_back(located_id, std::move(path));
        return support::Unit{};
    }

    // Opens a directory and puts it on top of the walk's stack, unless the walk has been there
    // already. The charge comes first, so no listing is opened that has not been paid for.
    Result<support::Unit> enter_directory(const std::string& path, const struct stat& st) {
        const FileIdentity id{static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev)),
                              static_cast<std::uint64_t>(st.st_ino), 0};
        // Directories are recognised by device and inode, not by path. A link inside a tree that
        // points back to one of its parents resolves to a known identity and is skipped, so the
        // walk cannot go round in circles.
        if (job_.visited.contains(id)) return support::Unit{};
        std::uint64_t slots = job_.open_slots;
        std::uint64_t need = saturating_add(path.size(), 48);
        need = saturating_add(need, identity_growth_bytes(job_.visited));
        need = saturating_add(need, push_slots(job_.open.size(), slots, kOpenDirectorySlotBytes, false));
        RZ_TRY(charge(need));
        add_identity(job_.visited, id);
        // Listed as opened, even if another directory took the path's place since its
        // status: each of its entries is resolved and checked again on its own.
        std::optional<discovery::DirListing> listing = discovery::DirListing::open(path);
        if (!listing) return snapshot_budget::os_error_value({errno, {}});
        push_slots(job_.open.size(), job_.open_slots, kOpenDirectorySlotBytes, true);
        job_.open.push_back(OpenDirectory{path, std::move(*listing)});
        return support::Unit{};
    }

    SnapshotOwner& owner_;
    LocationJob& job_;
    AdmittedBytes& reservation_;
    snapshot_budget::OwnerCounters& usage_;
    std::vector<LocationRecord> page_;
    std::vector<LocatedPair> pairs_;
    // Starts at zero on each page because the pairs are collected afresh, unlike the slot counts
    // held in the job.
    std::uint64_t pair_slots_ = 0;
};

// The reason is given as a view and copied into the result, which then owns its text.
OperationResult located_data(std::vector<LocationRecord> rows, std::optional<std::string> cursor,
                             std::optional<std::string_view> reason) {
    std::optional<std::string> why;
    if (reason) why.emplace(*reason);
    return OperationResult{LocatedData{{}, std::move(rows)}, std::move(cursor), std::move(why)};
}

}  // namespace

// Returns the file's status if the path lies under one of the roots and is still a regular file
// there. None means there is nothing to report at this path, while a refusal by the authority or
// another system error is returned as an error.
Result<std::optional<struct stat>> check_locate_authority(std::string_view path,
                                                                  const std::vector<std::string>& roots,
                                                                  const snapshot_budget::CallContext& context) {
    bool under = false;
    for (const std::string& root : roots) {
        // A root is compared as written, then as resolved, because the walk's paths are built from
        // canonical directories. With a root "/data/link" that leads to "/srv/logs", the path
        // "/srv/logs/a.jsonl" matches only the second way. A root that no longer resolves just
        // fails to match.
        if (path_is_within(path, root)) under = true;
        else if (auto canonical = snapshot_budget::resolve_realpath(root); canonical.ok() && path_is_within(path, canonical.value()))
            under = true;
        if (under) break;
    }
    // This is not an error: the shared index may hold a path that an earlier call found under
    // different roots.
    if (!under) return std::optional<struct stat>();
    const std::optional<ExaminedPath> examined = RZ_TRY(examine_path(context, path));
    if (!examined || !S_ISREG(examined->st.st_mode)) return std::optional<struct stat>();
    return std::optional<struct stat>(examined->st);
}

// Runs one page for a new or a resumed job, then either finishes or stores the job under the
// token. It owns the job, so if it fails the job is dropped and its walk cannot be continued.
OperationOutcome write_locate_page(SnapshotOwner& owner, std::string token, LocationJob job, AdmittedBytes& reservation,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    RZ_TRY(status::check_request_live(cancel, job.limits.deadline_unix_ms));
    LocatePage page(owner, job, reservation, usage);
    RZ_TRY(page.run());
    // This takes the state lock itself, so it has to come before the lock is taken below. The
    // pairs are offered to the index even if storing the cursor is refused afterwards.
    index_located_pairs(owner, page.pairs(), job.context);
    std::vector<LocationRecord> rows = page.take_page();
    // A finished walk can still have rows waiting that did not fit, and these need a cursor for
    // another page. A reason is given here only when a limit cut the walk short.
    if (job.finished && job.rows.empty())
        return located_data(std::move(rows), std::nullopt,
                            job.truncated ? std::optional(kBoundedLocationIncomplete) : std::nullopt);

    StateLock locked = lock_snapshot_state(owner);
    const std::uint64_t now = now_unix_ms();
    maintain_retained_ledger(*locked, now);
    const std::uint64_t cap = RZ_TRY(lease_cap_for_context(owner, job.context));
    LocationCursorTable& cursors = locked->located.cursors;
    if (cursors.size() >= cap)
        return Error{"location cursor admission exhausted", ErrorKind::lease_limit};
    // The expiry is renewed with each stored page but cannot pass the request's deadline. With now
    // at 1000, a lease of 500 and a deadline of 1200, the cursor expires at 1200.
    job.expires_unix_ms = std::min(job.limits.deadline_unix_ms, saturating_add(now, owner.settings.max_lease_ms));
    const std::uint64_t pledge =
        saturating_add(saturating_add(token.size(), job.claimant.size()), ledger::kContinuationPledgeBytes);
    // Worked out before the slot is reserved and the job is moved away, as both would change the
    // figures. The token is counted here and again within the pledge.
    const std::uint64_t need = saturating_add(
        saturating_add(saturating_add(token.size(), location_cursor_bytes(job)), cursors.insert_cost(token)), pledge);
    // Payment comes before the table is touched, so a refusal stores nothing.
    RZ_TRY(pay_from_guard(owner, *locked, reservation, job.context, need));
    cursors.reserve_slot(token);
    // The page object still refers to the job moved from here, so its rows and pairs must have
    // been taken before this point.
    cursors.insert(token, std::move(job));
    cursors.pledge(token, pledge);
    return located_data(std::move(rows), std::move(token), kLocationPageIncomplete);
}

namespace {

// Each id in turn: a string, of 1 to 256 bytes, not met before; the first id that fails
// decides the error.
Result<std::uint64_t> validate_session_ids(const value::Value& ids) {
    std::uint64_t total = 0;
    // Holds views into the request's strings, so finding duplicates copies no text; the request
    // must stay alive throughout.
    std::unordered_set<std::string_view> seen;
    for (const value::Value& id : ids.as_array()) {
        if (!id.is_string()) return snapshot_budget::invalid_request_error("invalid session id");
        const std::string_view text = id.as_string();
        if (text.empty() || text.size() > 256 || !seen.insert(text).second)
            return snapshot_budget::invalid_request_error("invalid or duplicate session id");
        // The sum cannot overflow, because each id has at most 256 bytes and the caller has
        // bounded their number.
        total += text.size();
    }
    return total;
}

}  // namespace

// Starts a location job: the request is validated, its memory admitted, the roots resolved, the
// located index consulted, and the first page written. Members are checked in a fixed order, so a
// request with several faults is answered with the first one in that order.
OperationOutcome locate_sessions(SnapshotOwner& owner, const LocateRequest& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const snapshot_budget::Limits limits = RZ_TRY(request.checked(&LocateMembers::limits));
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    RZ_TRY(request.reached(&LocateMembers::session_ids));
    const value::Value* ids = &request.session_ids;
    const std::uint64_t id_count = ids->as_array().size();
    if (id_count < 1 || id_count > kLocateRequestIds || id_count > limits.max_items)
        return snapshot_budget::invalid_request_error("location request exceeds session item bound");
    const std::uint64_t id_bytes = RZ_TRY(validate_session_ids(*ids));
    RZ_TRY(request.reached(&LocateMembers::roots));
    const value::Value* roots = &request.roots;
    const std::uint64_t root_count = roots->as_array().size();
    if (root_count < 1 || root_count > kLocateRequestRoots) return snapshot_budget::invalid_request_error("invalid root count");
    const std::string_view claimant = RZ_TRY(context.claimant());
    std::uint64_t root_bytes = 0;
    // Roots that are not strings are passed over here and refused in the loop further down, after
    // the admission.
    for (const value::Value& root : roots->as_array())
        if (root.is_string()) root_bytes += root.as_string().size();

    std::uint64_t first = saturating_add(kLocationJobRecordBytes, claimant.size());
    first = saturating_add(first, support::saturating_mul(support::kTextSlotBytes, id_count + root_count));
    // Ids are stored in the list and in the lookup set, roots in the full list and in the pending
    // list, so both are paid for twice. Two ids of 36 bytes account for 144.
    first = saturating_add(first, 2 * id_bytes + 2 * root_bytes);
    first = saturating_add(first, value::estimate_value_bytes(context.document()));
    first = saturating_add(first, support::table_growth_bytes_from(0, 0, id_count));
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, first));

    LocationJob job;
    // Reserved in one go to the size priced above. The assertion catches a table that grows
    // differently from its prediction, which would make the admitted bytes wrong.
    job.requested_set.reserve_slots(id_count);
    RZ_ASSERT(job.requested_set.tier() == support::table_capacity_for(0, 0, id_count),
              "retained table landed off its predicted tier");
    job.requested.reserve(id_count);
    for (const value::Value& id : ids->as_array()) {
        job.requested.emplace_back(id.as_string());
        job.requested_set.insert(std::string(id.as_string()), true);
    }
    job.requested_bytes = id_bytes;
    RZ_TRY(charge_reservation_bytes(owner, reservation, context, kWalkWorkingBytes));

    for (const value::Value& root : roots->as_array()) {
        if (!root.is_string()) return snapshot_budget::invalid_request_error("invalid root");
        auto canonical = snapshot_budget::resolve_realpath(root.as_string());
        // A root that does not resolve fails the request at this point, even if it is merely
        // absent. Once the walk has begun, a root that vanishes is passed over instead.
        if (!canonical.ok()) return snapshot_budget::os_error_value(canonical.error());
        RZ_TRY(read_authority(context, std::string_view(canonical.value())));
        // The root is kept as the caller wrote it and resolved again when it is walked or
        // compared, so a link changed between pages is followed to its new target.
        job.roots.emplace_back(root.as_string());
    }
    // The walk uses up the pending copy, while the full list stays for checking rows on every
    // page.
    job.pending_roots = job.roots;
    job.root_bytes = root_bytes;

    // What an earlier locate found, re-checked before it is answered.
    std::vector<LocatedPair> cached;
    {
        // Entries are counted, paid for and copied within one hold of the lock, so the index
        // cannot change between the two passes and the copies match the sum charged.
        StateLock locked = lock_snapshot_state(owner);
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        for (const std::string& id : job.requested) {
            if (const LocatedEntry* entry = locked->located.index.find(id)) {
                ++count;
                bytes = saturating_add(bytes, id.size() + entry->value.size());
            }
        }
        const std::uint64_t need = saturating_add(support::saturating_mul(count, kLocatedPairSlotBytes), bytes);
        RZ_TRY(admit_storage_bytes(owner, *locked, context, need));
        RZ_TRY(reservation.grow(owner.state, *locked, need));
        for (const std::string& id : job.requested)
            if (const LocatedEntry* entry = locked->located.index.find(id)) cached.emplace_back(id, entry->value);
    }
    std::vector<LocatedPair> refresh;
    // The lock is released by now, because the checks below make file system calls that could hold
    // up other users of the state.
    for (LocatedPair& pair : cached) {
        const std::optional<struct stat> st = RZ_TRY(check_locate_authority(pair.second, job.roots, context));
        // A remembered path that no longer holds adds no row, and its id stays unlocated so that
        // the walk searches for it.
        if (!st) continue;
        const std::string revision = revision_of(*st);
        const std::string text = support::utf8_lossy(pair.second);
        std::uint64_t slots = job.row_slots;
        std::uint64_t need = saturating_add(job.located.growth_cost(1), pair.first.size());
        need = saturating_add(need, location_row_bytes(pair.first.size(), text, revision));
        need = saturating_add(need, push_slots(job.rows.size(), slots, kRowQueueSlotBytes, false));
        need = saturating_add(need, kLocatedPairSlotBytes);
        RZ_TRY(charge_reservation_bytes(owner, reservation, context, need));
        job.row_slots = slots;
        job.located.insert(pair.first, true);
        job.located_bytes += pair.first.size();
        job.rows.push_back(location_row(pair.first, "ok", text, revision));
        refresh.push_back(std::move(pair));
    }
    // Confirmed pairs are indexed again to give them a new deadline, so sessions that keep being
    // asked for stay in the index longer.
    index_located_pairs(owner, refresh, context);

    std::string token = mint_owner_token(owner, "location");
    job.claimant = std::string(claimant);
    // The job carries its own copy of the context, since write_locate_page checks the authority
    // and charges memory through the job.
    job.context = context.document();
    job.limits = limits;
    job.expires_unix_ms = std::min(limits.deadline_unix_ms, saturating_add(now_unix_ms(), owner.settings.max_lease_ms));
    // The outcome is kept rather than passed through RZ_TRY, so that the release below is reached
    // on failure as well.
    auto done = write_locate_page(owner, std::move(token), std::move(job), reservation, cancel, usage);
    reservation.release();
    return done;
}

// Tells whether a stored job was bound to a different registry generation or admission. None means
// no location job has this token, which is distinct from false. It takes the state itself and does
// no locking, so the caller must hold the lock.
std::optional<bool> location_binding_differs(SnapshotState& state, std::string_view token,
                                             std::string_view registry_generation, std::string_view admission) {
    const LocationJob* job = state.located.cursors.find(token);
    if (job == nullptr) return std::nullopt;
    return binding_differs(job->context, registry_generation, admission);
}

namespace {

// A stored job taken out of its table and held by the resuming request, within the same
// hold of the lock; none when no job is stored under the token.
Result<std::optional<HeldEntry<LocationJob>>> hold_location(SnapshotOwner& owner, std::string_view token,
                                                                    const snapshot_budget::CallContext& context) {
    StateLock locked = lock_snapshot_state(owner);
    const LocationJob* stored = locked->located.cursors.find(token);
    if (stored == nullptr) return std::optional<HeldEntry<LocationJob>>();
    // Checked before the job is taken out, so a call by another claimant leaves the cursor usable
    // for its owner.
    if (claimant_differs(context, stored->claimant)) return location_claimant_differs();
    // Taking the job under the same lock as the lookup makes a cursor good for one call: of two
    // calls racing for it, the second finds nothing.
    LocationJob job = std::move(*locked->located.cursors.take(token));
    const std::uint64_t bytes = location_cursor_bytes(job);
    return std::optional<HeldEntry<LocationJob>>(hold_resumed_entry(owner, *locked, std::move(job), bytes));
}

}  // namespace

// Continues a stored job with its next page. None means the token does not name a location job,
// and a failure is returned as an outcome inside the optional, so the caller can tell the two
// apart.
std::optional<OperationOutcome> resume_location(SnapshotOwner& owner, std::string_view token,
                                                const snapshot_budget::CallContext& context,
                                                const status::CancellationToken& cancel,
                                                snapshot_budget::OwnerCounters& usage) {
    auto held = hold_location(owner, token, context);
    if (!held.ok()) return OperationOutcome(std::move(held).error());
    if (!held->has_value()) return std::nullopt;
    HeldEntry<LocationJob>& entry = **held;
    // Pays for the resuming call's context and the walk's working memory. A refusal here comes
    // after the job left its table, so the cursor is spent.
    const std::uint64_t charge = saturating_add(value::estimate_value_bytes(context.document()), kWalkWorkingBytes);
    if (auto charged = charge_reservation_bytes(owner, entry.bytes, context, charge); !charged.ok())
        return OperationOutcome(std::move(charged).error());
    // From here on, authority checks and charges follow the resuming call's context. The limits,
    // including the deadline, remain those of the request that started the job.
    entry.record.context = context.document();
    // The same token is passed back in, so if more pages follow, the job is stored again under the
    // name the caller already has.
    OperationOutcome paged = write_locate_page(owner, std::string(token), std::move(entry.record), entry.bytes, cancel, usage);
    entry.bytes.release();
    return paged;
}

OperationOutcome run_locate(SnapshotOwner& owner, const LocateRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    return locate_sessions(owner, request, context, cancel, usage);
}

}  // namespace rz::core::snapshot_service
