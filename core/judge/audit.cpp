// The seeded audit draw: accepted and rejected rows drawn apart by kind quotas, each stratum
// oversampled at its lowest scores and its core rows drawn at random from the keys left.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "core/judge/judge.hpp"
#include "core/rng/rng.hpp"

namespace rz::core::judge {

namespace {

// Appending keeps both sides in order, so the final lists run quota by quota and accepted before
// rejected.
void append(std::vector<std::size_t>& to, const std::vector<std::size_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

void append(AuditDraw& to, const AuditDraw& from) {
    append(to.core, from.core);
    append(to.oversample, from.oversample);
}

}  // namespace

// Splits `target` between the lowest-scoring rows and a random draw from the rest. The share must
// already lie in [0, 1], which draw_audit_sample checks: the iterator arithmetic and `target -
// extra` both rely on `extra` not exceeding `target`.
support::Result<AuditDraw> draw_stratum(std::span<const AuditRow> rows, std::span<const std::size_t> pool,
                                        std::size_t target, double oversample_share, std::uint64_t& state) {
    AuditDraw draw;
    // Taking the whole stratum needs neither scores nor randomness, so NaN scores pass here and
    // the generator state stays where it was.
    if (target >= pool.size()) {
        draw.core.assign(pool.begin(), pool.end());
        return draw;
    }
    // A NaN score has no place in the oversample order.
    for (std::size_t i : pool) {
        // A NaN would also break the strict weak ordering that stable_sort requires. The number
        // reported is the position in `rows`, not in the pool.
        if (std::isnan(rows[i].score)) return support::Error::value("audit row " + std::to_string(i) + " has a NaN score");
    }
    const double product = oversample_share * static_cast<double>(target);
    // Ties go to even (the default rounding mode); the share is checked to lie in [0, 1].
    const std::size_t extra = std::isnan(product) ? 0 : static_cast<std::size_t>(std::nearbyint(product));

    std::vector<std::size_t> by_score(pool.begin(), pool.end());
    // Equal scores fall back to key order, and equal keys keep their pool order because the sort
    // is stable, so the cut is reproducible.
    std::stable_sort(by_score.begin(), by_score.end(), [&](std::size_t a, std::size_t b) {
        if (rows[a].score != rows[b].score) return rows[a].score < rows[b].score;
        return std::string_view(rows[a].key) < std::string_view(rows[b].key);
    });
    draw.oversample.assign(by_score.begin(), by_score.begin() + static_cast<std::ptrdiff_t>(extra));
    // Exclusion goes by key rather than position, so a duplicate of an oversampled row cannot
    // enter the core draw.
    std::set<std::string_view> oversampled_keys;
    for (std::size_t i : draw.oversample) oversampled_keys.insert(rows[i].key);

    std::vector<std::size_t> candidates;
    for (std::size_t i : pool)
        if (!oversampled_keys.contains(rows[i].key)) candidates.push_back(i);
    const std::size_t wanted = target - extra;
    // Duplicates can leave too few rows. From keys A, B, A, B, C with target 4 and share 0.5,
    // oversampling A and B leaves just C for the 2 core rows wanted.
    if (candidates.size() < wanted) {
        return support::Error::value("audit draw wants " + std::to_string(wanted) + " core rows but only " +
                                     std::to_string(candidates.size()) +
                                     " remain after oversampling duplicate-keyed rows");
    }
    const auto picks = rng::sample_indices(state, candidates.size(), wanted);
    for (std::size_t p : picks) draw.core.push_back(candidates[p]);
    return draw;
}

// Draws each quota's stratum in the order of `quotas`, then fills up to `total` from the remainder
// kind. Every draw shares `state`, so reordering the quotas can change which rows are picked.
support::Result<AuditDraw> draw_verdict_group(std::span<const AuditRow> rows, std::span<const std::size_t> group,
                                              std::uint64_t total, double oversample_share, std::uint64_t& state,
                                              std::span<const AuditQuota> quotas, std::string_view remainder_kind) {
    std::vector<std::size_t> ordered(group.begin(), group.end());
    // Sorting by key makes the draw independent of the order of the caller's rows, except among
    // rows with equal keys.
    std::stable_sort(ordered.begin(), ordered.end(), [&](std::size_t a, std::size_t b) {
        return std::string_view(rows[a].key) < std::string_view(rows[b].key);
    });
    std::map<std::string_view, std::vector<std::size_t>> strata;
    for (std::size_t i : ordered) strata[rows[i].kind].push_back(i);
    const std::vector<std::size_t> none;
    auto stratum = [&](std::string_view kind) -> const std::vector<std::size_t>& {
        auto it = strata.find(kind);
        return it == strata.end() ? none : it->second;
    };

    AuditDraw draw;
    std::uint64_t taken = 0;
    for (const AuditQuota& quota : quotas) {
        // A quota for a kind with no rows gets the empty pool and draws nothing.
        const std::vector<std::size_t>& pool = stratum(quota.kind);
        std::size_t target = pool.size();
        if (quota.quota) {
            if (*quota.quota < 0) {
                return support::Error::value("negative audit quota for " + quota.kind + ": " +
                                             std::to_string(*quota.quota));
            }
            target = std::min<std::uint64_t>(static_cast<std::uint64_t>(*quota.quota), pool.size());
        }
        append(draw, RZ_TRY(draw_stratum(rows, pool, target, oversample_share, state)));
        // Counts what the stratum could supply, not what was asked: a quota of 10 over 6 rows adds
        // 6, leaving more for the remainder.
        taken += target;
    }
    // Quotas may exceed `total` and are not cut back; the test keeps the unsigned subtraction from
    // wrapping. A total of 20 leaves 8 after 12 taken and 0 after 25.
    const std::uint64_t remaining = taken > total ? 0 : total - taken;
    const std::vector<std::size_t>& pool = stratum(remainder_kind);
    const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pool.size()));
    append(draw, RZ_TRY(draw_stratum(rows, pool, target, oversample_share, state)));
    return draw;
}

support::Result<AuditDraw> draw_audit_sample(std::span<const AuditRow> rows, std::uint64_t accepts,
                                             std::uint64_t rejects, std::string_view seed,
                                             std::span<const AuditQuota> quotas, std::string_view remainder_kind,
                                             double oversample_share) {
    // A share outside [0, 1] (or NaN) would oversample more rows than the target.
    if (!(oversample_share >= 0.0 && oversample_share <= 1.0)) {
        return support::Error::value("audit oversample share must be a number from 0 to 1");
    }
    std::uint64_t state = rng::seed_state_from_text(seed);
    std::vector<std::size_t> accepted, rejected;
    for (std::size_t i = 0; i < rows.size(); ++i) (rows[i].accepted ? accepted : rejected).push_back(i);
    // The accepted group must be drawn first: the rejected draw continues from the state it leaves
    // behind.
    AuditDraw draw = RZ_TRY(draw_verdict_group(rows, accepted, accepts, oversample_share, state, quotas, remainder_kind));
    append(draw, RZ_TRY(draw_verdict_group(rows, rejected, rejects, oversample_share, state, quotas, remainder_kind)));
    return draw;
}

}  // namespace rz::core::judge
