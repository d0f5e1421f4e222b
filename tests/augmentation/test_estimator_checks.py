"""scikit-learn's own estimator checks, run on every augmented wrapper."""
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

from brel.augmentation import (
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
)

ESTIMATORS = [
    ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
    ResampleAugmentedClassifier(LogisticRegression(), factor=2.0, random_state=0),
    GaussianAugmentedRegressor(Ridge(), factor=2.0, X_std=0.01, random_state=0),
    GaussianAugmentedClassifier(LogisticRegression(), factor=2.0, X_std=0.01, random_state=0),
]

_WEIGHTS_PASS_THROUGH = (
    "in 'passthrough' mode the weights travel with their rows unvalidated; "
    "the inner estimator is the one to judge them"
)
_RANDOM_ROWS = (
    "rows are redrawn at random, so weighting a row differs from repeating it"
)
_COLUMN_Y = "a column-vector y reaches the inner regressor unchanged (multi-output fit)"
_NO_CLASSES = "the wrapper records only n_features_in_ and estimator_, no classes_"
_OWN_MESSAGE = (
    "predict reports a wrong column count with its own message "
    "('... this estimator was fitted with N features')"
)

# Failures that follow from documented behaviour, per class name.
EXPECTED_FAILURES = {
    "ResampleAugmentedRegressor": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weights_shape": _WEIGHTS_PASS_THROUGH,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
    },
    "ResampleAugmentedClassifier": {
        "check_n_features_in_after_fitting": _OWN_MESSAGE,
        "check_sample_weights_shape": _WEIGHTS_PASS_THROUGH,
        "check_classifiers_classes": _NO_CLASSES,
        "check_classifiers_train": _NO_CLASSES,
    },
    "GaussianAugmentedRegressor": {
        "check_sample_weights_shape": _WEIGHTS_PASS_THROUGH,
        "check_sample_weight_equivalence_on_dense_data": _RANDOM_ROWS,
        "check_supervised_y_2d": _COLUMN_Y,
    },
    "GaussianAugmentedClassifier": {
        "check_sample_weights_shape": _WEIGHTS_PASS_THROUGH,
        "check_classifiers_classes": _NO_CLASSES,
        "check_classifiers_train": _NO_CLASSES,
    },
}


def expected_failed_checks(estimator):
    return EXPECTED_FAILURES.get(type(estimator).__name__, {})


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failed_checks)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
