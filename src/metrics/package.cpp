// brel.metrics: gathers the public names of the metric modules and lists them in
// __all__.  The balanced scorer is imported first, which loads brel.augmentation.
#include "modules.h"

namespace brel::metrics {

namespace {

// The module's exec step: the lambda fills the new module, and whatever run_body returns is the
// status that exec reports.
int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        // The balanced scorer is imported first because loading it also loads brel.augmentation,
        // so that package is ready before the metric modules.
        import_from(mod, "brel.metrics._balanced_scorer", {"make_categorical_balanced_scorer"});
        // The three fraction-of-variance-unexplained functions from _fvu: plain, natural log and
        // log10.
        import_from(mod, "brel.metrics._fvu",
                    {"fraction_of_variance_unexplained", "log10_fraction_of_variance_unexplained",
                     "log_fraction_of_variance_unexplained"});
        // The ten log metrics from _log_metrics, including both R² scores.
        import_from(mod, "brel.metrics._log_metrics",
                    {"log10_r2_score", "log_r2_score", "mean_absolute_log10_error", "mean_absolute_log_error",
                     "mean_absolute_percentage_log10_error", "mean_absolute_percentage_log_error",
                     "mean_squared_log10_error", "mean_squared_log_error", "root_mean_squared_log10_error",
                     "root_mean_squared_log_error"});
        // __all__ holds the same fourteen names as the imports, in a different order: five
        // natural-log metrics, five log10 metrics, the three FVU functions, then the scorer.
        bind(mod, "__all__",
             list_of("mean_absolute_log_error", "mean_squared_log_error",
                     "mean_absolute_percentage_log_error", "log_r2_score", "root_mean_squared_log_error",
                     "mean_absolute_log10_error", "mean_squared_log10_error",
                     "mean_absolute_percentage_log10_error", "log10_r2_score",
                     "root_mean_squared_log10_error", "fraction_of_variance_unexplained",
                     "log_fraction_of_variance_unexplained", "log10_fraction_of_variance_unexplained",
                     "make_categorical_balanced_scorer"));
    });
}

}  // namespace

// The module is registered under its dotted name with exec; the served_modules table refers to its
// def member.
ModuleDef package_module("brel.metrics", exec);

}  // namespace brel::metrics
