// The fixed error values of the prepared-graph service, so that one condition reads the
// same wherever it is found, and the two small writers of the root-warming operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

using status::Error;

// A graph source's status could not be read (the operating-system error is dropped).
Error prepared_graph_source_disappeared();
Error missing_prepared_graph_query();
Error missing_graph_selectors();
// A handle naming a vanished or expired graph.
Error prepared_graph_expired_handle();
// A cursor whose graph vanished.
Error prepared_graph_expired_cursor();
Error missing_root_handle();
Error missing_thread_ids();
Error missing_roots();
Error missing_direct_paths();
Error registered_membership_not_warmed();
Error missing_registered_thread_ids();
Error missing_registered_direct_paths();
Error missing_registered_roots();
// The code of "source has no parent", which a registered source's check tells apart from
// "source has no stem".
inline constexpr status::ErrorCode kSourceHasNoParent{"source_has_no_parent"};
Error source_has_no_parent();
Error source_has_no_stem();
Error registered_source_has_no_parent();
Error registered_source_has_no_stem();
Error missing_classifier();

}  // namespace rz::core::snapshot_prepared
