// The exact one-sided upper bound on a proportion, bisected on the binomial tail.
#include <cmath>
#include <limits>
#include <vector>

#include "core/judge/judge.hpp"

namespace rz::core::judge {

double binomial_upper_bound(std::uint64_t hits, std::uint64_t n, double alpha) {
    // This also covers n == 0, so the division below has a nonzero divisor.
    if (hits >= n) return 1.0;
    const double trials = static_cast<double>(n);
    double lo = static_cast<double>(hits) / trials;
    double hi = 1.0;
    std::vector<double> terms(hits + 1);
    for (int iteration = 0; iteration < 60; ++iteration) {
        const double mid = (hi + lo) * 0.5;
        const double log_q = std::log1p(-mid);
        const double step = std::log(mid) - log_q;
        terms[0] = log_q * trials;
        for (std::uint64_t j = 1; j <= hits; ++j) {
            // Each log term follows from the previous by the binomial ratio (n - j + 1) / j times
            // p / (1 - p), avoiding factorials.
            terms[j] = terms[j - 1] + (std::log(static_cast<double>(n - j + 1) / static_cast<double>(j)) + step);
        }
        // Factoring out the largest term keeps the sum from underflowing when every term is tiny.
        double top = -std::numeric_limits<double>::infinity();
        bool any = false;
        for (double t : terms) {
            if (std::isnan(t)) continue;
            if (!any || t > top) top = t;
            any = true;
        }
        double cdf = 0.0;
        if (any && top != -std::numeric_limits<double>::infinity()) {
            double sum = -0.0;
            for (double t : terms) sum += std::exp(t - top);
            cdf = std::exp(std::log(sum) + top);
        }
        // The tail shrinks as p grows, so a tail above alpha means the bound lies higher. For 0
        // hits in 10 trials at alpha 0.05, the search closes in on about 0.259.
        if (cdf > alpha) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

}  // namespace rz::core::judge
