/*
 * Gates projection output by liveness, then size, then the owner's admission.
 */
#include "core/snapshot_service/owned_projection.hpp"

#include "core/snapshot_service/admission.hpp"

namespace rz::core::snapshot_service {

namespace se = service_error;

se::SnapshotResult<AdmittedBytes> admit_owned_projection_output(SnapshotOwner& owner, const value::Value& context,
                                                                const liveness::CancellationToken& token,
                                                                std::uint64_t n) {
    // Comes first so that a cancelled request reports its cancellation even when `n` is also too
    // large, and admits nothing.
    RZ_TRY(liveness::check_request_live(token, liveness::kNoDeadline));
    // The bound itself still passes; one byte more is refused before admission is asked.
    if (n > kOwnedProjectionOutputBound) return se::SnapshotError::output_limit("owned projection output limit");
    return admit_accounted_bytes(owner, context, n);
}

}  // namespace rz::core::snapshot_service
