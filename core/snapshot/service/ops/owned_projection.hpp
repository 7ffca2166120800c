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
#include "core/codec/record.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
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

// The four caps of a publication's `limits` the producer's work is held to.
struct PublicationLimits : codec::TreeRecord<status::Error> {
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_events = 0;
    std::uint64_t max_items = 0;
    std::uint64_t max_output_bytes = 0;
};
inline constexpr auto kPublicationLimits = codec::record<PublicationLimits>(
    "Limits", snapshot_budget::kRequestFamily,
    codec::field("max_read_bytes", &PublicationLimits::max_read_bytes, snapshot_budget::request_count),
    codec::field("max_events", &PublicationLimits::max_events, snapshot_budget::request_count),
    codec::field("max_items", &PublicationLimits::max_items, snapshot_budget::request_count),
    codec::field("max_output_bytes", &PublicationLimits::max_output_bytes, snapshot_budget::request_count));

// The `handle` of a publication's `view` ("publication requires source handle" without it,
// or without the view).
struct PublicationView : codec::TreeRecord<status::Error> {
    const value::Value* handle = nullptr;
};
inline constexpr auto kPublicationView = codec::record<PublicationView>(
    "View", snapshot_budget::kRequestFamily,
    codec::field("handle", &PublicationView::handle,
                 snapshot_budget::request_present(snapshot_budget::missing_as("publication requires source handle"))));

// An owned projection's publication: the request's `limits` (an error when absent), its
// `id`, its `deadline_unix_ms` and its `view`. The document is what the node's size is
// measured on.
struct OwnedPublicationMembers : codec::TreeRecord<status::Error> {
    PublicationLimits limits;
    std::string_view id;
    std::uint64_t deadline_unix_ms = 0;
    PublicationView view;
};
inline constexpr auto kOwnedPublicationRequest = codec::record<OwnedPublicationMembers>(
    "ProjectionRequest", snapshot_budget::kRequestFamily,
    codec::field("limits", &OwnedPublicationMembers::limits,
                 snapshot_budget::request_nested(
                     kPublicationLimits, snapshot_budget::missing_as(snapshot_budget::publication_requires_limits_error))),
    codec::field("id", &OwnedPublicationMembers::id, snapshot_budget::request_text),
    codec::field("deadline_unix_ms", &OwnedPublicationMembers::deadline_unix_ms, snapshot_budget::request_count),
    codec::field("view", &OwnedPublicationMembers::view, snapshot_budget::request_nested(kPublicationView)));
using OwnedPublicationRequest = codec::FromTree<kOwnedPublicationRequest>;

// The producer's counters, read by the tables the pages are written with.
using snapshot_records::kProducerUsage;
using snapshot_records::kProducerWork;
using snapshot_records::ProducerUsage;
using snapshot_records::ProducerWork;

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
