// The operations of the snapshot protocol: one descriptor each, the one table that knows
// their names, their records, how the envelope treats them and the handler that answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/snapshot/service/owner/operation_list.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"

namespace rz::core::snapshot_service {

// Where the request's cancellation flag is first looked at: before the handler runs, or
// by the handler itself ("resume" checks only after its continuation's binding, so that a
// context of another registry or admission is refused whatever else is wrong).
enum class CancellationCheck : std::uint8_t { before_handler, by_handler };

// The operations, in the order of the table below (operation_list.hpp). The dispatcher names
// each one's handler by its id.
enum class OperationId : std::uint8_t {
#define RZ_SNAPSHOT_OPERATION_ID(name, request, Request, flags, ...) name,
    RZ_SNAPSHOT_OPERATIONS(RZ_SNAPSHOT_OPERATION_ID)
#undef RZ_SNAPSHOT_OPERATION_ID
};

// The reply schema's definitions of the shapes each operation's `data` can take.
namespace replies {
#define RZ_SNAPSHOT_OPERATION_REPLIES(name, request, Request, flags, ...) inline constexpr std::string_view name[] = {__VA_ARGS__};
RZ_SNAPSHOT_OPERATIONS(RZ_SNAPSHOT_OPERATION_REPLIES)
#undef RZ_SNAPSHOT_OPERATION_REPLIES
}  // namespace replies

// One operation of the protocol: everything the envelope and the dispatcher decide by it.
struct OperationDescriptor {
    std::string_view name;
    OperationId id = OperationId::tail;
    // The request schema's definition of this operation's request.
    std::string_view request_record;
    // The reply schema's definitions of the data it answers with.
    std::span<const std::string_view> reply_records;
    // Admitted against the caps before it runs ("release" must work when nothing else can).
    bool admitted = true;
    // Runs under the tool registry of the context's generation.
    bool registry_scoped = true;
    // The leases its reply hands out are filed as exposed to the claimant.
    bool exposes_leases = true;
    CancellationCheck cancellation = CancellationCheck::before_handler;
};

inline constexpr std::array kOperations = std::to_array<OperationDescriptor>({
#define RZ_SNAPSHOT_OPERATION_DESCRIPTOR(op, request, Request, flags, ...) \
    {.name = #op,                                              \
     .id = OperationId::op,                                    \
     .request_record = request,                                \
     .reply_records = replies::op,                             \
     RZ_SNAPSHOT_UNPAREN flags},
    RZ_SNAPSHOT_OPERATIONS(RZ_SNAPSHOT_OPERATION_DESCRIPTOR)
#undef RZ_SNAPSHOT_OPERATION_DESCRIPTOR
});

// The descriptor of a name, or null for a name the protocol does not have.
constexpr const OperationDescriptor* find_operation(std::string_view name) {
    for (const OperationDescriptor& operation : kOperations)
        if (operation.name == name) return &operation;
    return nullptr;
}

inline constexpr std::string_view kSnapshotSchema = "tc-transcript.snapshot/1";

}  // namespace rz::core::snapshot_service
