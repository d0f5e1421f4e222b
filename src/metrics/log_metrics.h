// Steps of the metric pipeline that brel.metrics._log_metrics defines and
// brel.metrics._fvu shares: the sums of squares behind R² and the fraction of variance
// unexplained, and the fused native pass over the two log-transformed arrays.
#pragma once

#include "core/function.h"

namespace brel::metrics {

// The warning text of R² and of the fraction of variance unexplained for fewer than
// two rows.
extern const char* const kFewSamples;

// What one output's value is made of.
enum class Measure { Absolute, Squared, Root, Percentage, R2, FVU };

// Per-output sums of squares of targets T against predictions P, with optional row
// weights: ss_res, ss_tot, and whether the weights were given and sum to zero.
struct SumsOfSquares {
    py::object ss_res, ss_tot;
    bool zero_weight_sum = false;
};
SumsOfSquares sums_of_squares(const Call& c, py::handle T, py::handle P, py::handle sample_weight,
                              bool convert_weights);

// R² (measure R2) or fraction of variance unexplained (FVU) per output from the sums.
py::object r2_scores(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs);
py::object fvu_values(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs);

// The outcome of the native pass.
struct Fused {
    bool done = false;       // false: the pass did not apply; run the NumPy steps
    bool too_few = false;    // fewer than two rows were kept (R2, FVU)
    py::object per_output;   // the per-output values
    py::object multioutput;  // multioutput as the log preparation hands it back
};

// The log preparation and the per-output values in one pass over blocks of the checked
// arrays, when `prepare` is the module's own log preparation and `transform` is NumPy's
// log1p or log10 (or, with `linear`, no transform at all).  The checks, messages and
// NumPy's floating-point warnings are those of the steps it replaces.
Fused fused_per_output(const Call& c, Measure measure, py::handle prepare, py::handle transform,
                       py::handle family, py::handle y_true, py::handle y_pred, py::handle sample_weight,
                       py::handle multioutput, py::handle nan_policy, py::handle eps, bool linear);

}  // namespace brel::metrics
