"""scikit-learn's own estimator checks, run on every augmented wrapper."""
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

from brel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    CategoryBalanceAugmentedRegressor,
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
)

ESTIMATORS = [
    ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
    ResampleAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
    GaussianAugmentedRegressor(Ridge(), factor=2.0, X_std=0.01, random_state=0),
    GaussianAugmentedClassifier(LogisticRegression(), factor=2.0, X_std=0.01, random_state=0),
    SMOTEAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
    SMOTEAugmentedClassifier(LogisticRegression(), random_state=0),
    CategoryBalanceAugmentedRegressor(Ridge(), columns=0, random_state=0),
    CategoryBalanceAugmentedClassifier(LogisticRegression(), columns=0, random_state=0),
    HistogramAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
    HistogramAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
]

_RANDOM_ROWS = (
    "rows are redrawn at random, so weighting a row differs from repeating it"
)
_COLUMN_Y = "a column-vector y reaches the inner regressor unchanged (multi-output fit)"
_OWN_MESSAGE = (
    "predict reports a wrong column count with its own message "
    "('... this estimator was fitted with N features')"
)
_Y_BY_DECORATOR = (
    "fit's parameter decorator refuses y=None with scikit-learn's parameter-validation message"
)
_SYNTHETIC_ROWS_WEIGHED = (
    "in 'passthrough' mode every synthetic row gets weight 1.0, so all-zero input weights "
    "still leave a positive total"
)
_LEN_FIRST = (
    "the grouping columns are resolved before validation, starting with len(X): an "
    "array-like without __len__ is refused with TypeError"
)
_WEIGHTS_IGNORED = "in 'passthrough' mode category balancing ignores sample_weight entirely"
_UNHASHABLE_GROUP = (
    "the grouping column's values become dict keys: an unhashable value is refused with "
    "TypeError 'unhashable type' before any numeric conversion"
)
_INTEGER_BINS = (
    "NumPy bins integer targets with a width of at least 1, so an int target is resampled "
    "differently from the same target as floats"
)

# Failures that follow from documented behaviour, per class name.
EXPECTED_FAILURES = {
    "ResampleAugmentedRegressor": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
    },
    "ResampleAugmentedClassifier": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
    },
    "GaussianAugmentedRegressor": {
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
    },
    "GaussianAugmentedClassifier": {},
    "SMOTEAugmentedRegressor": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
        "check_requires_y_none": _Y_BY_DECORATOR,
    },
    "SMOTEAugmentedClassifier": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_all_zero_sample_weights_error": _SYNTHETIC_ROWS_WEIGHED,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
    },
    "CategoryBalanceAugmentedRegressor": {
        "check_regressor_data_not_an_array": _LEN_FIRST,
        "check_sample_weights_not_an_array": _LEN_FIRST,
        "check_all_zero_sample_weights_error": _WEIGHTS_IGNORED,
        "check_sample_weights_shape": _WEIGHTS_IGNORED,
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_IGNORED,
        "check_dtype_object": _UNHASHABLE_GROUP,
        "check_supervised_y_2d": _COLUMN_Y,
    },
    "CategoryBalanceAugmentedClassifier": {
        "check_classifier_data_not_an_array": _LEN_FIRST,
        "check_sample_weights_not_an_array": _LEN_FIRST,
        "check_all_zero_sample_weights_error": _WEIGHTS_IGNORED,
        "check_sample_weights_shape": _WEIGHTS_IGNORED,
        "check_sample_weight_equivalence_on_dense_data": _WEIGHTS_IGNORED,
        "check_dtype_object": _UNHASHABLE_GROUP,
    },
    "HistogramAugmentedRegressor": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
        "check_regressors_int": _INTEGER_BINS,
    },
    "HistogramAugmentedClassifier": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
    },
}


def expected_failed_checks(estimator):
    return EXPECTED_FAILURES.get(type(estimator).__name__, {})


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failed_checks)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
