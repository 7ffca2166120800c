// Owned projections: records a caller produced itself, published through the snapshot
// service and handed back as owned pages of at most 1,044,480 bytes, each a compact object
// that carries a window of the records as JSON strings, a cursor to the next page, and
// usage and work objects whose output bytes are the total of the pages so far, this one
// included. Pages are planned (measured exactly) when a projection is published and
// written one at a time from its node; the nodes that still have pages wait in the owner's
// list, under the owner's state lock, until resumed, released, dropped with a lease they
// depend on, or expired.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::snapshot_records {

inline constexpr std::string_view kOwnedCursorPrefix = "domain-projection:";
// At most this many records on one page.
inline constexpr std::uint64_t kOwnedPageRecords = 256;
// What every node is charged for its cancellation flag; nodes sharing one flag are charged
// for it once by the list.
inline constexpr std::uint64_t kCancellationTokenBytes = 24;

// The producer's own counters beside its records. `work`: what it spent of each budget the
// publication caps, what it published already (a number other than 0 refuses the
// publication) and, when given, what it produced, which must be the output bytes of its
// `usage`.
struct ProducerWork : codec::TreeRecord<status::Error> {
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
    const value::Value* published_output_bytes = nullptr;
    std::optional<std::uint64_t> produced_output_bytes;
};
inline constexpr auto kProducerWork = codec::record<ProducerWork>(
    "ProducerWork", snapshot_budget::kRequestFamily,
    codec::field("read_bytes", &ProducerWork::read_bytes, snapshot_budget::request_count),
    codec::field("events", &ProducerWork::events, snapshot_budget::request_count),
    codec::field("items", &ProducerWork::items, snapshot_budget::request_count),
    codec::field("output_bytes", &ProducerWork::output_bytes, snapshot_budget::request_count),
    codec::field("published_output_bytes", &ProducerWork::published_output_bytes,
                 snapshot_budget::request_member),
    codec::field("produced_output_bytes", &ProducerWork::produced_output_bytes,
                 snapshot_budget::request_count_if_present));
struct ProducerUsage : codec::TreeRecord<status::Error> {
    std::uint64_t output_bytes = 0;
};
inline constexpr auto kProducerUsage = codec::record<ProducerUsage>(
    "ProducerUsage", snapshot_budget::kRequestFamily,
    codec::field("output_bytes", &ProducerUsage::output_bytes, snapshot_budget::request_count));


// What the pages say of the producer's output, read once from its `usage` and `work`: the
// bytes it produced (its usage's output_bytes, an invariant of a validated usage), and
// whether the work states them already (it has no produced_output_bytes of its own and
// its output_bytes, an unsigned integer, is that number), so the pages leave them out.
struct ProducedOutput {
    std::uint64_t bytes = 0;
    bool implied_by_work = false;
};
ProducedOutput produced_output(const value::Value& usage, const value::Value& work);

struct OwnedPagePlan {
    std::uint64_t record_count = 0;
    std::uint64_t page_bytes = 0;
    std::uint64_t published_end = 0;  // bytes of all pages up to and including this one
    bool operator==(const OwnedPagePlan&) const = default;
};

// What the measuring pass reads: the publication's objects and texts, the cursor prefix
// (the node's token) and the records, the first of which sits at `base_position`.
struct OwnedPageInputs {
    const value::Value& metadata;
    const value::Value& usage;
    const value::Value& work;
    std::string_view field;
    std::string_view domain;
    const std::deque<std::string>& records;
    std::uint64_t base_position = 0;
};

// One owned projection between its pages.
struct OwnedNode {
    std::string token;     // "domain-projection:<64 hex>", also the cursor prefix
    std::string claimant;  // a resume must come from the same claimant
    std::vector<value::Value> handles;
    std::string field;
    std::deque<std::string> records;    // not yet published; the front is next
    std::deque<OwnedPagePlan> pages;    // not yet written; the front is next
    status::CancellationToken cancellation;
    support::Sha256Digest context_digest{};
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
    value::Value metadata;
    value::Value usage;
    value::Value work;
    std::uint64_t position = 0;
    std::uint64_t published_output_bytes = 0;
    std::uint64_t output_budget = 0;
    std::uint64_t accounted_bytes = 0;
};

// "owned projection output limit" (output_limit); also the error of a publication whose
// byte arithmetic overflows.
status::Error owned_projection_output_limit_error();

// The exact plan of the page carrying `count` records from `start`, after `published_before`
// bytes of earlier pages, under `ceiling` (kOwnedPageCeiling when planning; the largest
// value to learn the true size of an oversized page). The window must lie in the records.
status::Result<OwnedPagePlan> measure_owned_page(const OwnedPageInputs& inputs, std::uint64_t start,
                                                                std::uint64_t count, std::uint64_t published_before,
                                                                std::uint64_t ceiling,
                                                                const status::CancellationToken& cancellation,
                                                                std::uint64_t deadline_unix_ms);

// Writes the page planned at the front of the node and advances the node past it. Both
// the node's and the caller's cancellation are checked before and after the write; a
// failure consumes no record (the front plan may be gone: the caller drops the node).
status::Result<std::string> write_owned_page(OwnedNode& node,
                                                            const status::CancellationToken& cancellation);

// ---- Member writers (the measuring and the writing pass share them) ----

namespace detail {
template <support::JsonOutput W>
support::WriteStatus write_owned_key(W& w, std::string_view key) {
    RZ_WRITE(support::write_json_string(w, key, true));
    return w.write(":");
}
template <support::JsonOutput W>
support::WriteStatus write_owned_u64_member(W& w, bool& first, std::string_view key, std::uint64_t n) {
    if (!first) RZ_WRITE(w.write(","));
    first = false;
    RZ_WRITE(write_owned_key(w, key));
    return support::write_json_u64(w, n);
}
// The members of `object` except those named `skip_a` or `skip_b`, in order.
template <support::JsonOutput W>
support::WriteStatus write_owned_kept_members(W& w, bool& first, const value::Value& object, std::string_view skip_a,
                                              std::string_view skip_b) {
    for (const value::Member& m : object.members()) {
        if (m.key() == skip_a || m.key() == skip_b) continue;
        if (!first) RZ_WRITE(w.write(","));
        first = false;
        RZ_WRITE(write_owned_key(w, m.key()));
        RZ_WRITE(value::write_json_value(w, m.value()));
    }
    return {};
}
}  // namespace detail

// `"cursor":` and the cursor text, or null.
template <support::JsonOutput W>
support::WriteStatus write_owned_cursor_member(W& w, const std::optional<std::string>& cursor) {
    RZ_WRITE(detail::write_owned_key(w, "cursor"));
    if (!cursor) return w.write("null");
    return support::write_json_string(w, *cursor, true);
}

// `"usage":` and the usage object with its output_bytes moved to the end as `published_end`.
template <support::JsonOutput W>
support::WriteStatus write_owned_usage_member(W& w, const value::Value& usage, std::uint64_t published_end) {
    RZ_WRITE(detail::write_owned_key(w, "usage"));
    RZ_WRITE(w.write("{"));
    bool first = true;
    RZ_WRITE(detail::write_owned_kept_members(w, first, usage, "output_bytes", "output_bytes"));
    RZ_WRITE(detail::write_owned_u64_member(w, first, "output_bytes", published_end));
    return w.write("}");
}

// `"work":` and the work object with published_output_bytes (`published_end`) and, unless
// the work object already implies them, the produced bytes as produced_output_bytes at the end.
template <support::JsonOutput W>
support::WriteStatus write_owned_work_member(W& w, const value::Value& work, std::uint64_t published_end,
                                             const ProducedOutput& produced) {
    RZ_ASSERT(work.is_object(), "validated work");
    RZ_WRITE(detail::write_owned_key(w, "work"));
    RZ_WRITE(w.write("{"));
    bool first = true;
    RZ_WRITE(detail::write_owned_kept_members(w, first, work, "published_output_bytes", "produced_output_bytes"));
    RZ_WRITE(detail::write_owned_u64_member(w, first, "published_output_bytes", published_end));
    if (!produced.implied_by_work)
        RZ_WRITE(detail::write_owned_u64_member(w, first, "produced_output_bytes", produced.bytes));
    return w.write("}");
}

// ---- The list of nodes with pages left ----

// Newest first. `accounted_total` is the nodes' accounted bytes with each cancellation
// flag that several nodes share counted once.
class OwnedNodeList {
public:
    std::uint64_t accounted_total() const noexcept { return accounted_total_; }
    std::size_t size() const noexcept { return nodes_.size(); }
    bool empty() const noexcept { return nodes_.empty(); }
    // The node of `token`, left in the list; nullptr when there is none.
    const OwnedNode* find(std::string_view token) const;

private:
    friend status::Result<support::Unit> insert_owned_node(OwnedNodeList&, OwnedNode);
    friend std::optional<OwnedNode> take_owned_node(OwnedNodeList&, std::string_view);
    friend void detach_owned_nodes_by_lease(OwnedNodeList&, std::string_view);
    friend void detach_expired_owned_nodes(OwnedNodeList&, std::uint64_t);
    friend status::Result<bool> resolve_owned_projection_cursor(OwnedNodeList&, std::string_view,
                                                                               std::string_view);
    template <class Drop>
    void detach_if(Drop&& drop);
    // Whether a node of the list other than `except` holds the same flag.
    bool shares_token(const status::CancellationToken& token, const OwnedNode* except) const;
    void subtract_taken(const OwnedNode& node);

    std::list<OwnedNode> nodes_;
    std::uint64_t accounted_total_ = 0;
};

// Adds the node at the head; "owned operation token collision" (invalid_request) when its
// token is already listed (the node is dropped and the list unchanged).
status::Result<support::Unit> insert_owned_node(OwnedNodeList& list, OwnedNode node);
// The node of `token`, unlinked; nothing when there is none.
std::optional<OwnedNode> take_owned_node(OwnedNodeList& list, std::string_view token);
// Drops every node one of whose handles is an object with a string `lease_id` equal to it.
void detach_owned_nodes_by_lease(OwnedNodeList& list, std::string_view lease_id);
// Drops every node whose expiry or deadline is at or before `now_unix_ms`, or whose
// publication was cancelled.
void detach_expired_owned_nodes(OwnedNodeList& list, std::uint64_t now_unix_ms);

struct DomainProjectionCursor {
    std::string_view domain;  // part of the parsed text
    std::uint64_t position = 0;
    bool operator==(const DomainProjectionCursor&) const = default;
};

// Whether a cursor is an owned projection cursor at all (it begins with the prefix).
bool is_owned_projection_cursor(std::string_view cursor) noexcept;
// Splits at the last colon: the domain (the prefix and more) and a decimal position with
// an optional plus sign; anything else is "owned projection cursor is stale" (stale_cursor).
status::Result<DomainProjectionCursor> parse_domain_projection_cursor(std::string_view cursor);
// Releases the projection the cursor names: true when a node was dropped; false when it is
// not an owned cursor, names no node, or names an earlier page; stale when it cannot be
// parsed or its node belongs to another claimant.
status::Result<bool> resolve_owned_projection_cursor(OwnedNodeList& list, std::string_view cursor,
                                                                    std::string_view claimant);

// SHA-256 of the value's canonical JSON (sorted keys); the canonical writer's message as
// invalid_request when it has no canonical form.
status::Result<support::Sha256Digest> digest_canonical_value(const value::Value& value);

}  // namespace rz::core::snapshot_records
