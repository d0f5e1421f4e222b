// Vectorised natural-logarithm kernels for the metric pass: log1p and log10 of a
// buffer, in place, for arguments inside their domain (log1p: finite and above -1;
// log10: finite and positive, subnormals included).  The same IEEE operations run on
// every instruction set the build dispatches to, so results do not depend on the
// machine; they stay within a few ulp of NumPy's.
#pragma once

#include <cstddef>

namespace brel::metrics {

void log1p_in_place(double* values, std::ptrdiff_t n);
void log10_in_place(double* values, std::ptrdiff_t n);

}  // namespace brel::metrics
