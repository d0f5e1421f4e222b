// brel.augmentation._histogram_augmentation: per-row weights from the inverse smoothed
// histogram counts of the chosen columns, histogram_augment, which resamples rows
// with these weights as draw probabilities (or hands them out as sample weights),
// and its two meta-estimators.
#include "augmentation/common.h"
#include "core/rows.h"
#include "core/arrays.h"
#include "core/float_errors.h"
#include "modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace brel::augmentation {

namespace {

// ---------------------------------------------------------------------------
// Histogram weights

py::object validate_histogram_params(Call& c) {
    py::handle n_bins = c["n_bins"], factor = c["factor"], smoothing_coeff = c["smoothing_coeff"];
    if (factor <= py::float_(0.0))
        raise(PyExc_ValueError, "factor must be > 0.0, got " + formatted(factor));
    if (smoothing_coeff < py::float_(0.0))
        raise(PyExc_ValueError, "smoothing_coeff must be >= 0.0, got " + formatted(smoothing_coeff));
    return py::make_tuple(n_bins, factor, smoothing_coeff);
}

py::object ensure_1d_target(Call& c) {
    py::object y = c.g("np").attr("asarray")(c["y"]);
    py::object ndim = y.attr("ndim");
    if (ndim.equal(py::int_(0))) return y.attr("reshape")(1);
    if (ndim.equal(py::int_(2))) {
        if (shape_at(y, 1).equal(py::int_(1))) return y.attr("ravel")();
        raise(PyExc_ValueError,
              "Target y must be 1D or 2D with single column, got shape " + formatted(y.attr("shape")));
    }
    if (ndim > py::int_(2))
        raise(PyExc_ValueError, "Target y must be 1D or 2D, got " + formatted(ndim) + "D");
    return y;
}

// `inv_counts[np.clip(np.searchsorted(edges, values, side="right") - 1, 0, nb - 1)]` for
// float64 values and NaN-free float64 edges, in one pass; None when the layout does
// not fit.  The bin of each value is guessed from the mean bin width and then moved
// to the exact position that the binary search gives.
py::object lookup_weights(py::handle values, py::handle edges, py::handle inv_counts) {
    // The expression makes a new array through indexing, so the output is one that
    // brel makes (no candidate from Python code).
    F64Vector v(values), e(edges), w(inv_counts);
    if (!v.ok() || !e.ok() || !w.ok()) return py::none();
    const Py_ssize_t n_edges = e.size(), n_bins = w.size(), n = v.size();
    if (n_bins < 1 || n_edges != n_bins + 1) return py::none();
    F64Output dst(py::none(), {n});
    // Private copies of the edges and weights: the loop reads them while other threads run.
    std::vector<double> edge(static_cast<size_t>(n_edges));
    for (Py_ssize_t i = 0; i < n_edges; ++i) {
        edge[i] = e[i];
        if (std::isnan(edge[i])) return py::none();
        if (i > 0 && edge[i] < edge[i - 1]) return py::none();
    }
    std::vector<double> inv(static_cast<size_t>(n_bins));
    for (Py_ssize_t i = 0; i < n_bins; ++i) inv[i] = w[i];

    const double first = edge.front(), last = edge.back();
    const double span = last - first;
    const double scale = (span > 0.0 && std::isfinite(span)) ? static_cast<double>(n_bins) / span : 0.0;
    auto lookup = [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; ++i) {
            const double x = v[i];
            Py_ssize_t pos;  // first index with x < edge[pos] (n_edges when none)
            if (std::isnan(x)) {
                pos = n_edges;
            } else {
                const double guess = (x - first) * scale;
                if (scale > 0.0 && guess >= 0.0 && guess < static_cast<double>(n_bins))
                    pos = static_cast<Py_ssize_t>(guess) + 1;
                else
                    pos = (x < first) ? 0 : n_edges;
                int steps = 0;
                while (pos < n_edges && !(x < edge[pos]) && steps < 4) ++pos, ++steps;
                while (pos > 0 && x < edge[pos - 1] && steps < 4) --pos, ++steps;
                if (steps >= 4)
                    pos = std::upper_bound(edge.begin(), edge.end(), x) - edge.begin();
            }
            Py_ssize_t bin = pos - 1;
            if (bin < 0) bin = 0;
            if (bin > n_bins - 1) bin = n_bins - 1;
            dst[i] = inv[bin];
        }
        return true;
    };
    run_released(n, block_for(64), lookup, v, dst);
    return dst.array();
}

py::object compute_histogram_weights_for_column(Call& c) {
    py::object np = c.g("np");
    py::object values = np.attr("asarray")(c["values"]);
    py::object hist, bin_edges;
    auto failed = attempt(PyExc_MemoryError, [&] {
        auto r = unpack(np.attr("histogram")(values, "bins"_a = c["bins"]), 2);
        hist = r[0];
        bin_edges = r[1];
    });
    if (failed)
        while_handling(*failed, [&] {
            auto r = unpack(c.g("np").attr("histogram")(values, "bins"_a = 100), 2);
            hist = r[0];
            bin_edges = r[1];
            warn(c.g("warnings"), "bin calculation failed due to MemoryError. Falling back to 100 bins.",
                 c.g("RuntimeWarning"));
        });
    const size_t n_bins = py::len(hist);
    if (n_bins == 0) return np.attr("ones")(shape_at(values, 0), "dtype"_a = c.g("float"));

    // The expressions below are NumPy's; the native lookup gives the same values
    // (exact comparisons and a gather), for float64 data.
    py::object smoothed = hist.attr("astype")(c.g("float")) + py::float_(float_of(c["smoothing_coeff"]));
    // An empty bin at smoothing_coeff=0, a valid setting, gives the +inf it should: its
    // divide-by-zero event is not reported; any other goes to the caller's error state.
    py::object inv_counts;
    int events = 0;
    {
        CollectedFloatErrors errors(np);
        inv_counts = py::float_(1.0) / smoothed;
        events = errors.close();
    }
    replay_float_errors(np, "divide", events & ~kDivide);
    py::object fast = lookup_weights(values, bin_edges, inv_counts);
    if (!fast.is_none()) return fast;

    py::object bin_idx = np.attr("searchsorted")(bin_edges, values, "side"_a = "right");
    bin_idx = bin_idx - py::int_(1);
    bin_idx = np.attr("clip")(bin_idx, 0, n_bins - 1);
    return inv_counts[bin_idx];
}

py::object aggregate_weights(Call& c) {
    py::handle weight_vectors = c["weight_vectors"], agg = c["agg"];
    if (py::len(weight_vectors) == 0) return py::none();
    py::object np = c.g("np");
    py::object W = np.attr("vstack")(weight_vectors);
    if (agg.equal(py::str("mean"))) return np.attr("mean")(W, "axis"_a = 0);
    if (agg.equal(py::str("max"))) return np.attr("max")(W, "axis"_a = 0);
    if (agg.equal(py::str("geometric")))
        return np.attr("exp")(np.attr("mean")(np.attr("log")(np.attr("maximum")(W, 1e-12)), "axis"_a = 0));
    raise(PyExc_ValueError,
          "Unsupported agg='" + formatted(agg) + "'. Expected one of ['geometric','mean','max']");
}

const FunctionSpec validate_spec{"_validate_histogram_params",
                                 "_validate_histogram_params",
                                 {{"n_bins"}, {"factor"}, {"smoothing_coeff"}},
                                 validate_histogram_params};
const FunctionSpec ensure_1d_spec{"_ensure_1d_target", "_ensure_1d_target", {{"y"}}, ensure_1d_target};
const FunctionSpec column_weights_spec{"_compute_histogram_weights_for_column",
                                       "_compute_histogram_weights_for_column",
                                       {{"values"}, {"bins"}, {"smoothing_coeff"}},
                                       compute_histogram_weights_for_column};
const FunctionSpec aggregate_spec{
    "_aggregate_weights", "_aggregate_weights", {{"weight_vectors"}, {"agg"}}, aggregate_weights};

// ---------------------------------------------------------------------------
// histogram_augment

// True when every entry of an object array is a real number (the histogram bins such
// an array as it bins numbers).
bool all_real(const Call& c, py::handle column) {
    py::object real = c.g("Real");
    py::list entries = column.attr("tolist")();
    size_t seen = 0;
    for (py::handle entry : entries) {
        if (++seen % 65536 == 0) check_signals();
        if (!brel::isinstance(entry, real)) return false;
    }
    return true;
}

// A target column as the histogram sees it: numbers as they are; any other labels
// (strings, or objects that are not all real numbers) as their positions among the
// sorted distinct labels, NumPy's unique codes, so that labels a < b < c are weighted
// and drawn exactly as the integer labels 0, 1, 2 would be.
py::object binned_labels(const Call& c, py::handle column) {
    py::str kind = column.attr("dtype").attr("kind");
    if (py::str("biufc").contains(kind)) return py::reinterpret_borrow<py::object>(column);
    if (kind.equal(py::str("O")) && all_real(c, column)) return py::reinterpret_borrow<py::object>(column);
    py::object codes = c.g("np").attr("unique")(column, "return_inverse"_a = true)[py::int_(1)];
    return codes.attr("reshape")(-1);
}

// The X part of the result for empty input (`both`: X and y are empty).
py::object empty_X_part(const Call& c, py::handle X, bool X_empty, bool both) {
    py::object np = c.g("np");
    py::object nothing = np.attr("array")(py::list());
    if (both) return nothing.attr("reshape")(0, 1);
    if (X_empty) {
        if (has_attr(X, "shape")) return nothing.attr("reshape")(0, shape_at(X, 1));
        return nothing.attr("reshape")(0, 1);
    }
    // X has rows: none of them, with its column count and dtype (another array-like
    // is converted first), as an array of brel's own.
    py::object X_arr = np.attr("asarray")(X);
    const Py_ssize_t cols = to_ssize(shape_at(X_arr, 1));
    return py::array(py::dtype::from_args(X_arr.attr("dtype")), std::vector<Py_ssize_t>{0, cols});
}

py::object histogram_augment(Call& c) {
    auto params = unpack(c.g("_validate_histogram_params")(c["n_bins"], c["factor"], c["smoothing_coeff"]), 3);
    py::object n_bins = params[0], factor = params[1], smoothing_coeff = params[2];

    py::handle X_in = c["X"], y = c["y"];
    py::object np = c.g("np");
    const bool X_empty = py::len(X_in) == 0;
    const bool y_empty = !X_empty && py::len(y) == 0;
    if (X_empty || y_empty) {
        warn(c.g("warnings"), "Input data is empty. Returning empty arrays.", c.g("UserWarning"));
        const bool both = X_empty && py::len(y) == 0;
        py::object X_part = empty_X_part(c, X_in, X_empty, both);
        return py::make_tuple(X_part, np.attr("array")(py::list()), np.attr("array")(py::list()));
    }

    py::object X = c.g("check_array")(X_in, "accept_sparse"_a = false, "ensure_2d"_a = true);
    py::object y_arr = np.attr("asarray")(y);
    py::object ndim = y_arr.attr("ndim");
    if (ndim.equal(py::int_(0)))
        y_arr = y_arr.attr("reshape")(1);
    else if (ndim > py::int_(2))
        raise(PyExc_ValueError, "Target y must be 1D or 2D, got " + formatted(ndim) + "D");

    py::object n_samples = c.g("_num_samples")(X);
    py::object y_rows = shape_at(y_arr, 0);
    if (n_samples.not_equal(y_rows))
        raise(PyExc_ValueError, "X and y have inconsistent numbers of samples: X has " + formatted(n_samples) +
                                    " samples, y has " + formatted(y_rows) + " samples");

    const std::string mode =
        weight_mode(c["sample_weight_mode"], {"passthrough", "consume", "generate"});
    if (mode == "consume")
        raise(PyExc_ValueError, "histogram_augment does not support sample_weight_mode='consume'");

    py::object n_target = round_to_int(to_double(n_samples) * float_of(factor));
    if (py::int_(1) > n_target) n_target = py::int_(1);
    py::object rng = c.g("check_random_state")(c["random_state"]);

    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    // `shuffle` is tested for truth only on the paths that draw or keep rows.
    auto shuffle = [&] { return truth(c["shuffle"]); };
    if (n_target.equal(n_samples)) {
        if (shuffle()) {
            // Weights permuted with the rows must hold one entry per row (in either mode).
            sample_weight = row_weights(c, sample_weight, n_samples);
            py::object combined_indices = np.attr("arange")(n_samples);
            rng.attr("shuffle")(combined_indices);
            py::object sw = sample_weight.is_none()
                                ? py::object(py::none())
                                : py::object(take_rows(np.attr("asarray")(sample_weight), combined_indices));
            return py::make_tuple(take_rows(X, combined_indices), take_rows(y_arr, combined_indices), sw);
        }
        py::object sw = sample_weight.is_none() ? py::object(py::none()) : np.attr("asarray")(sample_weight);
        return py::make_tuple(X.attr("copy")(), y_arr.attr("copy")(), sw);
    }

    // Passthrough weights travel with the rows drawn, so they must hold one entry per
    // row; checked before the histograms are built and anything is drawn.
    if (mode == "passthrough") sample_weight = row_weights(c, sample_weight, n_samples);

    const std::string target_lower = str(py::str(c["target"]).attr("lower")());
    if (target_lower != "x" && target_lower != "y" && target_lower != "xy")
        raise(PyExc_ValueError, "target must be one of {'x','y','xy'}");
    py::handle x_bins = c["x_bins"], y_bins = c["y_bins"];
    py::object x_bins_eff = x_bins.is_none() ? n_bins : py::reinterpret_borrow<py::object>(x_bins);
    py::object y_bins_eff = y_bins.is_none() ? n_bins : py::reinterpret_borrow<py::object>(y_bins);

    py::list weight_vectors;
    if (target_lower == "x" || target_lower == "xy") {
        const Py_ssize_t n_cols = to_ssize(shape_at(X, 1));
        for (Py_ssize_t j = 0; j < n_cols; ++j)
            weight_vectors.append(c.g("_compute_histogram_weights_for_column")(
                X[py::make_tuple(whole(), j)], x_bins_eff, smoothing_coeff));
    }
    if (target_lower == "y" || target_lower == "xy") {
        if (py::object(y_arr.attr("ndim")).equal(py::int_(1))) {
            weight_vectors.append(c.g("_compute_histogram_weights_for_column")(binned_labels(c, y_arr), y_bins_eff,
                                                                                smoothing_coeff));
        } else {
            const Py_ssize_t n_out = to_ssize(shape_at(y_arr, 1));
            for (Py_ssize_t t = 0; t < n_out; ++t)
                weight_vectors.append(c.g("_compute_histogram_weights_for_column")(
                    binned_labels(c, y_arr[py::make_tuple(whole(), t)]), y_bins_eff, smoothing_coeff));
        }
    }
    py::object aggregated = c.g("_aggregate_weights")(weight_vectors, c["agg"]);

    auto uniform = [&] {
        return np.attr("ones")(n_samples, "dtype"_a = c.g("float")) / py::float_(to_double(n_samples));
    };
    py::object sampling_probas;
    if (aggregated.is_none()) {
        warn(c.g("warnings"), "No weights computed; defaulting to uniform sampling.", c.g("UserWarning"));
        sampling_probas = uniform();
    } else {
        const double total = float_of(np.attr("sum")(aggregated));
        if (!std::isfinite(total) || total <= 1e-12) {
            warn(c.g("warnings"), "Sum of sampling weights is invalid or near zero. Defaulting to uniform sampling.",
                 c.g("UserWarning"));
            sampling_probas = uniform();
        } else {
            sampling_probas = aggregated / py::float_(total);
        }
    }

    const bool growing = n_target > n_samples;
    py::object n_extra = n_target - n_samples;
    if (mode == "generate") {
        py::object w;
        if (growing)
            w = np.attr("ones")(n_samples, "dtype"_a = c.g("float")) + n_extra * sampling_probas;
        else
            w = py::float_(to_double(n_target)) * sampling_probas;
        if (!sample_weight.is_none()) {
            py::object sw = np.attr("asarray")(sample_weight);
            check_weight_entries(c, sw, n_samples);
            w = w * sw;
        }
        const double total_w = float_of(np.attr("sum")(w));
        const double n_target_d = to_double(n_target);
        if (!std::isfinite(total_w) || total_w <= 1e-12) {
            // Only given weights can bring the sum here (the balancing weights alone
            // sum to n_target): say that they were dropped.
            if (!sample_weight.is_none())
                warn(c.g("warnings"),
                     "Sum of the balancing weights times sample_weight is invalid or near zero. "
                     "The given sample_weight was dropped; defaulting to uniform weights.",
                     c.g("UserWarning"));
            w = np.attr("ones")(n_samples, "dtype"_a = c.g("float")) * py::float_(n_target_d / to_double(n_samples));
        } else {
            w = py::float_(n_target_d / total_w) * w;
        }
        return py::make_tuple(X.attr("copy")(), y_arr.attr("copy")(), w);
    }

    py::object population = np.attr("arange")(n_samples);
    if (!growing) {
        py::object indices =
            rng.attr("choice")(population, "size"_a = n_target, "replace"_a = false, "p"_a = sampling_probas);
        // Selecting the drawn rows and then reordering them equals one selection by
        // the reordered positions.
        py::object order = py::none(), rows = indices;
        const bool shuffled = shuffle();
        if (shuffled) {
            order = rng.attr("permutation")(n_target);
            rows = take_rows(indices, order);
        }
        py::object X_sub = take_rows(X, rows), y_sub = take_rows(y_arr, rows);
        py::object sw_sub = py::none();
        if (!sample_weight.is_none()) {
            sw_sub = take_rows(np.attr("asarray")(sample_weight), indices);
            if (shuffled) sw_sub = take_rows(sw_sub, order);
        }
        return py::make_tuple(X_sub, y_sub, sw_sub);
    }

    py::object augmented_indices =
        rng.attr("choice")(population, "size"_a = n_extra, "replace"_a = true, "p"_a = sampling_probas);
    // Every output row is a row of the input: the input rows, then the drawn ones.
    py::object sources = np.attr("concatenate")(list_of(np.attr("arange")(n_samples), augmented_indices));
    py::object weights = sample_weight.is_none() ? py::object(py::none())
                                                 : py::object(take_rows(np.attr("asarray")(sample_weight), sources));
    if (!shuffle()) {
        const bool y_1d = py::object(y_arr.attr("ndim")).equal(py::int_(1));
        py::object X_combined = np.attr("vstack")(list_of(X, take_rows(X, augmented_indices)));
        py::object y_combined = y_1d ? np.attr("concatenate")(list_of(y_arr, take_rows(y_arr, augmented_indices)))
                                     : np.attr("vstack")(list_of(y_arr, take_rows(y_arr, augmented_indices)));
        return py::make_tuple(X_combined, y_combined, weights);
    }
    py::object indices_all = np.attr("arange")(n_target);
    rng.attr("shuffle")(indices_all);
    py::object rows = take_rows(sources, indices_all);
    if (!weights.is_none()) weights = take_rows(weights, indices_all);
    return py::make_tuple(take_rows(X, rows), take_rows(y_arr, rows), weights);
}

// The settings that histogram_augment and the wrappers' constructors share, in the
// order of both signatures.
std::vector<Param> histogram_settings() {
    return {{"n_bins", Kind::Positional, text("auto")},
            {"random_state", Kind::Positional, none},
            {"factor", Kind::Positional, real(10.0)},
            {"shuffle", Kind::Positional, yes},
            {"smoothing_coeff", Kind::Positional, real(1.0)},
            {"target", Kind::Positional, text("y")},
            {"x_bins", Kind::Positional, none},
            {"y_bins", Kind::Positional, none},
            {"agg", Kind::Positional, text("geometric")}};
}

// `params` between `before` and `after`.
std::vector<Param> joined(std::vector<Param> before, const std::vector<Param>& params, std::vector<Param> after) {
    before.insert(before.end(), params.begin(), params.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

const FunctionSpec histogram_augment_spec{
    "histogram_augment", "histogram_augment",
    joined({{"X"}, {"y"}}, histogram_settings(),
           {{"sample_weight", Kind::KeywordOnly, none},
            {"sample_weight_mode", Kind::KeywordOnly, text("passthrough")}}),
    histogram_augment};

// ---------------------------------------------------------------------------
// Meta-estimators

py::object fit(Call& c, bool regressor) {
    py::handle self = c["self"];
    auto Xy = validated_training_data(c, regressor);
    py::object X = Xy[0], y = Xy[1];
    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    if (regressor && !sample_weight.is_none()) sample_weight = c.g("_check_sample_weight")(sample_weight, X);
    record_feature_names(c, self, c["X"]);
    record_shapes(self, X, y, regressor);

    auto aug = unpack(c.g("histogram_augment")(
                          X, y, "n_bins"_a = self.attr("n_bins"), "random_state"_a = self.attr("random_state"),
                          "factor"_a = self.attr("factor"), "shuffle"_a = self.attr("shuffle"),
                          "smoothing_coeff"_a = self.attr("smoothing_coeff"), "target"_a = self.attr("target"),
                          "x_bins"_a = self.attr("x_bins"), "y_bins"_a = self.attr("y_bins"),
                          "agg"_a = self.attr("agg"), "sample_weight"_a = sample_weight,
                          "sample_weight_mode"_a = self.attr("sample_weight_mode")),
                      3);
    return fit_clone(c, self, aug[0], aug[1], aug[2], py::handle(), regressor ? py::handle() : y);
}

py::object fit_regressor(Call& c) { return fit(c, true); }
py::object fit_classifier(Call& c) { return fit(c, false); }

py::object predict(Call& c) {
    py::dict dense;
    dense["accept_sparse"] = false;
    dense["ensure_2d"] = true;
    return checked_predict(c, fitted_with_message, dense);
}

// The constructor parameters after `estimator`, the same for both classes.
std::vector<Param> init_params() {
    return joined({{"estimator"}}, histogram_settings(),
                  {{"sample_weight_mode", Kind::Positional, text("passthrough")},
                   {"store_augmented", Kind::Positional, no}});
}

const WrapperMethods& regressor_methods =
    wrapper_methods("HistogramAugmentedRegressor", init_params(), fit_regressor, predict);
const WrapperMethods& classifier_methods =
    wrapper_methods("HistogramAugmentedClassifier", init_params(), fit_classifier, predict);

py::object str_type() { return py::type::of(py::str()); }

// A bin count of at least 1, a binning rule's name or explicit edges (and None
// where the count falls back to n_bins).
py::list bins_entry(py::handle mod, bool optional) {
    py::list entry = real_from(mod, py::int_(1), "left");
    entry.append(str_type());
    entry.append("array-like");
    if (optional) entry.insert(0, py::none());
    return entry;
}

// The constraints of the shared settings, added to `d` in the order of the signatures.
void add_settings_constraints(py::handle mod, py::dict d) {
    d["n_bins"] = bins_entry(mod, false);
    d["random_state"] = list_of("random_state");
    d["factor"] = real_from(mod, py::float_(0.0), "neither");
    d["shuffle"] = list_of("boolean");
    d["smoothing_coeff"] = real_from(mod, py::float_(0.0), "left");
    d["target"] = list_of(str_type());
    d["x_bins"] = bins_entry(mod, true);
    d["y_bins"] = bins_entry(mod, true);
    d["agg"] = list_of(str_type());
}

py::dict parameter_constraints(py::handle mod, bool) {
    py::dict d;
    d["estimator"] = list_of(mod.attr("BaseEstimator"));
    add_settings_constraints(mod, d);
    d["sample_weight_mode"] = one_of(mod, {"passthrough", "generate"});
    d["store_augmented"] = list_of("boolean");
    return d;
}

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_as(mod, "warnings", "warnings");
        import_common_names(mod, {"Interval", "Real", "StrOptions", "validate_params"},
                            {"_check_feature_names", "_check_sample_weight", "_num_samples", "check_array",
                             "check_is_fitted", "check_random_state", "check_X_y"});

        def_function(mod, validate_spec);
        def_function(mod, ensure_1d_spec);
        def_function(mod, column_weights_spec);
        def_function(mod, aggregate_spec);

        py::dict constraints;
        add_settings_constraints(mod, constraints);
        def_validated_function(mod, histogram_augment_spec, constraints);

        def_wrapper_classes(mod, regressor_methods, classifier_methods, parameter_constraints);
    });
}

}  // namespace

ModuleDef histogram_module("brel.augmentation._histogram_augmentation", exec);

}  // namespace brel::augmentation
