// Vectorised kernels of the metric pass, chosen at run time for the machine's vector
// width (SSE2, AVX2, AVX-512 on x86-64): the per-row contributions of each measure,
// pairwise sums, weighting and the finiteness/domain scan of a block.  The same IEEE
// operations run at every width, so results do not depend on the machine.
#pragma once

#include <cstddef>

namespace brel::metrics {

// Pairwise sum in NumPy's manner: eight interleaved lanes up to 128 values, halves above.
double pairwise_sum(const double* a, std::ptrdiff_t n);

// Copies n values to dst; true when every one is finite and (with `logs`) above `low`.
bool copy_if_clean(const double* src, double* dst, std::ptrdiff_t n, double low, bool logs);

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
