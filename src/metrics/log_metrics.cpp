// brel.metrics._log_metrics: regression errors and R² between log1p- or log10-transformed
// targets and predictions, and the pipeline helpers that brel.metrics._fvu shares (input
// check, nan_policy check, log preparation, per-output mean, multi-output reduction).
#include "metrics/log_metrics.h"
#include "metrics/kernels.h"
#include "core/arrays.h"
#include "core/float_errors.h"
#include "core/ufuncs.h"
#include "modules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>


namespace brel::metrics {

const char* const kFewSamples = "R^2 score is not well-defined with less than two samples.";

namespace {

bool equals(py::handle obj, const char* text) { return obj.equal(py::str(text)); }
py::object ndim(py::handle a) { return a.attr("ndim"); }
// a ** 2
py::object squared(py::handle a) { return power(a, py::int_(2)); }

// ---- the pipeline helpers ----

py::object check_y_true_pred_sample_weight(Call& c) {
    py::object np = c.g("np");
    c.g("check_consistent_length")(c["y_true"], c["y_pred"]);
    py::object force = truth(c["allow_nan"]) ? py::object(py::str("allow-nan")) : py::object(py::bool_(true));
    py::object check_array = c.g("check_array");
    py::object y_true = check_array(c["y_true"], "ensure_2d"_a = false, "dtype"_a = c.g("float"),
                                    "ensure_all_finite"_a = force);
    py::object y_pred = check_array(c["y_pred"], "ensure_2d"_a = false, "dtype"_a = c.g("float"),
                                    "ensure_all_finite"_a = force);
    if (ndim(y_true).equal(py::int_(1))) y_true = y_true.attr("reshape")(-1, 1);
    if (ndim(y_pred).equal(py::int_(1))) y_pred = y_pred.attr("reshape")(-1, 1);
    py::object true_shape = y_true.attr("shape"), pred_shape = y_pred.attr("shape");
    if (true_shape.not_equal(pred_shape))
        raise(PyExc_ValueError,
              percent("y_true and y_pred have different shapes: %s vs %s", {true_shape, pred_shape}));

    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    if (!sample_weight.is_none()) {
        sample_weight = np.attr("asarray")(sample_weight, "dtype"_a = c.g("float"));
        if (ndim(sample_weight).not_equal(py::int_(1)) ||
            sample_weight.attr("shape")[py::int_(0)].not_equal(true_shape[py::int_(0)]))
            raise(PyExc_ValueError, "sample_weight must be 1D with length equal to n_samples");
        if (truth(np.attr("any")(compared(sample_weight, py::int_(0), Py_LT))))
            raise(PyExc_ValueError, "sample_weight must be non-negative");
    }

    py::object multioutput = py::reinterpret_borrow<py::object>(c["multioutput"]);
    if (py::isinstance<py::str>(multioutput)) {
        if (!equals(multioutput, "raw_values") && !equals(multioutput, "uniform_average"))
            raise(PyExc_ValueError, "multioutput must be 'raw_values' or 'uniform_average' when a string");
    } else if (!multioutput.is_none()) {
        multioutput = np.attr("asarray")(list_from(multioutput), "dtype"_a = c.g("float"));
        if (ndim(multioutput).not_equal(py::int_(1)) ||
            multioutput.attr("shape")[py::int_(0)].not_equal(true_shape[py::int_(1)]))
            raise(PyExc_ValueError, "multioutput weights must be 1D with length equal to n_outputs");
    }
    // NumPy runs signal handlers while it converts a list of weights: the arrays are
    // handed on only while their memory is in place.
    refuse_stale(y_true);
    refuse_stale(y_pred);
    refuse_stale(sample_weight);
    return py::make_tuple(y_true, y_pred, sample_weight, multioutput);
}

py::object validate_nan_policy(Call& c) {
    py::set policies;
    policies.add(py::str("raise"));
    policies.add(py::str("drop"));
    if (!policies.contains(c["nan_policy"])) raise(PyExc_ValueError, "nan_policy must be one of {'raise','drop'}");
    return py::none();
}

py::object prepare_logs(Call& c) {
    py::object np = c.g("np");
    py::handle y_true = c["y_true"], y_pred = c["y_pred"], transform = c["transform"];
    py::handle family = c["family"], nan_policy = c["nan_policy"];
    c.g("_validate_nan_policy")(nan_policy);
    py::object any = np.attr("any"), isfinite = np.attr("isfinite");

    if (equals(nan_policy, "raise")) {
        if (equals(family, "log10")) {
            if (truth(any(compared(y_true, py::int_(0), Py_LE))) || truth(any(compared(y_pred, py::int_(0), Py_LE))))
                raise(PyExc_ValueError, "Targets and predictions for log10-space metrics must be strictly positive.");
        } else if (equals(family, "log1p")) {
            if (truth(any(compared(y_true, py::int_(-1), Py_LT))) || truth(any(compared(y_pred, py::int_(-1), Py_LT))))
                raise(PyExc_ValueError, "Targets and predictions for log1p-space metrics must be >= -1.");
        }
        py::object log_true = transform(y_true);
        py::object log_pred = transform(y_pred);
        if (truth(any(~isfinite(log_true))) || truth(any(~isfinite(log_pred))))
            raise(PyExc_ValueError, "Non-finite values encountered after log transform.");
        return py::make_tuple(log_true, log_pred, c["sample_weight"], c["multioutput"]);
    }

    py::object log_true = transform(y_true);
    py::object log_pred = transform(y_pred);
    py::object all = np.attr("all");
    py::object finite_rows = all(isfinite(log_true), "axis"_a = 1) & all(isfinite(log_pred), "axis"_a = 1);
    if (!truth(any(finite_rows))) raise(PyExc_ValueError, "All samples were dropped by nan_policy='drop'.");
    log_true = log_true[finite_rows];
    log_pred = log_pred[finite_rows];
    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    if (!sample_weight.is_none()) sample_weight = sample_weight[finite_rows];
    return py::make_tuple(log_true, log_pred, sample_weight, c["multioutput"]);
}

py::object weighted_mean_per_output(Call& c) {
    py::object np = c.g("np");
    if (c["sample_weight"].is_none()) return np.attr("mean")(c["values"], "axis"_a = 0);
    return np.attr("average")(c["values"], "axis"_a = 0, "weights"_a = c["sample_weight"]);
}

py::object aggregate_multioutput(Call& c) {
    py::object np = c.g("np");
    py::handle per_output = c["per_output"], multioutput = c["multioutput"];
    if (py::isinstance<py::str>(multioutput)) {
        if (equals(multioutput, "raw_values")) return py::reinterpret_borrow<py::object>(per_output);
        return py::float_(float_of(np.attr("mean")(per_output)));
    }
    py::object weights = np.attr("asarray")(multioutput, "dtype"_a = c.g("float"));
    return py::float_(float_of(np.attr("average")(per_output, "weights"_a = weights)));
}

}  // namespace

// ---- sums of squares, R² and FVU (shared with _fvu) ----

SumsOfSquares sums_of_squares(const Call& c, py::handle T, py::handle P, py::handle sample_weight,
                              bool convert_weights) {
    py::object np = c.g("np");
    py::object sum = np.attr("sum");
    SumsOfSquares s;
    if (sample_weight.is_none()) {
        py::object residual = T - P;
        s.ss_res = sum(squared(residual), "axis"_a = 0);
        py::object mean_true = np.attr("mean")(T, "axis"_a = 0);
        s.ss_tot = sum(squared(T - mean_true), "axis"_a = 0);
        // A column whose rows all hold one value has a total of exactly zero, whatever
        // the rounding of its mean left.
        py::object same = compared(T, T[py::int_(0)], Py_EQ);
        s.ss_tot = np.attr("where")(np.attr("all")(same, "axis"_a = 0), 0.0, s.ss_tot);
        return s;
    }
    py::object w = py::reinterpret_borrow<py::object>(sample_weight);
    if (convert_weights) w = np.attr("asarray")(w, "dtype"_a = c.g("float"));
    w = w.attr("reshape")(-1, 1);
    py::object w_sum = sum(w, "axis"_a = 0);
    py::object residual = T - P;
    s.ss_res = sum(w * squared(residual), "axis"_a = 0);
    py::object mean_true = sum(w * T, "axis"_a = 0) / w_sum;
    s.ss_tot = sum(w * squared(T - mean_true), "axis"_a = 0);
    s.zero_weight_sum = truth(np.attr("all")(compared(w_sum, py::int_(0), Py_EQ)));
    // Likewise when the rows of positive weight all hold one value; with a weight that is
    // NaN or infinite the total stays as computed (NaN).
    py::object counted = compared(w, py::int_(0), Py_GT);
    if (truth(np.attr("any")(counted)) && truth(np.attr("all")(np.attr("isfinite")(w)))) {
        py::object first = T[np.attr("argmax")(counted)];
        py::object same = compared(T, first, Py_EQ) | ~counted;
        s.ss_tot = np.attr("where")(np.attr("all")(same, "axis"_a = 0), 0.0, s.ss_tot);
    }
    return s;
}

py::object r2_scores(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs) {
    py::object np = c.g("np");
    py::object nonzero_res = compared(s.ss_res, py::int_(0), Py_NE);
    py::object nonzero_tot = compared(s.ss_tot, py::int_(0), Py_NE);
    py::object valid = nonzero_res & nonzero_tot;
    py::object scores = np.attr("ones")(n_outputs, "dtype"_a = c.g("float"));
    scores[valid] = py::float_(1.0) - s.ss_res[valid] / s.ss_tot[valid];
    scores[nonzero_res & ~nonzero_tot] = py::float_(0.0);
    // Weights that sum to zero leave no variance to explain: the score is undefined.
    if (s.zero_weight_sum) scores.attr("fill")(np.attr("nan"));
    return scores;
}

py::object fvu_values(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs) {
    py::object np = c.g("np");
    py::object nonzero_tot = compared(s.ss_tot, py::int_(0), Py_NE);
    py::object fvu = F64Output(np.attr("empty")(n_outputs, "dtype"_a = c.g("float")), {n_outputs}).array();
    fvu[nonzero_tot] = s.ss_res[nonzero_tot] / s.ss_tot[nonzero_tot];
    py::object const_mask = ~nonzero_tot;
    if (truth(np.attr("any")(const_mask)))
        fvu[const_mask] = np.attr("where")(compared(s.ss_res[const_mask], py::float_(0.0), Py_EQ), 0.0, 1.0);
    return fvu;
}

namespace {

// ---- the ten metrics: one implementation, one table each ----

struct Metric {
    const char* transform;  // the NumPy function, looked up on `np` at call time
    const char* family;
    Measure measure;
};

py::object log_metric(Call& c) {
    const Metric& m = c.data<Metric>();
    py::object np = c.g("np");
    py::handle nan_policy = c["nan_policy"];
    auto checked = unpack(c.g("_check_y_true_pred_sample_weight")(
                              c["y_true"], c["y_pred"], c["sample_weight"], c["multioutput"],
                              "allow_nan"_a = compared(nan_policy, py::str("drop"), Py_EQ)),
                          4);
    py::object transform = np.attr(m.transform);
    py::str family(m.family);
    py::object eps = m.measure == Measure::Percentage ? py::reinterpret_borrow<py::object>(c["eps"]) : py::none();
    Fused fused = fused_per_output(c, m.measure, c.g("_prepare_logs"), transform, family, checked[0], checked[1],
                                   checked[2], checked[3], nan_policy, eps, false);
    if (fused.done) {
        if (fused.too_few) {
            warn(c.g("warnings"), kFewSamples, c.g("UndefinedMetricWarning"));
            return py::float_(std::numeric_limits<double>::quiet_NaN());
        }
        return c.g("_aggregate_multioutput")(fused.per_output, fused.multioutput);
    }
    auto prepared = unpack(c.g("_prepare_logs")(checked[0], checked[1], checked[2], checked[3],
                                                "transform"_a = transform, "family"_a = family,
                                                "nan_policy"_a = nan_policy),
                           4);
    py::object log_true = prepared[0], log_pred = prepared[1], sample_weight = prepared[2];
    py::object multioutput = prepared[3];

    py::object per_output;
    py::object mean = c.g("_weighted_mean_per_output");
    switch (m.measure) {
        case Measure::Absolute:
            per_output = mean(np.attr("abs")(log_true - log_pred), sample_weight);
            break;
        case Measure::Squared:
            per_output = mean(squared(log_true - log_pred), sample_weight);
            break;
        case Measure::Root:
            per_output = np.attr("sqrt")(mean(squared(log_true - log_pred), sample_weight));
            break;
        case Measure::Percentage: {
            py::float_ floor(float_of(c["eps"]));
            py::object denom = np.attr("maximum")(np.attr("abs")(log_true), floor);
            py::object ape = np.attr("abs")((log_true - log_pred) / denom);
            per_output = mean(ape, sample_weight);
            break;
        }
        case Measure::R2:
        case Measure::FVU: {
            const Py_ssize_t n_samples = to_ssize(log_true.attr("shape")[py::int_(0)]);
            if (n_samples < 2) {
                warn(c.g("warnings"), kFewSamples, c.g("UndefinedMetricWarning"));
                return py::float_(std::numeric_limits<double>::quiet_NaN());
            }
            SumsOfSquares s = sums_of_squares(c, log_true, log_pred, sample_weight, false);
            const Py_ssize_t n_outputs = to_ssize(log_true.attr("shape")[py::int_(1)]);
            per_output = m.measure == Measure::R2 ? r2_scores(c, s, n_outputs) : fvu_values(c, s, n_outputs);
            break;
        }
    }
    return c.g("_aggregate_multioutput")(per_output, multioutput);
}

// ---- tables ----

const Param kYTrue{"y_true"}, kYPred{"y_pred"};
const Param kSampleWeight{"sample_weight", Kind::KeywordOnly, none, deferred("Optional[Iterable[float]]")};
const Param kMultioutput{"multioutput", Kind::KeywordOnly, text("uniform_average"), deferred("MultioutputType")};
const Param kNanPolicy{"nan_policy", Kind::KeywordOnly, text("raise"), deferred("str")};
const Param kEps{"eps", Kind::KeywordOnly, computed("np.finfo(float).eps"), deferred("float")};

const FunctionSpec check_spec{
    "_check_y_true_pred_sample_weight",
    "_check_y_true_pred_sample_weight",
    {kYTrue,
     kYPred,
     {"sample_weight", Kind::Positional, none, deferred("Optional[Iterable[float]]")},
     {"multioutput", Kind::Positional, text("uniform_average"), deferred("MultioutputType")},
     {"allow_nan", Kind::Positional, no, deferred("bool")}},
    check_y_true_pred_sample_weight};
const FunctionSpec validate_nan_policy_spec{
    "_validate_nan_policy", "_validate_nan_policy", {{"nan_policy", Kind::Positional, required, deferred("str")}},
    validate_nan_policy};
const FunctionSpec prepare_logs_spec{
    "_prepare_logs",
    "_prepare_logs",
    {{"y_true", Kind::Positional, required, deferred("np.ndarray")},
     {"y_pred", Kind::Positional, required, deferred("np.ndarray")},
     {"sample_weight", Kind::Positional, required, deferred("Optional[np.ndarray]")},
     {"multioutput", Kind::Positional, required, deferred("MultioutputType")},
     {"transform", Kind::KeywordOnly},
     {"family", Kind::KeywordOnly, required, deferred("str")},
     {"nan_policy", Kind::KeywordOnly, required, deferred("str")}},
    prepare_logs};
const FunctionSpec weighted_mean_spec{
    "_weighted_mean_per_output",
    "_weighted_mean_per_output",
    {{"values", Kind::Positional, required, deferred("np.ndarray")},
     {"sample_weight", Kind::Positional, required, deferred("Optional[np.ndarray]")}},
    weighted_mean_per_output};
const FunctionSpec aggregate_spec{
    "_aggregate_multioutput",
    "_aggregate_multioutput",
    {{"per_output", Kind::Positional, required, deferred("np.ndarray")},
     {"multioutput", Kind::Positional, required, deferred("MultioutputType")}},
    aggregate_multioutput};

const Metric kMAE{"log1p", "log1p", Measure::Absolute}, kMSE{"log1p", "log1p", Measure::Squared},
    kRMSE{"log1p", "log1p", Measure::Root}, kMAPE{"log1p", "log1p", Measure::Percentage},
    kR2{"log1p", "log1p", Measure::R2}, kMAE10{"log10", "log10", Measure::Absolute},
    kMSE10{"log10", "log10", Measure::Squared}, kRMSE10{"log10", "log10", Measure::Root},
    kMAPE10{"log10", "log10", Measure::Percentage}, kR210{"log10", "log10", Measure::R2};

FunctionSpec metric_spec(const char* name, const Metric& m) {
    std::vector<Param> params{kYTrue, kYPred, kSampleWeight, kMultioutput};
    if (m.measure == Measure::Percentage) params.push_back(kEps);
    params.push_back(kNanPolicy);
    return FunctionSpec{name, name, params, log_metric, {}, &m};
}

const FunctionSpec metric_specs[] = {
    metric_spec("mean_absolute_log_error", kMAE),
    metric_spec("mean_squared_log_error", kMSE),
    metric_spec("root_mean_squared_log_error", kRMSE),
    metric_spec("mean_absolute_percentage_log_error", kMAPE),
    metric_spec("log_r2_score", kR2),
    metric_spec("mean_absolute_log10_error", kMAE10),
    metric_spec("mean_squared_log10_error", kMSE10),
    metric_spec("root_mean_squared_log10_error", kRMSE10),
    metric_spec("mean_absolute_percentage_log10_error", kMAPE10),
    metric_spec("log10_r2_score", kR210),
};

}  // namespace

// ---------------------------------------------------------------------------
// The fused pass.  Rows are read in blocks of about kBlockValues values: each block of
// y_true and of y_pred is copied into a buffer while its values are classified for the
// log family's domain (values outside it are replaced by a harmless one and their rows
// marked as dropped), the buffer is transformed in place, and the kept
// rows' contributions are summed pairwise within the block and with compensation
// across blocks.  The floating-point events that the full-array transforms would have
// met (log of zero, log of a negative number) are counted and raised afterwards through
// the same ufunc on a one- or two-element array, so NumPy words and routes them under
// the caller's errstate.  The logarithms are NumPy's own ufunc on each block (so the
// values are NumPy's to the bit); the rest of the loop runs without the interpreter
// lock, in the vectorised kernels of kernels.h.

namespace {

constexpr Py_ssize_t kBlockValues = 16384;
// Bounds within which no product, quotient or sum of the pass, nor of the NumPy steps
// it replaces, can overflow: logarithms stay below 750 in magnitude, and linear values
// below kLargestValue keep every weighted square and its sum over any number of rows
// below 1e300.  Inputs beyond them are left to the NumPy steps, which then meet (and
// report) any overflow themselves.
constexpr double kLargestWeight = 1e100, kSmallestEps = 1e-100, kLargestValue = 1e90;

enum class Family { Linear, Log1p, Log10 };

// Weighted count, mean and sum of squared deviations of one output, merged block by
// block (Chan, Golub and LeVeque).
struct Spread {
    double weight = 0.0, mean = 0.0;
    CompensatedSum m2;
    void merge(double w_b, double mean_b, double m2_b) {
        if (w_b <= 0.0) return;
        const double total = weight + w_b;
        const double delta = mean_b - mean;
        m2.add(m2_b);
        m2.add(delta * delta * (weight * w_b / total));
        mean += delta * (w_b / total);
        weight = total;
    }
};

// What classifying one array met.  `beyond` counts the values the pass leaves to the
// NumPy steps: infinities, and in the linear family magnitudes of kLargestValue or more.
struct Counts {
    Py_ssize_t divide = 0, invalid = 0, nan = 0, beyond = 0;
    void operator+=(const Counts& o) {
        divide += o.divide;
        invalid += o.invalid;
        nan += o.nan;
        beyond += o.beyond;
    }
};

// Copies `rows` rows of `a` from row r0 into `buf` (row-major, m values a row):
// values that are not above `low` become `safe` and clear their row's mask entry.
// `logs` false: no domain (the linear fraction of variance unexplained).
template <bool logs>
Counts gather(const F64Matrix& a, Py_ssize_t r0, Py_ssize_t rows, Py_ssize_t m, double low, double safe,
              double* buf, double* mask, bool& clean) {
    // Rows stored one after another: one run of rows * m values, scanned at once.
    clean = false;
    const double bottom = logs ? low : -kLargestValue, top = logs ? HUGE_VAL : kLargestValue;
    if (a.row_contiguous() && (a.rows() < 2 || a.row(1) - a.row(0) == m) &&
        copy_if_clean(a.row(r0), buf, rows * m, bottom, top)) {
        clean = true;
        return Counts{};
    }
    Py_ssize_t divide = 0, invalid = 0, nan = 0, beyond = 0;
    auto visit = [&](double x, double& out) -> double {
        divide += x == low;
        invalid += x < low;
        nan += x != x;
        beyond += std::fabs(x) >= top;
        const bool in = !logs || x > low;
        out = in ? x : safe;
        return in ? 1.0 : 0.0;
    };
    // A block with values to classify (rare): value by value.
    for (Py_ssize_t r = 0; r < rows; ++r) {
        double k = mask[r];
        for (Py_ssize_t j = 0; j < m; ++j) k *= visit(a.at(r0 + r, j), buf[r * m + j]);
        mask[r] = k;
    }
    return Counts{divide, invalid, nan, beyond};
}

// Sums of one output over one block: `lt`, `lp` its values (stride `s`), `wt` the row
// weights (0 for dropped rows), `cb` scratch.
struct BlockSums {
    double err = 0.0;                          // error measures
    double res = 0.0, mean = 0.0, m2 = 0.0;    // R2, FVU
    Py_ssize_t differing = 0;                  // positive-weight rows whose target differs from `first`
                                               // (counted only while none has been seen)
};

// Strided values (several outputs): plain loops.
template <Measure measure>
BlockSums strided_sums(const double* lt, const double* lp, Py_ssize_t s, Py_ssize_t rows, const double* wt,
                       double w_b, double floor, double first, double* cb) {
    BlockSums out;
    if constexpr (measure == Measure::Absolute) {
        for (Py_ssize_t r = 0; r < rows; ++r) cb[r] = std::fabs(lt[r * s] - lp[r * s]) * wt[r];
        out.err = pairwise_sum(cb, rows);
    } else if constexpr (measure == Measure::Squared || measure == Measure::Root) {
        for (Py_ssize_t r = 0; r < rows; ++r) {
            const double d = lt[r * s] - lp[r * s];
            cb[r] = (d * d) * wt[r];
        }
        out.err = pairwise_sum(cb, rows);
    } else if constexpr (measure == Measure::Percentage) {
        for (Py_ssize_t r = 0; r < rows; ++r) {
            const double a = lt[r * s], mag = std::fabs(a);
            cb[r] = std::fabs((a - lp[r * s]) / (mag > floor ? mag : floor)) * wt[r];
        }
        out.err = pairwise_sum(cb, rows);
    } else {
        Py_ssize_t differing = 0;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            const double d = lt[r * s] - lp[r * s];
            cb[r] = wt[r] * (d * d);
            differing += (wt[r] > 0.0) & (lt[r * s] != first);  // cheap beside the strided reads
        }
        out.differing = differing;
        out.res = pairwise_sum(cb, rows);
        if (w_b > 0.0) {
            for (Py_ssize_t r = 0; r < rows; ++r) cb[r] = wt[r] * lt[r * s];
            out.mean = pairwise_sum(cb, rows) / w_b;
            for (Py_ssize_t r = 0; r < rows; ++r) {
                const double d = lt[r * s] - out.mean;
                cb[r] = wt[r] * (d * d);
            }
            out.m2 = pairwise_sum(cb, rows);
        }
    }
    return out;
}

// One output stored contiguously: the vectorised kernels.
BlockSums contiguous_sums(Measure measure, const double* lt, const double* lp, Py_ssize_t rows, const double* wt,
                          double w_b, double floor, double first, double* cb) {
    BlockSums out;
    switch (measure) {
        case Measure::Absolute:
            contributions(Contribution::Absolute, lt, lp, wt, cb, rows, 0.0);
            out.err = pairwise_sum(cb, rows);
            break;
        case Measure::Squared:
        case Measure::Root:
            contributions(Contribution::Squared, lt, lp, wt, cb, rows, 0.0);
            out.err = pairwise_sum(cb, rows);
            break;
        case Measure::Percentage:
            contributions(Contribution::Percentage, lt, lp, wt, cb, rows, floor);
            out.err = pairwise_sum(cb, rows);
            break;
        default:
            contributions(Contribution::Squared, lt, lp, wt, cb, rows, 0.0);
            out.res = pairwise_sum(cb, rows);
            if (first == first) out.differing = count_differing(lt, wt, rows, first);
            if (w_b > 0.0) {
                contributions(Contribution::Value, lt, lp, wt, cb, rows, 0.0);
                out.mean = pairwise_sum(cb, rows) / w_b;
                contributions(Contribution::Deviation, lt, lp, wt, cb, rows, out.mean);
                out.m2 = pairwise_sum(cb, rows);
            }
    }
    return out;
}

BlockSums dispatch_sums(Measure measure, const double* lt, const double* lp, Py_ssize_t m, Py_ssize_t rows,
                        const double* wt, double w_b, double floor, double first, double* cb) {
    if (m == 1) return contiguous_sums(measure, lt, lp, rows, wt, w_b, floor, first, cb);
    switch (measure) {
        case Measure::Absolute: return strided_sums<Measure::Absolute>(lt, lp, m, rows, wt, w_b, floor, first, cb);
        case Measure::Squared: return strided_sums<Measure::Squared>(lt, lp, m, rows, wt, w_b, floor, first, cb);
        case Measure::Root: return strided_sums<Measure::Root>(lt, lp, m, rows, wt, w_b, floor, first, cb);
        case Measure::Percentage:
            return strided_sums<Measure::Percentage>(lt, lp, m, rows, wt, w_b, floor, first, cb);
        default: return strided_sums<Measure::R2>(lt, lp, m, rows, wt, w_b, floor, first, cb);
    }
}

}  // namespace

Fused fused_per_output(const Call& c, Measure measure, py::handle prepare, py::handle transform,
                       py::handle family_name, py::handle y_true, py::handle y_pred, py::handle sample_weight,
                       py::handle multioutput, py::handle nan_policy, py::handle eps, bool linear) {
    Fused out;
    py::module_ numpy = py::module_::import("numpy");
    Family family = Family::Linear;
    if (!linear) {
        if (spec_of(prepare) != &prepare_logs_spec) return out;
        if (equals(family_name, "log1p"))
            family = Family::Log1p;
        else if (equals(family_name, "log10"))
            family = Family::Log10;
        else
            return out;
        // The pass writes through the ufunc's `out`: only NumPy's own ufunc will do.
        if (!is_numpy_ufunc(transform, family == Family::Log1p ? "log1p" : "log10")) return out;
    }
    const bool spread_measure = measure == Measure::R2 || measure == Measure::FVU;
    if (!spread_measure && spec_of(c.g("_weighted_mean_per_output")) != &weighted_mean_spec) return out;
    if (!equals(numpy.attr("geterr")()["under"], "ignore")) return out;
    double floor = 0.0;
    if (measure == Measure::Percentage) {
        // Only a float or NumPy float64 as such: reading it runs no Python code.
        if (!is_exactly(eps, float_type()) && !is_exactly(eps, numpy.attr("float64"))) return out;
        floor = to_double(eps);
        if (!(floor >= kSmallestEps && floor <= kLargestWeight)) return out;
    }
    py::object ndarray = numpy.attr("ndarray");
    if (!is_exactly(y_true, ndarray) || !is_exactly(y_pred, ndarray)) return out;
    if (!sample_weight.is_none() && !is_exactly(sample_weight, ndarray)) return out;

    // The log preparation begins with the nan_policy check of its own module.
    bool drop = false;
    if (!linear) {
        py::object check =
            py::reinterpret_borrow<py::dict>(prepare.attr("__globals__")).attr("get")("_validate_nan_policy");
        if (check.is_none()) return out;
        check(nan_policy);
        drop = equals(nan_policy, "drop");
        if (!drop && !equals(nan_policy, "raise")) return out;
    }
    const double low = family == Family::Log1p ? -1.0 : 0.0, safe = family == Family::Log10 ? 1.0 : 0.0;

    py::tuple shape = y_true.attr("shape");
    if (shape.size() != 2) return out;
    const Py_ssize_t n = to_ssize(shape[0]), m = to_ssize(shape[1]);
    if (n < 1 || m < 1) return out;
    const Py_ssize_t rows_per_block = std::max<Py_ssize_t>(1, kBlockValues / m);
    const Py_ssize_t block = rows_per_block * m;

    // Views of the inputs, held to the end of the loop (so the arrays cannot be resized
    // or freed): from here on the only Python calls are the ufunc on the pass's own
    // buffers.
    F64Matrix T(y_true), P(y_pred);
    if (!T.ok() || !P.ok() || T.rows() != n || P.rows() != n || T.cols() != m || P.cols() != m) return out;
    BufferView wbuf(sample_weight, PyBUF_SIMPLE);
    const double* w = nullptr;
    Py_ssize_t w_stride = 1;
    if (!sample_weight.is_none()) {
        const Py_buffer& v = wbuf.view();
        if (!wbuf.ok() || v.ndim != 1 || v.itemsize != 8 || wbuf.format() != 'd' || v.shape[0] != n ||
            v.strides[0] % 8 != 0 || !aligned(v.buf))
            return out;
        w = static_cast<const double*>(v.buf);
        w_stride = v.strides[0] / 8;
        Py_ssize_t outside = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double x = w[i * w_stride];
            outside += !(x >= 0.0 && x <= kLargestWeight);
        }
        if (outside) return out;
    }
    // The block buffers are arrays of brel's own, so that NumPy's ufunc can transform
    // them in place; their heads serve a last, shorter block.
    F64Output true_buf(py::none(), {block}), pred_buf(py::none(), {block});
    py::object true_whole = true_buf.array(), pred_whole = pred_buf.array(), true_tail, pred_tail;
    if (n % rows_per_block) {
        true_tail = true_buf.slice(0, (n % rows_per_block) * m);
        pred_tail = pred_buf.slice(0, (n % rows_per_block) * m);
    }
    double* bt = true_buf.data();
    double* bp = pred_buf.data();
    std::vector<double> wt(static_cast<size_t>(rows_per_block)), cb(static_cast<size_t>(rows_per_block));

    Counts seen_true, seen_pred;
    std::vector<CompensatedSum> err(static_cast<size_t>(m)), res(static_cast<size_t>(m));
    std::vector<Spread> spread(static_cast<size_t>(m));
    std::vector<double> first(static_cast<size_t>(m), std::numeric_limits<double>::quiet_NaN());
    std::vector<Py_ssize_t> differing(static_cast<size_t>(m), 0);
    std::vector<char> has_first(static_cast<size_t>(m), 0);
    CompensatedSum weight_total;
    Py_ssize_t kept = 0;
    bool failing = false;   // "raise": the pass ends in the non-finite error
    bool handled = true;    // false: a value the pass does not handle (see Counts)
    int domain_error = 0;   // "raise": a value outside the log family's domain

    {
    py::gil_scoped_release released;
    for (Py_ssize_t r0 = 0; r0 < n; r0 += rows_per_block) {
        const Py_ssize_t rows = std::min(rows_per_block, n - r0);
        std::fill(wt.begin(), wt.begin() + rows, 1.0);
        bool clean_true, clean_pred;
        Counts ct = linear ? gather<false>(T, r0, rows, m, low, safe, bt, wt.data(), clean_true)
                           : gather<true>(T, r0, rows, m, low, safe, bt, wt.data(), clean_true);
        Counts cp = linear ? gather<false>(P, r0, rows, m, low, safe, bp, wt.data(), clean_pred)
                           : gather<true>(P, r0, rows, m, low, safe, bp, wt.data(), clean_pred);
        if (ct.beyond || cp.beyond || (linear && (ct.nan || cp.nan))) {
            handled = false;
            break;
        }
        if (!linear && !drop) {
            const Py_ssize_t outside = family == Family::Log1p ? ct.invalid + cp.invalid
                                                               : ct.invalid + ct.divide + cp.invalid + cp.divide;
            if (outside) {
                domain_error = 1;
                break;
            }
            if (ct.divide || cp.divide || ct.nan || cp.nan) failing = true;
        }
        seen_true += ct;
        seen_pred += cp;
        if (failing) continue;  // only the domain check still matters

        if (family != Family::Linear) {
            // Every value in the buffers lies inside the domain: the ufunc meets no
            // floating-point event.
            py::gil_scoped_acquire acquire;
            check_signals();
            const bool full = rows == rows_per_block;
            for (py::handle arr : {full ? py::handle(true_whole) : py::handle(true_tail),
                                   full ? py::handle(pred_whole) : py::handle(pred_tail)})
                transform(arr, arr);
            // A handler may have resized the caller's arrays: read on only from the
            // memory the views were taken of.
            recheck_views(T, P, wbuf, true_buf, pred_buf);
        } else if ((r0 / rows_per_block) % 64 == 63) {
            // No ufunc to call: take the lock now and then, to see Ctrl-C.
            py::gil_scoped_acquire acquire;
            check_signals(T, P, wbuf, true_buf, pred_buf);
        }

        // Row weights of the block: the mask times the caller's weights.
        // (the mask is 1.0 or 0.0 before weighting, so this counts the kept rows)
        Py_ssize_t kept_b = rows;
        if (!clean_true || !clean_pred) {
            kept_b = 0;
            for (Py_ssize_t r = 0; r < rows; ++r) kept_b += wt[r] != 0.0;
        }
        if (w) {
            if (w_stride == 1)
                scale_by(wt.data(), w + r0, rows);
            else
                for (Py_ssize_t r = 0; r < rows; ++r) wt[r] *= w[(r0 + r) * w_stride];
        }
        kept += kept_b;
        const double w_b = pairwise_sum(wt.data(), rows);
        weight_total.add(w_b);
        if (kept_b == 0) continue;

        for (Py_ssize_t j = 0; j < m; ++j) {
            if (spread_measure && !has_first[j]) {
                for (Py_ssize_t r = 0; r < rows; ++r)
                    if (wt[r] > 0.0) {
                        first[j] = bt[r * m + j];
                        has_first[j] = 1;
                        break;
                    }
            }
            // Once a differing target is seen the column is not constant: stop looking.
            const double look_for = differing[j] ? std::numeric_limits<double>::quiet_NaN() : first[j];
            const BlockSums b = dispatch_sums(measure, bt + j, bp + j, m, rows, wt.data(), w_b, floor, look_for, cb.data());
            if (spread_measure) {
                res[j].add(b.res);
                spread[j].merge(w_b, b.mean, b.m2);
                differing[j] += b.differing;
            } else {
                err[j].add(b.err);
            }
        }
    }

    }
    if (!handled) return out;
    if (domain_error)
        raise(PyExc_ValueError, family == Family::Log10
                                    ? "Targets and predictions for log10-space metrics must be strictly positive."
                                    : "Targets and predictions for log1p-space metrics must be >= -1.");

    // NumPy's warnings of the two transforms, in order, then the preparation's errors.
    auto replay = [&](const Counts& seen) {
        replay_float_errors(numpy, family == Family::Log1p ? "log1p" : "log10",
                            (seen.divide ? kDivide : 0) | (seen.invalid ? kInvalid : 0));
    };
    if (!linear) {
        replay(seen_true);
        replay(seen_pred);
    }
    if (failing) raise(PyExc_ValueError, "Non-finite values encountered after log transform.");
    if (drop && kept == 0) raise(PyExc_ValueError, "All samples were dropped by nan_policy='drop'.");
    out.done = true;
    out.multioutput = py::reinterpret_borrow<py::object>(multioutput);
    if (spread_measure && kept < 2) {
        out.too_few = true;
        return out;
    }

    const double W = weight_total.value();
    F64Output vbuf(py::none(), {m});
    double* v = vbuf.data();
    if (!spread_measure) {
        if (W == 0.0) {  // NumPy's average refuses weights that sum to zero
            py::object zero = numpy.attr("zeros")(1);
            numpy.attr("average")(zero, "weights"_a = zero);
            vbuf.recheck();
        }
        for (Py_ssize_t j = 0; j < m; ++j) {
            v[j] = err[j].value() / W;
            if (measure == Measure::Root) v[j] = std::sqrt(v[j]);
        }
    } else if (W == 0.0) {
        // The weighted mean is 0/0: NumPy's warning, and no score.
        py::object zero = numpy.attr("zeros")(1);
        numpy.attr("divide")(zero, zero);
        vbuf.recheck();
        for (Py_ssize_t j = 0; j < m; ++j) v[j] = std::numeric_limits<double>::quiet_NaN();
    } else {
        int events = 0;
        for (Py_ssize_t j = 0; j < m; ++j) {
            // A column whose kept rows of positive weight all hold one value has nothing to
            // explain: its total is exactly zero, whatever the rounding of its mean left.
            const double ss_res = res[j].value(), ss_tot = differing[j] == 0 ? 0.0 : spread[j].m2.value();
            if (measure == Measure::R2)
                v[j] = ss_res == 0.0 ? 1.0 : ss_tot == 0.0 ? 0.0 : 1.0 - ss_res / ss_tot;
            else
                v[j] = ss_tot != 0.0 ? ss_res / ss_tot : ss_res == 0.0 ? 0.0 : 1.0;
            // The sums are finite; their quotient overflows when ss_tot is tiny, and the
            // NumPy steps' division then reports it.
            if (ss_tot != 0.0 && std::isinf(ss_res / ss_tot)) events |= kOverflow;
        }
        replay_float_errors(numpy, "divide", events);
    }
    out.per_output = vbuf.array();
    return out;
}

namespace {

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_as(mod, "warnings", "warnings");
        import_from(mod, "typing", {"Iterable", "Literal", "Optional", "Union"});
        import_as(mod, "numpy", "np");
        capture_numpy_functions();
        import_from(mod, "sklearn.exceptions", {"UndefinedMetricWarning"});
        import_from(mod, "sklearn.utils.validation", {"check_array", "check_consistent_length"});

        py::object options = mod.attr("Literal")[py::make_tuple("raw_values", "uniform_average")];
        py::object floats = mod.attr("Iterable")[float_type()];
        bind(mod, "MultioutputType",
             mod.attr("Union")[py::make_tuple(options, mod.attr("np").attr("ndarray"), floats)]);

        for (const FunctionSpec* spec :
             {&check_spec, &validate_nan_policy_spec, &prepare_logs_spec, &weighted_mean_spec, &aggregate_spec})
            def_function(mod, *spec);
        for (const FunctionSpec& spec : metric_specs) def_function(mod, spec);

        bind(mod, "__all__",
             list_of("mean_absolute_log_error", "mean_squared_log_error",
                     "mean_absolute_percentage_log_error", "log_r2_score", "root_mean_squared_log_error",
                     "mean_absolute_log10_error", "mean_squared_log10_error",
                     "mean_absolute_percentage_log10_error", "log10_r2_score",
                     "root_mean_squared_log10_error"));
    });
}

}  // namespace

ModuleDef log_metrics_module("brel.metrics._log_metrics", exec);

}  // namespace brel::metrics
