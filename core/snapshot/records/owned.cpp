// Planning and writing owned-projection pages, their cursors, and the owner's node list,
// whose detach gives back each node's bytes without counting a shared flag twice.
#include "core/snapshot/records/owned.hpp"

#include <iterator>

#include "core/canonical_json/canonical_json.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_records {

namespace {

using status::Error;
using status::ErrorKind;
using status::Result;
using snapshot_records::OwnedPageBuffer;
using snapshot_records::OwnedPageCounter;
using snapshot_records::kOwnedPageCeiling;

// Joins the domain, a colon and the decimal position, the form parse_domain_projection_cursor
// takes apart again. The domain has a colon of its own, so only the last colon separates the
// position: domain "domain-projection:ab" at position 256 gives "domain-projection:ab:256".
std::string owned_cursor(std::string_view domain, std::uint64_t position) {
    char digits[support::kJsonNumberMax];
    std::string cursor(domain);
    cursor += ':';
    cursor.append(digits, support::format_json_u64(position, digits));
    return cursor;
}

// The seven members in order; `records` is called with the writer and writes the array's
// elements, comma-separated.
template <support::JsonOutput W, class Records>
support::WriteStatus write_page(W& w, const value::Value& metadata, std::string_view field, Records&& records,
                                bool complete, const std::optional<std::string>& cursor, const value::Value& usage,
                                const value::Value& work, std::uint64_t published_end, const ProducedOutput& produced) {
    // Measuring and writing both run this one sequence, which is what lets a page be planned to
    // the exact byte. published_end is written twice, in usage and in work, so the page's length
    // depends on how many digits that number has.
    RZ_WRITE(w.write("{"));
    RZ_WRITE(detail::write_owned_key(w, "metadata"));
    RZ_WRITE(value::write_json_value(w, metadata));
    RZ_WRITE(w.write(","));
    RZ_WRITE(detail::write_owned_key(w, "field"));
    RZ_WRITE(support::write_json_string(w, field, true));
    RZ_WRITE(w.write(","));
    RZ_WRITE(detail::write_owned_key(w, "records_json"));
    RZ_WRITE(w.write("["));
    RZ_WRITE(records(w));
    RZ_WRITE(w.write("]"));
    RZ_WRITE(w.write(","));
    RZ_WRITE(detail::write_owned_key(w, "complete"));
    RZ_WRITE(w.write(complete ? "true" : "false"));
    RZ_WRITE(w.write(","));
    RZ_WRITE(write_owned_cursor_member(w, cursor));
    RZ_WRITE(w.write(","));
    RZ_WRITE(write_owned_usage_member(w, usage, published_end));
    RZ_WRITE(w.write(","));
    RZ_WRITE(write_owned_work_member(w, work, published_end, produced));
    return w.write("}");
}

// Texts [first, first + count) of the deque as quoted JSON strings.
auto record_window(const std::deque<std::string>& texts, std::uint64_t first, std::uint64_t count) {
    // The deque is captured by reference and indexed without a check, so it must outlive the
    // writer call and the caller must have checked the window. A count of 0 writes nothing and
    // leaves an empty array.
    return [&texts, first, count](auto& w) -> support::WriteStatus {
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i > 0) RZ_WRITE(w.write(","));
            RZ_WRITE(support::write_json_string(w, texts[first + i], true));
        }
        return {};
    };
}

// Two flags can stop a page, the one stored at publication and the one of the present caller; both
// are held against the node's deadline, the only one known here.
Result<support::Unit> check_both_live(const OwnedNode& node, const status::CancellationToken& caller) {
    RZ_TRY(status::check_request_live(node.cancellation, node.deadline_unix_ms));
    RZ_TRY(status::check_request_live(caller, node.deadline_unix_ms));
    return support::Unit{};
}

// Compares the identity of the flags, not their values: two separate flags that are both unset are
// not shared. An absent flag matches nothing, not even another absent one.
bool same_token(const status::CancellationToken& a, const status::CancellationToken& b) {
    return a != nullptr && a.get() == b.get();
}

// The text is compared only when lease_id was read without a refusal, so a handle that lacks a
// usable lease_id does not match by way of a default value.
bool handle_names_lease(const value::Value& handle, std::string_view lease_id) {
    const LeaseHandleMembers read = codec::read_tree(handle, kLeaseHandle);
    return codec::reached(kLeaseHandle, read, &LeaseHandleMembers::lease_id).ok() && read.lease_id == lease_id;
}

// A node's bytes less its share of a flag that another node still counts.
std::uint64_t charge_of(const OwnedNode& node, bool shared) {
    // With 1000 accounted bytes, a node whose flag is counted elsewhere is charged 976, and one
    // with a flag of its own the full 1000. The subtraction stops at 0 instead of wrapping.
    return shared ? support::saturating_sub(node.accounted_bytes, kCancellationTokenBytes) : node.accounted_bytes;
}

Error stale_cursor_error() {
    return Error{"owned projection cursor is stale", ErrorKind::stale_cursor};
}

}  // namespace

// Usage must already be validated, since a usage without a readable output_bytes fails the
// assertion; work is read leniently, and a refused member only affects whether the bytes are
// implied.
ProducedOutput produced_output(const value::Value& usage, const value::Value& work) {
    RZ_ASSERT(usage.is_object(), "validated usage");
    const ProducerUsage read_usage = codec::read_tree(usage, kProducerUsage);
    RZ_ASSERT(codec::reached(kProducerUsage, read_usage, &ProducerUsage::output_bytes).ok(), "validated usage");
    ProducedOutput out{read_usage.output_bytes, false};
    const ProducerWork read_work = codec::read_tree(work, kProducerWork);
    // A produced_output_bytes of any value, refused or not, is the work's own.
    const bool states_produced = read_work.produced_output_bytes.has_value() ||
                                 !codec::reached(kProducerWork, read_work, &ProducerWork::produced_output_bytes).ok();
    // With usage at 500 bytes and a work object that has output_bytes 500 and no
    // produced_output_bytes, the member is left out. With output_bytes 400 the page writes
    // produced_output_bytes 500, so a reader still learns the number.
    out.implied_by_work = !states_produced &&
                          codec::reached(kProducerWork, read_work, &ProducerWork::output_bytes).ok() &&
                          read_work.output_bytes == out.bytes;
    return out;
}

Error owned_projection_output_limit_error() {
    return Error::output_limit("owned projection output limit");
}

Result<OwnedPagePlan> measure_owned_page(const OwnedPageInputs& inputs, std::uint64_t start,
                                                 std::uint64_t count, std::uint64_t published_before,
                                                 std::uint64_t ceiling, const status::CancellationToken& cancellation,
                                                 std::uint64_t deadline_unix_ms) {
    const std::uint64_t total = inputs.records.size();
    // Comparing count with total - start, after start <= total is known, keeps the check itself
    // from overflowing the way start + count could.
    RZ_ASSERT(start <= total && count <= total - start, "Out of bounds access");
    const std::uint64_t end = start + count;
    std::optional<std::string> cursor;
    // The cursor gives the position in the whole projection, not in this deque: with base position
    // 256, 600 records, start 0 and count 256 it says 512. The last page has none.
    if (end < total) cursor = owned_cursor(inputs.domain, support::saturating_add(inputs.base_position, end));
    const bool complete = end == total;

    const ProducedOutput produced = produced_output(inputs.usage, inputs.work);
    // The page contains the running total that its own length adds to, so the total is found by
    // repetition. Say nothing was published before and the page has 993 bytes besides the two
    // copies of the total. Guess 0 measures 995, guess 995 measures 999, and guess 999 measures
    // 999 again, which settles it. The guess only grows, and a longer guess adds bytes only when
    // it gains a digit, so the loop ends.
    std::uint64_t guess = published_before;
    for (;;) {
        // Each pass walks the full text of the window again, so liveness is checked per pass and
        // not once per page.
        RZ_TRY(status::check_request_live(cancellation, deadline_unix_ms));
        // The counter starts afresh for each pass; a count carried over from the previous guess
        // would be added to the new one.
        OwnedPageCounter counter(ceiling);
        support::LimitedJsonWriter w(counter, ceiling);
        if (!write_page(w, inputs.metadata, inputs.field, record_window(inputs.records, start, count), complete, cursor,
                        inputs.usage, inputs.work, guess, produced)
                 .ok())
            return owned_projection_output_limit_error();
        const std::uint64_t measured = counter.count;
        std::uint64_t end_bytes = 0;
        // A total that does not fit 64 bits is reported as the output limit; a wrapped one could
        // look like a small valid total.
        if (__builtin_add_overflow(published_before, measured, &end_bytes)) return owned_projection_output_limit_error();
        if (end_bytes == guess) return OwnedPagePlan{count, measured, guess};
        guess = end_bytes;
    }
}

Result<std::string> write_owned_page(OwnedNode& node, const status::CancellationToken& cancellation) {
    RZ_TRY(check_both_live(node, cancellation));
    RZ_ASSERT(!node.pages.empty(), "unconsumed page");
    // The plan leaves the queue before anything is written, so after a failure the node no longer
    // has a plan for its front records and cannot simply be retried. Taking it off first also lets
    // the test for further pages below look only at what follows this page.
    const OwnedPagePlan plan = node.pages.front();
    node.pages.pop_front();
    // A plan holds only after exactly the bytes of the pages before it, because its total was
    // measured on top of them. Pages must therefore be written in the order they were planned.
    RZ_ASSERT(plan.published_end == support::saturating_add(node.published_output_bytes, plan.page_bytes) &&
                  plan.published_end >= plan.page_bytes,
              "the page ends where the pages before it and its own bytes end");
    RZ_ASSERT(plan.record_count <= node.records.size(), "Out of bounds access");
    // Records of earlier pages are already erased, so the window starts at 0 and the page is
    // complete when it takes all that is left. The cursor below goes by the remaining plans
    // instead; the two must agree as they did in measuring, or the size differs from the plan.
    const bool complete = plan.record_count == node.records.size();
    std::optional<std::string> cursor;
    if (!node.pages.empty()) cursor = owned_cursor(node.token, support::saturating_add(node.position, plan.record_count));
    const ProducedOutput produced = produced_output(node.usage, node.work);

    OwnedPageBuffer buffer;
    buffer.bytes.reserve(static_cast<std::size_t>(plan.page_bytes));
    support::LimitedJsonWriter w(buffer, kOwnedPageCeiling);
    if (!write_page(w, node.metadata, node.field, record_window(node.records, 0, plan.record_count), complete, cursor,
                    node.usage, node.work, plan.published_end, produced)
             .ok())
        return owned_projection_output_limit_error();
    // Holds only if metadata, field, usage, work, token and record texts are unchanged since
    // planning. Changing one of them on a waiting node, or altering only one of the two passes,
    // breaks it.
    RZ_ASSERT(buffer.bytes.size() == plan.page_bytes, "the written page has its planned size");
    // The second check comes before the node is advanced, so a cancellation during the write
    // leaves records, position and totals as they were.
    RZ_TRY(check_both_live(node, cancellation));

    std::uint64_t consumed = 0;
    for (std::uint64_t i = 0; i < plan.record_count; ++i) consumed = support::saturating_add(consumed, node.records[i].size());
    // Only the record texts are given back; the rest of the node's charge stays. The list's own
    // total is not adjusted here, so the node must be out of the list while it is written and be
    // inserted again with its new, smaller charge.
    node.accounted_bytes = support::saturating_sub(node.accounted_bytes, consumed);
    node.records.erase(node.records.begin(), node.records.begin() + static_cast<std::ptrdiff_t>(plan.record_count));
    node.position = support::saturating_add(node.position, plan.record_count);
    // The next plan is checked against this total, so it moves together with the position and the
    // records.
    node.published_output_bytes = plan.published_end;
    // Escaped record texts and values written by the one writer are valid UTF-8.
    return std::move(buffer.bytes);
}

// ---- The list ----

const OwnedNode* OwnedNodeList::find(std::string_view token) const {
    // A linear search; insert_owned_node keeps tokens unique, so the first match is the only one.
    // The pointer stays good until that node is taken or detached.
    for (const OwnedNode& node : nodes_)
        if (node.token == token) return &node;
    return nullptr;
}

bool OwnedNodeList::shares_token(const status::CancellationToken& token, const OwnedNode* except) const {
    // The excluded node is recognised by its address, so a caller can ask about a node that is
    // still linked without it matching itself.
    for (const OwnedNode& node : nodes_)
        if (&node != except && same_token(node.cancellation, token)) return true;
    return false;
}

void OwnedNodeList::subtract_taken(const OwnedNode& node) {
    // Take two nodes of 1000 and 500 bytes sharing one flag: the list counts 1000 + 476 = 1476.
    // Taking the first subtracts 976 and leaves 500, the full charge of the second, which now
    // carries the flag alone.
    accounted_total_ = support::saturating_sub(accounted_total_, charge_of(node, shares_token(node.cancellation, &node)));
}

Result<support::Unit> insert_owned_node(OwnedNodeList& list, OwnedNode node) {
    // The collision is checked before the total is touched, so a refused node leaves no charge
    // behind.
    if (list.find(node.token) != nullptr) return Error::invalid_request("owned operation token collision");
    // The new node is not linked yet, so there is nothing to exclude from the search.
    const bool shared = list.shares_token(node.cancellation, nullptr);
    list.accounted_total_ = support::saturating_add(list.accounted_total_, charge_of(node, shared));
    list.nodes_.push_front(std::move(node));
    return support::Unit{};
}

std::optional<OwnedNode> take_owned_node(OwnedNodeList& list, std::string_view token) {
    for (auto it = list.nodes_.begin(); it != list.nodes_.end(); ++it) {
        if (it->token != token) continue;
        // The charge is taken off before the move, because it reads the node's flag and byte
        // count, which a moved-from node need not still hold.
        list.subtract_taken(*it);
        OwnedNode node = std::move(*it);
        list.nodes_.erase(it);
        return node;
    }
    return std::nullopt;
}

// Unlinks every node `drop` selects, then charges them off in the order they were
// unlinked: a node whose flag an earlier unlinked node or a remaining node holds gives
// back its bytes less the flag's share. The unlinked nodes are dropped at the end.
template <class Drop>
void OwnedNodeList::detach_if(Drop&& drop) {
    std::list<OwnedNode> gone;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        // The successor is fetched first: after the splice the iterator belongs to the other list,
        // and stepping it would no longer walk this one.
        auto next = std::next(it);
        if (drop(*it)) gone.splice(gone.end(), nodes_, it);
        it = next;
    }
    for (auto it = gone.begin(); it != gone.end(); ++it) {
        // By now the list holds only the remaining nodes. If the two nodes of 1000 and 500 bytes
        // that share a flag both go, the first gives back 1000 with the flag and the second 476,
        // exactly the 1476 that were counted.
        bool shared = shares_token(it->cancellation, nullptr);
        for (auto earlier = gone.begin(); !shared && earlier != it; ++earlier)
            shared = same_token(earlier->cancellation, it->cancellation);
        accounted_total_ = support::saturating_sub(accounted_total_, charge_of(*it, shared));
    }
}

void detach_owned_nodes_by_lease(OwnedNodeList& list, std::string_view lease_id) {
    list.detach_if([lease_id](const OwnedNode& node) {
        // One matching handle is enough, since a projection depends on every lease it names.
        for (const value::Value& handle : node.handles)
            if (handle_names_lease(handle, lease_id)) return true;
        return false;
    });
}

void detach_expired_owned_nodes(OwnedNodeList& list, std::uint64_t now_unix_ms) {
    list.detach_if([now_unix_ms](const OwnedNode& node) {
        // Both limits are inclusive: a node expiring at 5000 is already dropped when the clock
        // reads 5000.
        if (node.expires_unix_ms <= now_unix_ms || node.deadline_unix_ms <= now_unix_ms) return true;
        // A node without a flag cannot be cancelled and leaves only by time. The relaxed load
        // suffices because only the flag's own value is used, not other data written before it.
        return node.cancellation != nullptr && node.cancellation->load(std::memory_order_relaxed) != 0;
    });
}

bool is_owned_projection_cursor(std::string_view cursor) noexcept { return cursor.starts_with(kOwnedCursorPrefix); }

Result<DomainProjectionCursor> parse_domain_projection_cursor(std::string_view cursor) {
    // The domain contains a colon itself, so the split is at the last one. "domain-projection:7"
    // splits into "domain-projection" and "7", and fails the prefix test below because its domain
    // lacks the trailing colon.
    const std::size_t colon = cursor.rfind(':');
    if (colon == std::string_view::npos) return stale_cursor_error();
    const std::string_view domain = cursor.substr(0, colon);
    if (!is_owned_projection_cursor(domain)) return stale_cursor_error();
    std::string_view digits = cursor.substr(colon + 1);
    // One plus sign is dropped; a second one, or a minus, fails the digit test. Leading zeros
    // pass, so "+007" is position 7.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return stale_cursor_error();
    std::uint64_t position = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return stale_cursor_error();
        // Each step is checked, so 18446744073709551615 is accepted while 18446744073709551616
        // overflows on its last digit and is stale instead of wrapping to 0.
        if (__builtin_mul_overflow(position, 10, &position) ||
            __builtin_add_overflow(position, static_cast<std::uint64_t>(c - '0'), &position))
            return stale_cursor_error();
    }
    return DomainProjectionCursor{domain, position};
}

Result<bool> resolve_owned_projection_cursor(OwnedNodeList& list, std::string_view cursor,
                                                     std::string_view claimant) {
    if (!is_owned_projection_cursor(cursor)) return false;
    const DomainProjectionCursor parsed = RZ_TRY(parse_domain_projection_cursor(cursor));
    const OwnedNode* node = list.find(parsed.domain);
    if (node == nullptr) return false;
    // The claimant is tested before the position, so another claimant gets the stale error
    // whatever position it names and cannot release the node.
    if (node->claimant != claimant) return stale_cursor_error();
    // Only the cursor of the node's current position releases it; any other leaves the node listed
    // with its pages.
    if (node->position != parsed.position) return false;
    (void)take_owned_node(list, parsed.domain);
    return true;
}

Result<support::Sha256Digest> digest_canonical_value(const value::Value& value) {
    std::string text;
    // The digest is taken over the canonical text, so two objects that differ only in member order
    // get the same one. Of a writer's error only the message is kept; its kind becomes
    // invalid_request.
    if (auto written = canonical_json::write_canonical_json(value, text); !written.ok())
        return Error::invalid_request(written.error().message);
    return support::sha256(text);
}

}  // namespace rz::core::snapshot_records
