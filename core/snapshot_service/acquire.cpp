/*
 * Does the checks an acquire needs before any content is read: where the window starts, whether
 * the classifier is known, and which file the path really names. `open_acquire_source` resolves
 * and authorises the path, opens it, computes the window through `acquire_window_start` and then
 * looks at the path a second time. The result carries the open descriptor together with the
 * identity it was checked under.
 */
#include "core/snapshot_service/acquire.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/owner/errors.hpp"
#include "core/owner/limits.hpp"
#include "core/snapshot_service/context.hpp"
#include "core/snapshot_service/load_records.hpp"
#include "core/snapshot_service/registration.hpp"
#include "core/snapshot_service/tail.hpp"

namespace rz::core::snapshot_service {

using service_error::SnapshotError;
using service_error::SnapshotErrorKind;
using service_error::SnapshotResult;

// Rounds the start down to a multiple of half the tail, so a file that grows a little keeps the
// same start. With a tail of 100, sizes 1070 and 1099 both start at 950: 970 and 999 round down to
// it in steps of 50. The window therefore holds at least the tail and less than one and a half
// times it, once the tail is 2 or more.
std::uint64_t acquire_window_start(std::uint64_t size, std::optional<std::uint64_t> tail_bytes) {
    if (!tail_bytes || *tail_bytes >= size) return 0;
    const std::uint64_t d = size - *tail_bytes;
    // The floor of 1 avoids a modulo by zero for tails of 0 and 1.
    const std::uint64_t step = std::max<std::uint64_t>(*tail_bytes / 2, 1);
    return d - d % step;
}

SnapshotResult<AcquireClassifier> check_acquire_classifier(SnapshotOwner& owner, const value::Value& request) {
    const value::Value* classifier = request.find("classifier");
    if (classifier == nullptr) return owner::invalid_request_error("missing classifier");
    const std::string_view id = RZ_TRY(owner::read_required_str(*classifier, "id"));
    const std::string_view version = RZ_TRY(owner::read_required_str(*classifier, "version"));
    AcquireClassifier checked{classifier_key(id, version), *classifier, is_builtin_classifier(id, version)};
    // A built-in classifier is accepted without a registry lookup; any other must already be
    // registered under the same key.
    if (!checked.builtin && !find_registered_classifier(owner, checked.key)) return classifier_not_registered_error();
    return checked;
}

SnapshotResult<OpenedSource> open_acquire_source(SnapshotOwner& owner, const value::Value& request,
                                                 const value::Value& context, owner::OwnerCounters& counters) {
    // The canonical path, within the caller's authority.
    const std::string_view path = RZ_TRY(owner::read_required_str(request, "path"));
    auto canonical = owner::resolve_realpath(path);
    if (!canonical) return owner::os_error_value(canonical.error());
    // Authority is checked on the resolved path, so a symbolic link is judged by its target.
    RZ_TRY(read_authority(context, std::string_view(*canonical)));

    // Opened read-only; what was opened must be a regular file.
    counters.source_opens = support::saturating_add(counters.source_opens, 1);
    OpenedSource source;
    source.fd = prepared_cache::fs::UniqueFd(::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!source.fd.valid()) return owner::os_error_value({errno, {}});
    struct stat opened {};
    // Type and size are taken from the descriptor, so they describe the file actually opened even
    // if the path has changed since.
    if (::fstat(source.fd.get(), &opened) != 0) return owner::os_error_value({errno, {}});
    if (!S_ISREG(opened.st_mode)) return owner::invalid_request_error("source must be a regular file");

    // The window and the owner's bound on it.
    const std::optional<std::uint64_t> tail_bytes = RZ_TRY(read_tail_bytes(request));
    source.has_tail = tail_bytes.has_value();
    const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
    source.identity = snapshot_prepared_service::source_identity_of(opened, acquire_window_start(size, tail_bytes));
    // The bound applies to the window and not the whole file. Rounding may have made the window
    // larger than the requested tail.
    if (size - source.identity.start_offset > owner.settings.max_source_bytes)
        return SnapshotError{"source exceeds owner bound", SnapshotErrorKind::source_limit};

    // The path must still name the bytes the descriptor reads, or the same file grown.
    struct stat again {};
    if (::stat(canonical->c_str(), &again) != 0) return owner::os_error_value({errno, {}});
    // Uses the same start offset as the first identity, so that a difference can only come from
    // the file.
    const auto now = snapshot_prepared_service::source_identity_of(again, source.identity.start_offset);
    if (!unchanged_or_grown(source.identity, now))
        return SnapshotError{"source replaced during open", SnapshotErrorKind::changed};
    source.canonical_path = std::move(*canonical);
    return source;
}

}  // namespace rz::core::snapshot_service
