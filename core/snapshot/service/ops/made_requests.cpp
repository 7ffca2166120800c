// The handlers of requests made of their members, each served through the envelope.
#include "core/snapshot/service/ops/made_requests.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/owner/operations.hpp"

namespace rz::core::snapshot_service {

namespace {

using value::Value;

// The handler `Run` of one operation, handed the record as made.
template <class Record, OperationOutcome (*Run)(SnapshotOwner&, const Record&, const snapshot_budget::CallContext&,
                                                const status::CancellationToken&, snapshot_budget::OwnerCounters&)>
class Handler final : public MadeRequestHandler {
public:
    // Keeps a reference to the record and no copy, so the record must outlive the handler. Each
    // serve below builds its handler as a temporary inside the call to serve_made_request, which
    // keeps the referenced request alive for the whole call.
    explicit Handler(const Record& record) : record_(record) {}
    OperationOutcome run(SnapshotOwner& owner, const snapshot_budget::CallContext& context,
                         const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                         AdmittedBytes*) const override {
        // The reservation pointer stays unnamed and is dropped here, since `Run` has no parameter
        // for one.
        return Run(owner, record_, context, cancel, usage);
    }

private:
    const Record& record_;
};

// The output bound a request's limits ask for, as the head of its document reads it.
template <class Record, class Members>
std::optional<std::uint64_t> asked_output_bytes(const Record& request, snapshot_budget::Limits Members::*limits) {
    // Limits that were not read give no bound instead of an error, so building the head cannot
    // fail on them.
    if (!request.reached(limits).ok()) return std::nullopt;
    return (request.*limits).max_output_bytes;
}

}  // namespace

ServedReply serve(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                  const status::CancellationToken& cancel) {
    const Value id = Value::string(request.id);
    const snapshot_budget::RequestHead head(id, kSnapshotSchema, "acquire", std::nullopt,
                                            asked_output_bytes(request, &AcquireMembers::limits));
    return serve_made_request(owner, head, Handler<AcquireRequest, run_acquire>(request), context, cancel);
}

ServedReply serve(SnapshotOwner& owner, const ResumeRequest& request, std::optional<std::uint64_t> asked_output_bytes,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel) {
    const Value id = Value::string(request.id);
    // The cursor goes in as a view of the request's own string, so the request must stay unchanged
    // until the call returns. The output bound comes from the caller's argument and is passed on
    // as it is, with none left as none.
    const snapshot_budget::RequestHead head(id, kSnapshotSchema, "resume", std::string_view(request.cursor),
                                            asked_output_bytes);
    return serve_made_request(owner, head, Handler<ResumeRequest, run_resume>(request), context, cancel);
}

ServedReply serve(SnapshotOwner& owner, std::string_view id, const ReleaseRequest& request,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel) {
    const Value id_value = Value::string(id);
    // A release states neither a cursor nor an output bound, so both are left empty in the head.
    const snapshot_budget::RequestHead head(id_value, kSnapshotSchema, "release", std::nullopt, std::nullopt);
    return serve_made_request(owner, head, Handler<ReleaseRequest, run_release>(request), context, cancel);
}

ServedReply serve(SnapshotOwner& owner, std::string_view id, const DiscoverRequest& request,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel) {
    const Value id_value = Value::string(id);
    std::vector<value::Member> m;
    // Eight members are written in every case and the checkpoint makes a ninth, so the vector does
    // not grow again.
    m.reserve(9);
    m.emplace_back("schema", Value::string(kSnapshotSchema));
    m.emplace_back("id", id_value);
    m.emplace_back("operation", Value::string("discover"));
    m.emplace_back("deadline_unix_ms", Value::from_u64(request.limits.deadline_unix_ms));
    m.emplace_back("limits", snapshot_budget::write_scan_limits(request.limits));
    // Missing roots are written as an explicit null, while a missing checkpoint leaves its member
    // out altogether.
    m.emplace_back("roots", request.roots != nullptr ? *request.roots : Value::null());
    if (request.checkpoint) m.emplace_back("checkpoint", Value::string(*request.checkpoint));
    m.emplace_back("preserve_aliases", Value::boolean(request.preserve_aliases));
    m.emplace_back("follow_directory_symlinks", Value::boolean(request.follow_links));
    const Value document = Value::object(std::move(m));
    // The caller's request is const, so a copy takes the pointer to the document written here.
    // Document, copy and head are all locals of this function: they last until serve_made_request
    // returns, and the pointer must not be used after that.
    DiscoverRequest kept = request;
    kept.document = &document;
    const snapshot_budget::RequestHead head(id_value, kSnapshotSchema, "discover", std::nullopt,
                                            asked_output_bytes(request, &DiscoverMembers::limits));
    return serve_made_request(owner, head, Handler<DiscoverRequest, run_discover>(kept), context, cancel);
}

}  // namespace rz::core::snapshot_service
