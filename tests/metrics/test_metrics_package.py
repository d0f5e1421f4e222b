"""The brel.metrics package: its names, its import order and what importing it loads."""
import sys

import brel.metrics as M

NAMES = [
    "mean_absolute_log_error", "mean_squared_log_error", "mean_absolute_percentage_log_error",
    "log_r2_score", "root_mean_squared_log_error", "mean_absolute_log10_error",
    "mean_squared_log10_error", "mean_absolute_percentage_log10_error", "log10_r2_score",
    "root_mean_squared_log10_error", "fraction_of_variance_unexplained",
    "log_fraction_of_variance_unexplained", "log10_fraction_of_variance_unexplained",
    "make_categorical_balanced_scorer",
]


def test_all_and_modules():
    assert M.__all__ == NAMES
    assert isinstance(M.__path__, list) and M.__spec__.submodule_search_locations is not None
    for name in NAMES:
        assert getattr(M, name).__name__ == name
    assert M.make_categorical_balanced_scorer.__module__ == "brel.metrics._balanced_scorer"
    assert M.fraction_of_variance_unexplained.__module__ == "brel.metrics._fvu"


def test_import_order_and_augmentation(run_fresh):
    out = run_fresh(
        "import sys; before = set(sys.modules); import brel.metrics\n"
        "print([m for m in sys.modules if m.startswith('brel.') and m not in before])"
    )
    loaded = eval(out)
    assert "brel.augmentation" in loaded and "brel.augmentation._category_balance_augmentation" in loaded
    order = [m for m in loaded if m.startswith("brel.metrics.")]
    assert order == ["brel.metrics._balanced_scorer", "brel.metrics._log_metrics", "brel.metrics._fvu"]


def test_module_bodies():
    from brel.metrics import _balanced_scorer, _log_metrics

    public = {k for k in vars(_log_metrics) if not k.startswith("__")}
    assert public == set(NAMES[:10]) | {
        "MultioutputType", "annotations", "warnings", "Iterable", "Literal", "Optional", "Union", "np",
        "UndefinedMetricWarning", "check_array", "check_consistent_length", "_check_y_true_pred_sample_weight",
        "_validate_nan_policy", "_prepare_logs", "_weighted_mean_per_output", "_aggregate_multioutput"}
    assert {k for k in vars(_balanced_scorer) if not k.startswith("__")} == {
        "annotations", "np", "check_is_fitted", "_resolve_columns_and_groups", "_compute_balancing_weights",
        "make_categorical_balanced_scorer"}
    assert "brel.augmentation" in sys.modules
