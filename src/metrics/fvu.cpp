// brel.metrics._fvu: the fraction of variance unexplained (residual over total sum of
// squares, per output) on the values as given and in log1p or log10 space, through the
// input check, log preparation and reduction of brel.metrics._log_metrics.
#include "metrics/log_metrics.h"
#include "modules.h"

#include <limits>

namespace brel::metrics {

namespace {

struct Variant {
    const char* transform;  // NumPy's function, looked up on `np` at call time; null: linear
    const char* family;
};

// Checks the inputs, then first tries the single pass of fused_per_output. If that pass finishes
// the work, it returns the aggregated values, or NaN with an UndefinedMetricWarning when there are
// too few samples. Otherwise it prepares the logs when needed, rechecks the row count, and builds
// the per-output ratios from the sums of squares before aggregating them.
py::object fraction_of_variance_unexplained(Call& c) {
    const Variant& v = c.data<Variant>();
    const bool linear = v.transform == nullptr;
    py::object np = c.g("np");
    // The linear variant never accepts NaN. The log variants accept it only when nan_policy is
    // "drop", so those rows can be dropped later rather than rejected here.
    py::object allow_nan = linear ? py::object(py::bool_(false))
                                  : compared(c["nan_policy"], py::str("drop"), Py_EQ);
    auto checked = unpack(c.g("_check_y_true_pred_sample_weight")(c["y_true"], c["y_pred"], c["sample_weight"],
                                                                  c["multioutput"], "allow_nan"_a = allow_nan),
                          4);
    py::object T = checked[0], P = checked[1], sample_weight = checked[2], multioutput = checked[3];
    py::object transform = py::none(), family = py::none(), prepare = py::none();
    if (!linear) {
        // The transform is looked up by name on np at call time, for example np.log1p.
        transform = np.attr(v.transform);
        family = py::str(v.family);
        prepare = c.g("_prepare_logs");
    }
    Fused fused = fused_per_output(c, Measure::FVU, prepare, transform, family, T, P, sample_weight, multioutput,
                                   linear ? py::handle(py::none()) : c["nan_policy"], py::none(), linear);
    if (fused.done) {
        if (fused.too_few) {
            warn(py::module_::import("warnings"), kFewSamples, c.g("UndefinedMetricWarning"));
            return py::float_(std::numeric_limits<double>::quiet_NaN());
        }
        return c.g("_aggregate_multioutput")(fused.per_output, fused.multioutput);
    }
    // Log preparation runs only on this fallback path, after the single pass did not finish.
    if (!linear) {
        auto prepared = unpack(c.g("_prepare_logs")(T, P, sample_weight, multioutput,
                                                    "transform"_a = transform, "family"_a = family,
                                                    "nan_policy"_a = c["nan_policy"]),
                               4);
        T = prepared[0], P = prepared[1], sample_weight = prepared[2], multioutput = prepared[3];
    }
    // Fewer than two rows left after preparation gives NaN with the warning, not a ratio.
    if (to_ssize(T.attr("shape")[py::int_(0)]) < 2) {
        warn(py::module_::import("warnings"), kFewSamples, c.g("UndefinedMetricWarning"));
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    SumsOfSquares s = sums_of_squares(c, T, P, sample_weight, linear);
    // The second axis of T gives the number of outputs, so T is two-dimensional here.
    py::object fvu = fvu_values(c, s, to_ssize(T.attr("shape")[py::int_(1)]));
    return c.g("_aggregate_multioutput")(fvu, multioutput);
}

const Variant kLinear{nullptr, nullptr}, kLog1p{"log1p", "log1p"}, kLog10{"log10", "log10"};

FunctionSpec fvu_spec(const char* name, const Variant& v) {
    std::vector<Param> params{
        {"y_true"},
        {"y_pred"},
        {"sample_weight", Kind::KeywordOnly, none, deferred("Optional[Iterable[float]]")},
        {"multioutput", Kind::KeywordOnly, text("uniform_average"), deferred("MultioutputType")}};
    // Only the log variants take nan_policy, with the default "raise".
    if (v.transform) params.push_back({"nan_policy", Kind::KeywordOnly, text("raise"), deferred("str")});
    return FunctionSpec{name, name, params, fraction_of_variance_unexplained, {}, &v};
}

// Each spec keeps a pointer to its Variant, which c.data reads on every call, so the Variants must
// outlive the specs; they are namespace-scope constants.
const FunctionSpec fvu_specs[] = {
    fvu_spec("fraction_of_variance_unexplained", kLinear),
    fvu_spec("log_fraction_of_variance_unexplained", kLog1p),
    fvu_spec("log10_fraction_of_variance_unexplained", kLog10),
};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_from(mod, "typing", {"Iterable", "Literal", "Optional", "Union"});
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.exceptions", {"UndefinedMetricWarning"});
        import_from(mod, "brel.metrics._log_metrics",
                    {"MultioutputType", "_aggregate_multioutput", "_check_y_true_pred_sample_weight",
                     "_prepare_logs"});
        for (const FunctionSpec& spec : fvu_specs) def_function(mod, spec);
    });
}

}  // namespace

ModuleDef fvu_module("brel.metrics._fvu", exec);

}  // namespace brel::metrics
