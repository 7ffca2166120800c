// Owned projections: records a caller produced itself, kept by the owner and paged out
// under the lease they were made from; and the output admission a caller makes before it
// copies records or builds a large output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/request_fields.hpp"
#include "core/snapshot/records/owned.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// No single projection may hold more than this many bytes at once.
inline constexpr std::uint64_t kOwnedProjectionOutputBound = 134'217'728;

// The cancellation flag first ("request cancelled"), then more than 134,217,728 bytes is
// "owned projection output limit" (output_limit); otherwise the owner admits n bytes and
// the guard returned gives them back when it ends.
status::Result<AdmittedBytes> admit_owned_projection_output(SnapshotOwner& owner,
                                                                           const snapshot_budget::CallContext& context,
                                                                           const status::CancellationToken& token,
                                                                           std::uint64_t n);

}  // namespace rz::core::snapshot_service

namespace rz::core::snapshot_service {

namespace fields = snapshot_budget::fields;

// An owned projection's publication: the request's `limits` (an error when absent) with the
// four caps the producer's work is held to, its `id`, its `deadline_unix_ms` and the
// `handle` of its `view` (an error when either is absent). The document is what the node's
// size is measured on.
struct OwnedPublicationMembers : fields::RequestDocument {
    status::Result<const value::Value*> limits;
    status::Result<std::uint64_t> max_read_bytes;
    status::Result<std::uint64_t> max_events;
    status::Result<std::uint64_t> max_items;
    status::Result<std::uint64_t> max_output_bytes;
    status::Result<std::string_view> id;
    status::Result<std::uint64_t> deadline_unix_ms;
    status::Result<const value::Value*> handle;
};
inline constexpr auto kOwnedPublicationRequest = fields::request_record<OwnedPublicationMembers>(
    "ProjectionRequest",
    fields::field("limits", &OwnedPublicationMembers::limits,
                  fields::present(snapshot_budget::publication_requires_limits_error)),
    fields::field("max_read_bytes", &OwnedPublicationMembers::max_read_bytes, fields::within("limits", fields::count)),
    fields::field("max_events", &OwnedPublicationMembers::max_events, fields::within("limits", fields::count)),
    fields::field("max_items", &OwnedPublicationMembers::max_items, fields::within("limits", fields::count)),
    fields::field("max_output_bytes", &OwnedPublicationMembers::max_output_bytes,
                  fields::within("limits", fields::count)),
    fields::field("id", &OwnedPublicationMembers::id, fields::text),
    fields::field("deadline_unix_ms", &OwnedPublicationMembers::deadline_unix_ms, fields::count),
    fields::field("handle", &OwnedPublicationMembers::handle,
                  fields::within("view", fields::present("publication requires source handle"))));
using OwnedPublicationRequest = fields::ReadRequest<kOwnedPublicationRequest>;

// The producer's own counters beside its records. `work`: what it spent of each budget the
// publication caps, what it published already (a number other than 0 refuses the
// publication) and, when given, what it produced, which must be the output bytes of its
// `usage`.
struct ProducerWork {
    status::Result<std::uint64_t> read_bytes;
    status::Result<std::uint64_t> events;
    status::Result<std::uint64_t> items;
    status::Result<std::uint64_t> output_bytes;
    const value::Value* published_output_bytes = nullptr;
    const value::Value* produced_given = nullptr;
    status::Result<std::uint64_t> produced_output_bytes;
};
inline constexpr auto kProducerWork = fields::request_record<ProducerWork>(
    "ProducerWork", fields::field("read_bytes", &ProducerWork::read_bytes, fields::count),
    fields::field("events", &ProducerWork::events, fields::count),
    fields::field("items", &ProducerWork::items, fields::count),
    fields::field("output_bytes", &ProducerWork::output_bytes, fields::count),
    fields::field("published_output_bytes", &ProducerWork::published_output_bytes, fields::member),
    fields::field("produced_output_bytes", &ProducerWork::produced_given, fields::member),
    fields::field("produced_output_bytes", &ProducerWork::produced_output_bytes, fields::count));
struct ProducerUsage {
    status::Result<std::uint64_t> output_bytes;
};
inline constexpr auto kProducerUsage = fields::request_record<ProducerUsage>(
    "ProducerUsage", fields::field("output_bytes", &ProducerUsage::output_bytes, fields::count));

inline constexpr std::uint64_t kOwnedRecordBound = 65'536;
inline constexpr std::uint64_t kOwnedRawBytesBound = 16'777'216;
// What a page admission holds besides three times the publication's own size.
inline constexpr std::uint64_t kOwnedPageAdmissionBytes = 6'275'072;

// A page of an owned projection and the reservation that covers its bytes; the caller
// drops the reservation once it holds its own copy of the text.
struct OwnedPage {
    std::string text;
    AdmittedBytes reservation;
};

// The records a caller produced, kept by the owner under the lease of the request's view
// and handed back page by page: the first page now, the others through
// resume_owned_projection with the cursor each page carries.
status::Result<OwnedPage> publish_owned_projection(SnapshotOwner& owner, const value::Value& request,
                                                                  const snapshot_budget::CallContext& context,
                                                                  const status::CancellationToken& token,
                                                                  const value::Value& metadata, std::string_view field,
                                                                  std::span<const std::string_view> records,
                                                                  const value::Value& usage, const value::Value& work);

// The next page of the projection the cursor names; nothing for a cursor that is not an
// owned-projection cursor at all.
status::Result<std::optional<OwnedPage>> resume_owned_projection(SnapshotOwner& owner,
                                                                                std::string_view cursor,
                                                                                const snapshot_budget::CallContext& context,
                                                                                const status::CancellationToken& token);

// The resume test of a node against a cursor at `now`: position, claimant and context
// digest equal and the node not expired, else "owned projection cursor is stale"
// (stale_cursor); then the publishing request's own liveness.
status::Result<support::Unit> check_owned_projection_cursor(const snapshot_records::OwnedNode& node,
                                                                           std::uint64_t position,
                                                                           std::string_view claimant,
                                                                           const support::Sha256Digest& digest,
                                                                           std::uint64_t now_unix_ms);

// The node's accounted bytes: the record itself, its texts, its lists and its JSON values.
std::uint64_t measure_owned_record_bytes(const snapshot_records::OwnedNode& node);

}  // namespace rz::core::snapshot_service
