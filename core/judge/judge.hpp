// Judging: the seeded stratified audit draw over judged rows and the exact (Clopper-Pearson)
// one-sided upper bound on a proportion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/support/result.hpp"

namespace rz::core::judge {

// One judged row; it is identified by its position in the caller's rows.
struct AuditRow {
    std::string key;   // deduplication key: equal keys are duplicates
    std::string kind;  // stratum
    double score = 0;  // orders the oversample, lowest first
    bool accepted = false;
};

// A per-kind quota; none takes every row of the kind.
struct AuditQuota {
    std::string kind;
    std::optional<std::int64_t> quota;
};

struct AuditDraw {
    std::vector<std::size_t> core;
    std::vector<std::size_t> oversample;
    bool operator==(const AuditDraw&) const = default;
};

// Accepted rows first, then rejected ones, from one generator state seeded by `seed`.
// Errors: "negative audit quota for {kind}: {v}", "audit draw wants {w} core rows but only
// {c} remain after oversampling duplicate-keyed rows", "audit oversample share must be a
// number from 0 to 1", and "audit row {i} has a NaN score" for a stratum sorted by score.
support::Result<AuditDraw> draw_audit_sample(std::span<const AuditRow> rows, std::uint64_t accepts,
                                             std::uint64_t rejects, std::string_view seed,
                                             std::span<const AuditQuota> quotas, std::string_view remainder_kind,
                                             double oversample_share);

// The draws of one verdict group (`group`: ascending row positions).
support::Result<AuditDraw> draw_verdict_group(std::span<const AuditRow> rows, std::span<const std::size_t> group,
                                              std::uint64_t total, double oversample_share, std::uint64_t& state,
                                              std::span<const AuditQuota> quotas, std::string_view remainder_kind);

// The draw of one stratum `pool` (row positions in stratum order) for `target` rows.
support::Result<AuditDraw> draw_stratum(std::span<const AuditRow> rows, std::span<const std::size_t> pool,
                                        std::size_t target, double oversample_share, std::uint64_t& state);

// The smallest p at which `hits` or fewer successes in `n` trials have probability at most
// `alpha`, found by 60 bisection steps on the binomial CDF in log space; 1.0 when hits >= n.
double binomial_upper_bound(std::uint64_t hits, std::uint64_t n, double alpha);

}  // namespace rz::core::judge
