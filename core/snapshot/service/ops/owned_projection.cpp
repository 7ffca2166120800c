// Publishing owned projections (pages planned, bytes moved from the admission to the node
// list), resuming and releasing their cursors, and the output admission before copying.
#include "core/snapshot/service/ops/owned_projection.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/accounting.hpp"
#include "core/support/clock.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

namespace se = status;

// The token is checked with no deadline. A size equal to the bound is still admitted, and the
// returned reservation is the caller's to hold while it copies.
se::Result<AdmittedBytes> admit_owned_projection_output(SnapshotOwner& owner, const snapshot_budget::CallContext& context,
                                                                const status::CancellationToken& token,
                                                                std::uint64_t n) {
    RZ_TRY(status::check_request_live(token, status::kNoDeadline));
    if (n > kOwnedProjectionOutputBound) return se::Error::output_limit("owned projection output limit");
    return admit_accounted_bytes(owner, context, n);
}

}  // namespace rz::core::snapshot_service

namespace rz::core::snapshot_service {

namespace {

namespace sc = snapshot_records;
using support::saturating_add;
using support::saturating_mul;
using value::Value;

constexpr std::string_view kStaleCursor = "owned projection cursor is stale";

// An unlisted node, a mismatch in position, claimant or context, and a passed expiry all give this
// one error, so the caller cannot tell them apart.
se::Error stale_cursor() { return {std::string(kStaleCursor), se::ErrorKind::stale_cursor}; }
se::Error output_limit() { return sc::owned_projection_output_limit_error(); }

// Checked arithmetic of the admission sizes: an overflow is the output limit.
struct Checked {
    // The value means something only while `overflow` is false, so callers must test the flag
    // before they use `n`.
    std::uint64_t n = 0;
    bool overflow = false;
    Checked& add(std::uint64_t v) {
        // The flag is sticky: once it is set, the short circuit skips further arithmetic and `n`
        // stays at its wrapped value. Adding 1 to the largest value leaves 0 with the flag set,
        // and adding 5 after that changes nothing.
        overflow = overflow || __builtin_add_overflow(n, v, &n);
        return *this;
    }
    // Multiplies all that was summed so far, so the order of a chain matters: add(2).mul(3).add(1)
    // gives 7, not 9.
    Checked& mul(std::uint64_t v) {
        overflow = overflow || __builtin_mul_overflow(n, v, &n);
        return *this;
    }
};

// Counts the capacity, not the length, because the accounting is of memory held.
std::uint64_t text_capacity(const std::string& s) { return s.capacity(); }

// Plans the pages of the node's records, each the most records (at most 256) whose page
// fits the reply ceiling and keeps the published total within the node's budget.
se::Result<support::Unit> plan_owned_pages(sc::OwnedNode& node) {
    const sc::OwnedPageInputs inputs{node.metadata, node.usage, node.work, node.field, node.token, node.records, 0};
    const std::uint64_t n = node.records.size();
    const std::uint64_t budget = node.output_budget;
    // With no records there is still one page, so the metadata, usage and work reach the caller
    // and the writer has a plan to follow.
    if (n == 0) {
        const sc::OwnedPagePlan plan = RZ_TRY(sc::measure_owned_page(inputs, 0, 0, 0, snapshot_records::kOwnedPageCeiling,
                                                                     node.cancellation, node.deadline_unix_ms));
        if (plan.published_end > budget) return output_limit();
        node.pages.push_back(plan);
        return support::Unit{};
    }
    // `planned` is the index of the first record not yet on a page; `published` is the running
    // output total, which each measurement takes as its start and returns as `published_end`.
    std::uint64_t planned = 0;
    std::uint64_t published = 0;
    while (planned < n) {
        RZ_TRY(status::check_request_live(node.cancellation, node.deadline_unix_ms));
        std::uint64_t lo = 1;
        // Binary search for the largest record count that fits, relying on a page that fits still
        // fitting with fewer records. With 600 records left the range is 1 to 256: 128 is tried
        // first, then 192 if it fits or 64 if it does not.
        std::uint64_t hi = std::min<std::uint64_t>(n - planned, sc::kOwnedPageRecords);
        std::optional<sc::OwnedPagePlan> best;
        while (lo <= hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            auto plan = sc::measure_owned_page(inputs, planned, mid, published, snapshot_records::kOwnedPageCeiling,
                                               node.cancellation, node.deadline_unix_ms);
            const bool fits = plan.ok() && plan->published_end <= budget;
            // An output limit only means that this count is too large, so the search goes on with
            // fewer. Any other error, such as a cancellation, ends the planning.
            if (!plan.ok() && plan.error().kind != se::ErrorKind::output_limit) return std::move(plan).error();
            if (fits) {
                best = *plan;
                lo = mid + 1;
            } else {
                // `mid` is at least 1, so `hi` can reach 0 but never wraps below it, and the loop
                // then ends.
                hi = mid - 1;
            }
        }
        // Not even one record fits. It is measured again without a ceiling, only to learn its size
        // for the message.
        if (!best) {
            auto alone = sc::measure_owned_page(inputs, planned, 1, published, support::kU64Max, node.cancellation,
                                                node.deadline_unix_ms);
            if (!alone.ok()) return std::move(alone).error();
            std::string message = "owned page for record " + std::to_string(planned) + " of " + node.field +
                                  " needs " + std::to_string(alone->page_bytes) + " bytes";
            // Two bounds can refuse a lone record, and the message names the one that did: a page
            // over the ceiling is reported as such, otherwise what is left of the budget was too
            // small.
            if (alone->page_bytes > snapshot_records::kOwnedPageCeiling)
                message += ", over the " + std::to_string(snapshot_records::kOwnedPageCeiling) + "-byte reply bound";
            else
                message += ", over the " + std::to_string(support::saturating_sub(budget, published)) +
                           "-byte remaining publication budget";
            return se::Error::output_limit(std::move(message));
        }
        // A plan found by the search holds at least one record, so each turn advances and the loop
        // ends.
        node.pages.push_back(*best);
        planned += best->record_count;
        published = best->published_end;
    }
    return support::Unit{};
}

// Puts the node into the list; its bytes move from the reservation to the list.
se::Result<support::Unit> commit_owned_publication(SnapshotOwner& owner, AdmittedBytes& reservation,
                                                           std::uint64_t bytes, const snapshot_budget::CallContext& context,
                                                           sc::OwnedNode node) {
    // The bytes must already be reserved with this same owner, since the hand-over below moves
    // them and admits nothing new.
    if (!reservation.belongs_to(owner.state) || reservation.bytes() < bytes)
        return se::Error{"owned publication bytes were not reserved", se::ErrorKind::retained_limit};
    StateLock state = lock_snapshot_state(owner);
    // Checked again under the lock, because time may have passed while waiting for it. The
    // deadline itself already counts as expired.
    if (now_unix_ms() >= node.deadline_unix_ms)
        return se::Error{"owned projection deadline expired", se::ErrorKind::deadline};
    // The leases are validated under the same lock that covers the insertion, so the state they
    // were checked in is the one the node enters.
    for (const Value& handle : node.handles) RZ_TRY(validate_lease(owner, *state, handle, context));
    RZ_TRY(sc::insert_owned_node(state->owned_nodes, std::move(node)));
    // Comes after the insertion, so when that fails the bytes remain with the reservation and the
    // list is not charged for a node it does not hold.
    reservation.hand_over(*state, bytes);
    return support::Unit{};
}

// What a resuming call presents: domain and position come from the cursor's text, claimant and
// digest from the call's context. They are compared with the values stored in the node.
struct ParsedCursor {
    std::string domain;
    std::uint64_t position = 0;
    std::string claimant;
    support::Sha256Digest digest{};
};

// The node the cursor names, left listed: its accounted bytes.
se::Result<std::uint64_t> refresh_owned_projection_cursor(SnapshotOwner& owner, const ParsedCursor& cursor) {
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    const sc::OwnedNode* node = state->owned_nodes.find(cursor.domain);
    if (node == nullptr) return stale_cursor();
    RZ_TRY(check_owned_projection_cursor(*node, cursor.position, cursor.claimant, cursor.digest, now_unix_ms()));
    // Returns a number and not the node, because the pointer is good only while the lock is held
    // and the lock ends with this function.
    return node->accounted_bytes;
}

// The node the cursor names, taken out of the list; its bytes move into the reservation.
se::Result<sc::OwnedNode> validate_owned_projection_cursor(SnapshotOwner& owner, AdmittedBytes& reservation,
                                                                   std::uint64_t bytes, const ParsedCursor& cursor) {
    if (!reservation.belongs_to(owner.state))
        return se::Error::invalid_request("projection reservation belongs to another owner");
    StateLock state = lock_snapshot_state(owner);
    // The node is looked up and checked a second time because the lock was released after the
    // refresh, and another call may have taken the node in between.
    const sc::OwnedNode* found = state->owned_nodes.find(cursor.domain);
    if (found == nullptr) return stale_cursor();
    RZ_TRY(check_owned_projection_cursor(*found, cursor.position, cursor.claimant, cursor.digest, now_unix_ms()));
    // Taking the node out means that only one call can continue it. A second resume with the same
    // cursor finds nothing listed and gets the stale error.
    std::optional<sc::OwnedNode> node = sc::take_owned_node(state->owned_nodes, cursor.domain);
    RZ_ASSERT(node.has_value(), "a node found under the lock is still listed");
    // Done under the lock that covered the removal, so the bytes follow the node in one step.
    RZ_TRY(reservation.grow(owner.state, *state, bytes));
    return std::move(*node);
}

// Withdraws the node the cursor names (when it is current): whether one went.
se::Result<bool> release_owned_projection_locked(SnapshotOwner& owner, std::string_view cursor,
                                                         const snapshot_budget::CallContext& context) {
    // Takes the state lock itself, in spite of its name; both callers in this file call it without
    // holding that lock.
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    const std::string_view claimant = RZ_TRY(context.claimant());
    return sc::resolve_owned_projection_cursor(state->owned_nodes, cursor, claimant);
}

// The token starts with kOwnedCursorPrefix, by which a resume recognises the cursor, and the
// position must equal the node's own when the cursor comes back.
std::string cursor_of(const sc::OwnedNode& node) { return node.token + ":" + std::to_string(node.position); }

// The steps after a page was written: the node back into the list when pages remain, the
// two live checks (withdrawing the node again when one fails), the cursor's exposure.
se::Result<OwnedPage> finish_owned_page(SnapshotOwner& owner, const snapshot_budget::CallContext& context,
                                                const status::CancellationToken& token, std::string page,
                                                AdmittedBytes reservation, sc::OwnedNode node) {
    std::optional<std::string> cursor;
    // Copied now because the node may be moved into the list below, while both values are still
    // needed afterwards.
    const status::CancellationToken node_token = node.cancellation;
    const std::uint64_t deadline = node.deadline_unix_ms;
    // With no pages left this was the last one: no cursor is made, the node ends with this call,
    // and its bytes are not handed to the list.
    if (!node.pages.empty()) {
        // The cursor and the byte count are read before the node is moved away in the commit.
        cursor = cursor_of(node);
        const std::uint64_t bytes = node.accounted_bytes;
        RZ_TRY(commit_owned_publication(owner, reservation, bytes, context, std::move(node)));
    }
    // On a resume the node carries the token of the call that published it, which may differ from
    // the token of the current call, so either one can stop the page. Both are held to the node's
    // deadline.
    auto live = status::check_request_live(node_token, deadline);
    if (live.ok()) live = status::check_request_live(token, deadline);
    if (!live.ok()) {
        // The page will not be returned, so nobody would receive the cursor to the node just
        // listed, and it is taken back. The liveness error is the one reported unless the
        // withdrawal itself fails.
        if (cursor) RZ_TRY(release_owned_projection_locked(owner, *cursor, context));
        return std::move(live).error();
    }
    // The page hands out its cursor alone: it names no lease of its own.
    ReplyFacts handed;
    handed.cursor = cursor;
    RZ_TRY(expose_reply_leases(owner, handed, context, false));
    // The reservation leaves together with the page, so what was not handed to the list stays
    // reserved in the caller's hands.
    return OwnedPage{std::move(page), std::move(reservation)};
}

}  // namespace

// Sums saturate, so an overflow shows as the largest size and not as a small one. It counts
// strings, records and page plans as they stand, so it has to run after the node is filled and
// planned.
std::uint64_t measure_owned_record_bytes(const sc::OwnedNode& node) {
    std::uint64_t n = sizeof(sc::OwnedNode);
    n = saturating_add(n, text_capacity(node.token));
    n = saturating_add(n, text_capacity(node.claimant));
    n = saturating_add(n, text_capacity(node.field));
    n = saturating_add(n, saturating_mul(node.handles.capacity(), sizeof(Value)));
    for (const Value& h : node.handles) n = saturating_add(n, value::estimate_value_bytes(h));
    n = saturating_add(n, saturating_mul(node.records.size(), sizeof(std::string)));
    for (const std::string& r : node.records) n = saturating_add(n, text_capacity(r));
    n = saturating_add(n, saturating_mul(node.pages.size(), sizeof(sc::OwnedPagePlan)));
    n = saturating_add(n, value::estimate_value_bytes(node.metadata));
    n = saturating_add(n, value::estimate_value_bytes(node.usage));
    n = saturating_add(n, value::estimate_value_bytes(node.work));
    return saturating_add(n, sc::kCancellationTokenBytes);
}

se::Result<support::Unit> check_owned_projection_cursor(const sc::OwnedNode& node, std::uint64_t position,
                                                                std::string_view claimant,
                                                                const support::Sha256Digest& digest,
                                                                std::uint64_t now) {
    // All three values must match and the expiry must lie ahead; a node that expires at exactly
    // `now` is stale. Cancellation and the deadline are tested last and keep their own errors.
    if (node.position != position || node.claimant != claimant || node.context_digest != digest ||
        now >= node.expires_unix_ms)
        return stale_cursor();
    return status::check_request_live(node.cancellation, node.deadline_unix_ms);
}

// Tests the arguments and the producer's accounting first, then reserves bytes, and only then
// copies the records into a node. The node is planned, measured and its first page written before
// it is listed, so an error up to that point leaves nothing published.
se::Result<OwnedPage> publish_owned_projection(SnapshotOwner& owner, const Value& request,
                                                       const snapshot_budget::CallContext& context,
                                                       const status::CancellationToken& token, const Value& metadata,
                                                       std::string_view field, std::span<const std::string_view> records,
                                                       const Value& usage, const Value& work) {
    for (const Value* object : {&metadata, &usage, &work}) RZ_TRY(snapshot_budget::require_projection_objects(*object));
    if (field.empty() || field.size() > 256) return se::Error::invalid_request("invalid publication field");
    if (records.size() > kOwnedRecordBound)
        return se::Error::output_limit("owned projection of " + std::string(field) + " has " +
                                               std::to_string(records.size()) + " records, over the " +
                                               std::to_string(kOwnedRecordBound) + "-record bound");
    // Only the lengths are summed here, so an oversized set is refused before a record is copied.
    Checked raw;
    for (const std::string_view r : records) raw.add(r.size());
    if (raw.overflow) return output_limit();
    if (raw.n > kOwnedRawBytesBound)
        return se::Error::output_limit("owned projection of " + std::string(field) + " needs " +
                                               std::to_string(raw.n) + " raw record bytes, over the " +
                                               std::to_string(kOwnedRawBytesBound) + "-byte bound");
    const OwnedPublicationRequest asked(request);
    // `caps` refers into `asked`, so the limits must be known to have been read before any of them
    // is used.
    RZ_TRY(asked.reached(&OwnedPublicationMembers::limits));
    const PublicationLimits& caps = asked.limits;
    const ProducerWork spent = codec::read_tree(work, kProducerWork);
    using Count = std::uint64_t;
    // Pairs each amount of work with the limit it must keep to, so the loop below can treat the
    // four alike. An amount equal to its limit passes: 10 items under a limit of 10 are accepted,
    // 11 are refused as incomplete.
    const std::array<std::pair<Count ProducerWork::*, Count PublicationLimits::*>, 4> work_within{
        {{&ProducerWork::read_bytes, &PublicationLimits::max_read_bytes},
         {&ProducerWork::events, &PublicationLimits::max_events},
         {&ProducerWork::items, &PublicationLimits::max_items},
         {&ProducerWork::output_bytes, &PublicationLimits::max_output_bytes}}};
    for (const auto& [used, cap] : work_within) {
        const std::uint64_t amount = RZ_TRY(codec::checked(kProducerWork, spent, used));
        if (amount > RZ_TRY(codec::checked(kPublicationLimits, caps, cap)))
            return se::Error{"producer work exceeded publication limits", se::ErrorKind::incomplete};
    }
    // The records really passed are held to the item limit too, since their number need not equal
    // the items the work states.
    if (records.size() > RZ_TRY(codec::checked(kPublicationLimits, caps, &PublicationLimits::max_items)))
        return se::Error{"publication item limit", se::ErrorKind::incomplete};
    // Only a number other than 0 is refused; a missing member passes.
    if (const Value* published = spent.published_output_bytes;
        published != nullptr && published->is_number() && !(*published == Value::from_u64(0)))
        return se::Error::invalid_request("published work cannot start another owned operation");
    const ProducerUsage produced_usage = codec::read_tree(usage, kProducerUsage);
    const std::uint64_t produced = RZ_TRY(codec::checked(kProducerUsage, produced_usage, &ProducerUsage::output_bytes));
    // The figure is optional in the work, but when given it must equal the usage's output bytes:
    // 400 against 500 is refused.
    if (const std::optional<std::uint64_t> given =
            RZ_TRY(codec::checked(kProducerWork, spent, &ProducerWork::produced_output_bytes));
        given && *given != produced)
        return se::Error::invalid_request("producer output accounting differs");
    RZ_TRY(asked.reached(&OwnedPublicationMembers::id));
    const std::uint64_t deadline = RZ_TRY(asked.checked(&OwnedPublicationMembers::deadline_unix_ms));
    // Becomes the node's output budget, which bounds the total over all its pages and not each
    // page alone.
    const std::uint64_t cap = std::min<std::uint64_t>(
        RZ_TRY(codec::checked(kPublicationLimits, caps, &PublicationLimits::max_output_bytes)), kOwnedRawBytesBound);
    RZ_TRY(status::check_request_live(token, deadline));

    Checked size;
    // The tripling covers everything added before it, while the record slots and the page
    // allowance are added once. With 1000 bytes summed and 10 records, the size is 3000 + 1440 +
    // kOwnedPageAdmissionBytes.
    size.add(field.size()).add(raw.n).add(value::estimate_value_bytes(request));
    size.add(value::estimate_value_bytes(context.document()));
    size.add(value::estimate_value_bytes(metadata)).add(value::estimate_value_bytes(usage));
    size.add(value::estimate_value_bytes(work)).mul(3);
    Checked slots;
    slots.add(records.size()).mul(144);
    size.add(slots.n).add(kOwnedPageAdmissionBytes);
    // `slots` keeps its own flag, which adding its value to `size` does not carry over, so both
    // are tested.
    if (size.overflow || slots.overflow) return output_limit();

    // The domain page: admission, the source lease, the node and its plan.
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, size.n));
    const Value* handle = RZ_TRY(codec::checked(kPublicationView, asked.view, &PublicationView::handle));
    // The node takes its expiry from the lease, apart from the request's deadline: passing the
    // first makes the cursor stale, passing the second gives a deadline error.
    const std::uint64_t expiry = RZ_TRY(resolve_handle_leases(owner, std::span<const Value>(handle, 1), context, deadline));
    sc::OwnedNode node;
    node.token = std::string(sc::kOwnedCursorPrefix) + mint_owner_token(owner, "owned-domain");
    node.handles.push_back(*handle);
    node.field = std::string(field);
    node.cancellation = token;
    node.deadline_unix_ms = deadline;
    node.expires_unix_ms = expiry;
    node.metadata = metadata;
    node.usage = usage;
    node.work = work;
    node.output_budget = cap;
    for (const std::string_view r : records) {
        // Checked for each record, so a cancelled call stops in the middle of a long copy.
        RZ_TRY(status::check_request_live(token, deadline));
        node.records.emplace_back(r);
    }
    // The plan measures pages from the token, field, metadata, usage, work and records, so all of
    // them must be final by now.
    RZ_TRY(plan_owned_pages(node));
    node.claimant = std::string(RZ_TRY(context.claimant()));
    // A resume must come with a context document of the same digest, or its cursor is stale.
    node.context_digest = RZ_TRY(sc::digest_canonical_value(context.document()));
    // Follows the last field that adds to the size. The figure is stored and used again for each
    // later move of the node's bytes.
    node.accounted_bytes = measure_owned_record_bytes(node);

    std::string page = RZ_TRY(sc::write_owned_page(node, token));
    // Planning and writing took time, so the leases are resolved once more; the node keeps the
    // expiry found the first time.
    RZ_TRY(resolve_handle_leases(owner, node.handles, context, deadline));
    RZ_TRY(status::check_request_live(token, deadline));
    return finish_owned_page(owner, context, token, std::move(page), std::move(reservation), std::move(node));
}

se::Result<std::optional<OwnedPage>> resume_owned_projection(SnapshotOwner& owner, std::string_view cursor,
                                                                     const snapshot_budget::CallContext& context,
                                                                     const status::CancellationToken& token) {
    // An empty result is no failure: it says that this is not a cursor of an owned projection.
    // Errors are for cursors that are.
    if (cursor.size() < sc::kOwnedCursorPrefix.size() || !sc::is_owned_projection_cursor(cursor))
        return std::optional<OwnedPage>();
    ParsedCursor parsed;
    parsed.claimant = std::string(RZ_TRY(context.claimant()));
    // A call that is already cancelled also withdraws the node, so its cursor cannot be used
    // again. No deadline is given because the node, which holds it, has not been found yet.
    if (auto live = status::check_request_live(token, status::kNoDeadline); !live.ok()) {
        RZ_TRY(release_owned_projection_locked(owner, cursor, context));
        return std::move(live).error();
    }
    Checked amount;
    // Covers three times the context document plus one page. The node's own bytes are not
    // included; they join the reservation when the node is taken out of the list.
    amount.add(value::estimate_value_bytes(context.document())).mul(3).add(kOwnedPageAdmissionBytes);
    if (amount.overflow) return output_limit();
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, amount.n));
    parsed.digest = RZ_TRY(sc::digest_canonical_value(context.document()));
    const sc::DomainProjectionCursor where = RZ_TRY(sc::parse_domain_projection_cursor(cursor));
    parsed.domain = std::string(where.domain);
    parsed.position = where.position;
    const std::uint64_t bytes = RZ_TRY(refresh_owned_projection_cursor(owner, parsed));
    // From here the node exists only in this call. An error before it is listed again ends the
    // projection, and its cursor is stale from then on.
    sc::OwnedNode node = RZ_TRY(validate_owned_projection_cursor(owner, reservation, bytes, parsed));
    RZ_TRY(resolve_handle_leases(owner, node.handles, context, node.deadline_unix_ms));
    std::string page = RZ_TRY(sc::write_owned_page(node, token));
    // The leases are resolved before the write and again after it, so a lease that lapsed
    // meanwhile stops the page from going out.
    RZ_TRY(resolve_handle_leases(owner, node.handles, context, node.deadline_unix_ms));
    RZ_TRY(status::check_request_live(token, node.deadline_unix_ms));
    return std::optional<OwnedPage>(
        RZ_TRY(finish_owned_page(owner, context, token, std::move(page), std::move(reservation), std::move(node))));
}

}  // namespace rz::core::snapshot_service
