"""scikit-learn's own estimator checks, run on both ensembles."""
from sklearn.linear_model import BayesianRidge, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

from brel.ensemble import MixtureOfExpertsRegressor, VotingRegressor

ESTIMATORS = [
    MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=3, split="random", random_state=0),
    MixtureOfExpertsRegressor(
        BayesianRidge(), n_estimators=3, n_clusters=2, routing="distance", random_state=0
    ),
    VotingRegressor([("a", BayesianRidge()), ("b", Ridge())]),
]

_NO_FEATURE_COUNT = (
    "the mixture of experts records no n_features_in_ and leaves a wrong column count "
    "to the experts' own checks"
)
_BASE_FIRST = "the bases are BaseEstimator, RegressorMixin, in this order"

# Failures that follow from documented behaviour.
EXPECTED_FAILURES = {
    "check_n_features_in": _NO_FEATURE_COUNT,
    "check_n_features_in_after_fitting": _NO_FEATURE_COUNT,
    "check_mixin_order": _BASE_FIRST,
}

_VALIDATED_AT_CONSTRUCTION = "the voting regressor validates its parameters when constructed"
_SHAPE_FIRST = (
    "fit reads the number of outputs with np.shape(y) before the base class validates y, "
    "and np.shape refuses objects that forbid __array_function__"
)
EXPECTED_VOTING_FAILURES = {
    "check_do_not_raise_errors_in_init_or_set_params": _VALIDATED_AT_CONSTRUCTION,
    "check_regressor_data_not_an_array": _SHAPE_FIRST,
    "check_transformer_data_not_an_array": _SHAPE_FIRST,
}


def expected_failed_checks(estimator):
    if isinstance(estimator, MixtureOfExpertsRegressor):
        return EXPECTED_FAILURES
    return EXPECTED_VOTING_FAILURES


@parametrize_with_checks(ESTIMATORS, expected_failed_checks=expected_failed_checks)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
