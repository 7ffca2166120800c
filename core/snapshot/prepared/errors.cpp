// The prepared-graph service's error values, one per condition, and the root-warming
// reply writers.
#include "core/snapshot/prepared/errors.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_prepared {

using status::ErrorKind;

namespace {
Error error(std::string_view message, ErrorKind kind) { return {std::string(message), kind}; }
}  // namespace

Error prepared_graph_source_disappeared() {
    return error("prepared graph source disappeared", ErrorKind::changed);
}
Error missing_prepared_graph_query() {
    return error("missing prepared graph query", ErrorKind::invalid_request);
}
Error missing_graph_selectors() { return error("missing graph selectors", ErrorKind::invalid_request); }
Error prepared_graph_expired_handle() { return error("prepared graph expired", ErrorKind::stale_handle); }
Error prepared_graph_expired_cursor() { return error("prepared graph expired", ErrorKind::stale_cursor); }
Error missing_root_handle() { return error("missing root handle", ErrorKind::invalid_request); }
Error missing_thread_ids() { return error("missing thread_ids", ErrorKind::invalid_request); }
Error missing_roots() { return error("missing roots", ErrorKind::invalid_request); }
Error missing_direct_paths() { return error("missing direct_paths", ErrorKind::invalid_request); }
Error registered_membership_not_warmed() {
    return error("registered membership is not warmed", ErrorKind::incomplete);
}
Error missing_registered_thread_ids() {
    return error("missing registered thread ids", ErrorKind::invalid_request);
}
Error missing_registered_direct_paths() {
    return error("missing registered direct paths", ErrorKind::invalid_request);
}
Error missing_registered_roots() { return error("missing registered roots", ErrorKind::invalid_request); }
Error source_has_no_parent() {
    return Error{"source has no parent", ErrorKind::invalid_request, &kSourceHasNoParent};
}
Error source_has_no_stem() { return error("source has no stem", ErrorKind::invalid_request); }
Error registered_source_has_no_parent() {
    return error("registered source has no parent", ErrorKind::invalid_request);
}
Error registered_source_has_no_stem() {
    return error("registered source has no stem", ErrorKind::invalid_request);
}
Error missing_classifier() { return error("missing classifier", ErrorKind::invalid_request); }

}  // namespace rz::core::snapshot_prepared
