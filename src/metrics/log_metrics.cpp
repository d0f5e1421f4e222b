// brel.metrics._log_metrics: regression errors and R² between log1p- or log10-transformed
// targets and predictions, and the pipeline helpers that brel.metrics._fvu shares (input
// check, nan_policy check, log preparation, per-output mean, multi-output reduction).
#include "metrics/log_metrics.h"
#include "modules.h"

#include <limits>
#include <vector>

namespace brel::metrics {

const char* const kFewSamples = "R^2 score is not well-defined with less than two samples.";

namespace {

// ---- small spellings of Python operators ----

py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object squared(py::handle a) { return steal(PyNumber_Power(a.ptr(), py::int_(2).ptr(), Py_None)); }
py::object invert(py::handle a) { return steal(PyNumber_Invert(a.ptr())); }
py::object both(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
void set_item(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw_pending();
}
bool equals(py::handle obj, const char* text) { return compare(obj, py::str(text), Py_EQ); }
py::object ndim(py::handle a) { return a.attr("ndim"); }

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
    if (compare(ndim(y_true), py::int_(1), Py_EQ)) y_true = y_true.attr("reshape")(-1, 1);
    if (compare(ndim(y_pred), py::int_(1), Py_EQ)) y_pred = y_pred.attr("reshape")(-1, 1);
    py::object true_shape = y_true.attr("shape"), pred_shape = y_pred.attr("shape");
    if (compare(true_shape, pred_shape, Py_NE))
        raise(PyExc_ValueError,
              percent("y_true and y_pred have different shapes: %s vs %s", {true_shape, pred_shape}));

    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    if (!sample_weight.is_none()) {
        sample_weight = np.attr("asarray")(sample_weight, "dtype"_a = c.g("float"));
        if (compare(ndim(sample_weight), py::int_(1), Py_NE) ||
            compare(sample_weight.attr("shape")[py::int_(0)], true_shape[py::int_(0)], Py_NE))
            raise(PyExc_ValueError, "sample_weight must be 1D with length equal to n_samples");
        if (truth(np.attr("any")(compared(sample_weight, py::int_(0), Py_LT))))
            raise(PyExc_ValueError, "sample_weight must be non-negative");
    }

    py::object multioutput = py::reinterpret_borrow<py::object>(c["multioutput"]);
    if (PyUnicode_Check(multioutput.ptr())) {
        if (!equals(multioutput, "raw_values") && !equals(multioutput, "uniform_average"))
            raise(PyExc_ValueError, "multioutput must be 'raw_values' or 'uniform_average' when a string");
    } else if (!multioutput.is_none()) {
        multioutput = np.attr("asarray")(steal(PySequence_List(multioutput.ptr())), "dtype"_a = c.g("float"));
        if (compare(ndim(multioutput), py::int_(1), Py_NE) ||
            compare(multioutput.attr("shape")[py::int_(0)], true_shape[py::int_(1)], Py_NE))
            raise(PyExc_ValueError, "multioutput weights must be 1D with length equal to n_outputs");
    }
    return py::make_tuple(y_true, y_pred, sample_weight, multioutput);
}

py::object validate_nan_policy(Call& c) {
    py::set policies;
    policies.add(py::str("raise"));
    policies.add(py::str("drop"));
    const int found = PySet_Contains(policies.ptr(), c["nan_policy"].ptr());
    if (found < 0) throw_pending();
    if (!found) raise(PyExc_ValueError, "nan_policy must be one of {'raise','drop'}");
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
        if (truth(any(invert(isfinite(log_true)))) || truth(any(invert(isfinite(log_pred)))))
            raise(PyExc_ValueError, "Non-finite values encountered after log transform.");
        return py::make_tuple(log_true, log_pred, c["sample_weight"], c["multioutput"]);
    }

    py::object log_true = transform(y_true);
    py::object log_pred = transform(y_pred);
    py::object all = np.attr("all");
    py::object finite_rows = both(all(isfinite(log_true), "axis"_a = 1), all(isfinite(log_pred), "axis"_a = 1));
    if (!truth(any(finite_rows))) raise(PyExc_ValueError, "All samples were dropped by nan_policy='drop'.");
    log_true = item(log_true, finite_rows);
    log_pred = item(log_pred, finite_rows);
    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    if (!sample_weight.is_none()) sample_weight = item(sample_weight, finite_rows);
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
    if (PyUnicode_Check(multioutput.ptr())) {
        if (equals(multioutput, "raw_values")) return py::reinterpret_borrow<py::object>(per_output);
        return steal(PyNumber_Float(np.attr("mean")(per_output).ptr()));
    }
    py::object weights = np.attr("asarray")(multioutput, "dtype"_a = c.g("float"));
    return steal(PyNumber_Float(np.attr("average")(per_output, "weights"_a = weights).ptr()));
}

}  // namespace

// ---- sums of squares, R² and FVU (shared with _fvu) ----

SumsOfSquares sums_of_squares(const Call& c, py::handle T, py::handle P, py::handle sample_weight,
                              bool convert_weights) {
    py::object np = c.g("np");
    py::object sum = np.attr("sum");
    SumsOfSquares s;
    if (sample_weight.is_none()) {
        py::object residual = sub(T, P);
        s.ss_res = sum(squared(residual), "axis"_a = 0);
        py::object mean_true = np.attr("mean")(T, "axis"_a = 0);
        s.ss_tot = sum(squared(sub(T, mean_true)), "axis"_a = 0);
        return s;
    }
    py::object w = py::reinterpret_borrow<py::object>(sample_weight);
    if (convert_weights) w = np.attr("asarray")(w, "dtype"_a = c.g("float"));
    w = w.attr("reshape")(-1, 1);
    py::object w_sum = sum(w, "axis"_a = 0);
    py::object residual = sub(T, P);
    s.ss_res = sum(mul(w, squared(residual)), "axis"_a = 0);
    py::object mean_true = div(sum(mul(w, T), "axis"_a = 0), w_sum);
    s.ss_tot = sum(mul(w, squared(sub(T, mean_true))), "axis"_a = 0);
    s.zero_weight_sum = truth(np.attr("all")(compared(w_sum, py::int_(0), Py_EQ)));
    return s;
}

py::object r2_scores(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs) {
    py::object np = c.g("np");
    py::object nonzero_res = compared(s.ss_res, py::int_(0), Py_NE);
    py::object nonzero_tot = compared(s.ss_tot, py::int_(0), Py_NE);
    py::object valid = both(nonzero_res, nonzero_tot);
    py::object scores = np.attr("ones")(n_outputs, "dtype"_a = c.g("float"));
    set_item(scores, valid, sub(py::float_(1.0), div(item(s.ss_res, valid), item(s.ss_tot, valid))));
    set_item(scores, both(nonzero_res, invert(nonzero_tot)), py::float_(0.0));
    // Weights that sum to zero leave no variance to explain: the score is undefined.
    if (s.zero_weight_sum) scores.attr("fill")(np.attr("nan"));
    return scores;
}

py::object fvu_values(const Call& c, const SumsOfSquares& s, Py_ssize_t n_outputs) {
    py::object np = c.g("np");
    py::object nonzero_tot = compared(s.ss_tot, py::int_(0), Py_NE);
    py::object fvu = np.attr("empty")(n_outputs, "dtype"_a = c.g("float"));
    set_item(fvu, nonzero_tot, div(item(s.ss_res, nonzero_tot), item(s.ss_tot, nonzero_tot)));
    py::object const_mask = invert(nonzero_tot);
    if (truth(np.attr("any")(const_mask)))
        set_item(fvu, const_mask,
                 np.attr("where")(compared(item(s.ss_res, const_mask), py::float_(0.0), Py_EQ), 0.0, 1.0));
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
            per_output = mean(np.attr("abs")(sub(log_true, log_pred)), sample_weight);
            break;
        case Measure::Squared:
            per_output = mean(squared(sub(log_true, log_pred)), sample_weight);
            break;
        case Measure::Root:
            per_output = np.attr("sqrt")(mean(squared(sub(log_true, log_pred)), sample_weight));
            break;
        case Measure::Percentage: {
            py::object floor = steal(PyNumber_Float(c["eps"].ptr()));
            py::object denom = np.attr("maximum")(np.attr("abs")(log_true), floor);
            py::object ape = np.attr("abs")(div(sub(log_true, log_pred), denom));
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

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_as(mod, "warnings", "warnings");
        import_from(mod, "typing", {"Iterable", "Literal", "Optional", "Union"});
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.exceptions", {"UndefinedMetricWarning"});
        import_from(mod, "sklearn.utils.validation", {"check_array", "check_consistent_length"});

        py::object options = mod.attr("Literal")[py::make_tuple("raw_values", "uniform_average")];
        py::object floats = mod.attr("Iterable")[py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))];
        bind(mod, "MultioutputType",
             mod.attr("Union")[py::make_tuple(options, mod.attr("np").attr("ndarray"), floats)]);

        for (const FunctionSpec* spec :
             {&check_spec, &validate_nan_policy_spec, &prepare_logs_spec, &weighted_mean_spec, &aggregate_spec})
            def_function(mod, *spec);
        for (const FunctionSpec& spec : metric_specs) def_function(mod, spec);

        py::list all;
        for (const char* name : {"mean_absolute_log_error", "mean_squared_log_error",
                                 "mean_absolute_percentage_log_error", "log_r2_score",
                                 "root_mean_squared_log_error", "mean_absolute_log10_error",
                                 "mean_squared_log10_error", "mean_absolute_percentage_log10_error",
                                 "log10_r2_score", "root_mean_squared_log10_error"})
            all.append(name);
        bind(mod, "__all__", all);
    });
}

}  // namespace

ModuleDef log_metrics_module("brel.metrics._log_metrics", exec);

}  // namespace brel::metrics
