// The prepared-graph service's error values, one per condition, and the root-warming
// reply writers.
#include "core/snapshot/prepared/errors.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_prepared {

using status::ErrorKind;

// Gives each failure condition of prepared graphs and root warming one function that builds a
// fresh error with a fixed kind and text. The kind separates requests that lack something from
// sources that changed, handles or cursors that went stale, and data that is not complete yet.
// Callers that need to tell conditions apart should look at the kind, or at the code where one is
// attached, since some texts are shared.
Error prepared_graph_source_disappeared() {
    return status::error(ErrorKind::changed, "prepared graph source disappeared");
}
Error missing_prepared_graph_query() {
    return status::error(ErrorKind::invalid_request, "missing prepared graph query");
}
Error missing_graph_selectors() { return status::error(ErrorKind::invalid_request, "missing graph selectors"); }
// Shares its text with the cursor form below; only the kind tells a stale handle from a stale
// cursor.
Error prepared_graph_expired_handle() { return status::error(ErrorKind::stale_handle, "prepared graph expired"); }
Error prepared_graph_expired_cursor() { return status::error(ErrorKind::stale_cursor, "prepared graph expired"); }
Error missing_root_handle() { return status::error(ErrorKind::invalid_request, "missing root handle"); }
Error missing_thread_ids() { return status::error(ErrorKind::invalid_request, "missing thread_ids"); }
Error missing_roots() { return status::error(ErrorKind::invalid_request, "missing roots"); }
Error missing_direct_paths() { return status::error(ErrorKind::invalid_request, "missing direct_paths"); }
// Incomplete rather than invalid_request: the request is well formed, but the membership it needs
// has not been warmed.
Error registered_membership_not_warmed() {
    return status::error(ErrorKind::incomplete, "registered membership is not warmed");
}
Error missing_registered_thread_ids() {
    return status::error(ErrorKind::invalid_request, "missing registered thread ids");
}
Error missing_registered_direct_paths() {
    return status::error(ErrorKind::invalid_request, "missing registered direct paths");
}
Error missing_registered_roots() { return status::error(ErrorKind::invalid_request, "missing registered roots"); }
Error source_has_no_parent() {
    // Built directly because it also carries a code. The error holds a pointer to it, which stays
    // valid because the constant has static storage.
    return Error{"source has no parent", ErrorKind::invalid_request, &kSourceHasNoParent};
}
Error source_has_no_stem() { return status::error(ErrorKind::invalid_request, "source has no stem"); }
// Carries no code, unlike source_has_no_parent, so it differs from its neighbours by text alone.
Error registered_source_has_no_parent() {
    return status::error(ErrorKind::invalid_request, "registered source has no parent");
}
Error registered_source_has_no_stem() {
    return status::error(ErrorKind::invalid_request, "registered source has no stem");
}
Error missing_classifier() { return status::error(ErrorKind::invalid_request, "missing classifier"); }

}  // namespace rz::core::snapshot_prepared
