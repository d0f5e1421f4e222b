// Vectorised kernels of the metric pass, chosen at run time for the machine's vector
// width (SSE2, AVX2, AVX-512 on x86-64): the per-row contributions of each measure,
// pairwise sums, weighting and the finiteness/domain scan of a block.  The same IEEE
// operations run at every width, so results do not depend on the machine.
#pragma once

#include <cmath>
#include <cstddef>

namespace brel::metrics {

// Pairwise sum in NumPy's manner: eight interleaved lanes up to 128 values, halves above.
double pairwise_sum(const double* a, std::ptrdiff_t n);

// A running total of block sums with Neumaier's compensation.  A total that overflows
// stays infinite, as NumPy's sum does: the compensation is kept only while it is finite.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double x) {
        const double t = sum + x;
        if (std::isfinite(t)) carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    double value() const { return std::isfinite(sum) ? sum + carry : sum; }
};

// Copies n values to dst; true when every one lies strictly between `low` and `high`
// (so none is NaN).
bool copy_if_clean(const double* src, double* dst, std::ptrdiff_t n, double low, double high);

// Per-row contributions cb[r] of one output over a block of unit-stride values, each
// times the row weight wt[r] (0 for a dropped row):
//   Absolute |t - p|, Squared (t - p)^2, Percentage |(t - p) / max(|t|, floor)|,
//   Value t, Deviation (t - centre)^2.
enum class Contribution { Absolute, Squared, Percentage, Value, Deviation };
void contributions(Contribution kind, const double* t, const double* p, const double* wt, double* cb,
                   std::ptrdiff_t n, double floor_or_centre);

// wt[r] *= w[r].
void scale_by(double* wt, const double* w, std::ptrdiff_t n);

// The number of r with wt[r] > 0 and t[r] != first.
std::ptrdiff_t count_differing(const double* t, const double* wt, std::ptrdiff_t n, double first);

}  // namespace brel::metrics
