"""VotingRegressor: construction, adopted members, add_models, predict_raw and spread."""
import inspect
import pickle

import numpy as np
import pytest
import sklearn
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.ensemble import VotingRegressor as SkVotingRegressor
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import BayesianRidge, LinearRegression, LogisticRegression, Ridge
from sklearn.utils._param_validation import InvalidParameterError

from brel.ensemble import VotingRegressor
from brel.ensemble import _voting as voting_module
from spread_models import FixedSpread


@pytest.fixture
def fitted(data):
    X, y = data
    return X, y, Ridge(alpha=0.5).fit(X, y), BayesianRidge().fit(X, y)


def test_class_surface():
    assert VotingRegressor.__bases__ == (SkVotingRegressor,)
    assert voting_module._BaseVotingRegressor is SkVotingRegressor
    sig = inspect.signature(VotingRegressor)
    assert [(p.name, p.kind.name) for p in sig.parameters.values()] == [
        ("estimators", "POSITIONAL_OR_KEYWORD"),
        ("weights", "KEYWORD_ONLY"),
        ("n_jobs", "KEYWORD_ONLY"),
        ("verbose", "KEYWORD_ONLY"),
    ]
    assert inspect.signature(VotingRegressor.add_models).return_annotation == "VotingRegressor"
    assert VotingRegressor.__init__.__qualname__ == "VotingRegressor.__init__"
    assert inspect.signature(VotingRegressor.predict).parameters["scale_func"].default is None


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (((("a", Ridge()),),), {}),
        (([("a", Ridge())],), {"n_jobs": 2.0}),
        (([("a", Ridge())],), {"n_jobs": np.int64(2)}),
        (([("a", Ridge())],), {"verbose": "loud"}),
    ],
)
def test_constructor_validates_parameters(args, kwargs):
    with pytest.raises(InvalidParameterError, match=r"VotingRegressor.__init__"):
        VotingRegressor(*args, **kwargs)


def test_constructor_stores_and_clones():
    members = [("a", Ridge())]
    model = VotingRegressor(members, weights=[2], n_jobs=1, verbose=True)
    assert model.estimators is members and model.weights == [2]
    with pytest.raises(TypeError):
        VotingRegressor(members, [1])
    copy = clone(model)
    assert copy.get_params(deep=False).keys() == {"estimators", "weights", "n_jobs", "verbose"}


def test_assume_fitted_adopts_members_and_matches_scikit_learn(fitted):
    X, y, ridge, bayes = fitted
    model = VotingRegressor([("r", ridge), ("b", bayes)], weights=[1, 3])
    assert model.assume_fitted() is model
    assert model.estimators_[0] is ridge and model.estimators_[1] is bayes
    reference = SkVotingRegressor([("r", ridge), ("b", bayes)], weights=[1, 3]).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    assert not hasattr(model, "n_outputs_")


@pytest.mark.parametrize("weights", [None, list(range(1, 10))])
def test_predict_equals_scikit_learn_bit_for_bit_with_many_members(data, weights):
    X, y = data
    members = [(f"r{i}", Ridge(alpha=10.0**-i).fit(X, y + 0.1 * i)) for i in range(9)]
    ours = VotingRegressor(members, weights=weights).assume_fitted()
    theirs = SkVotingRegressor(members, weights=weights).fit(X, y)
    theirs.estimators_ = [m for _, m in members]
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))
    np.testing.assert_array_equal(ours.predict_raw(X), theirs.transform(X))


def test_fit_matches_scikit_learn_and_accepts_list_y(fitted):
    X, y, _, _ = fitted
    model = VotingRegressor([("r", Ridge()), ("l", LinearRegression())]).fit(X, list(y))
    assert model.n_outputs_ == 1
    reference = SkVotingRegressor([("r", Ridge()), ("l", LinearRegression())]).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), reference.predict(X))
    with pytest.warns(Warning):
        model.fit(X, y[:, None])
    assert model.n_outputs_ == 1
    unfitted = model.estimators[0][1]
    assert not hasattr(unfitted, "coef_")


class _OwnVoting(VotingRegressor):
    pass


@pytest.mark.parametrize("cls", [VotingRegressor, _OwnVoting])
def test_fit_without_a_target_names_it(fitted, cls):
    X = fitted[0]
    model = cls([("r", Ridge())])
    message = f"This {cls.__name__} estimator requires y to be passed, but the target y is None."
    with pytest.raises(ValueError, match=f"^{message}$"):
        model.fit(X, None)
    assert not hasattr(model, "n_outputs_") and not hasattr(model, "estimators_")


def _sklearn_refusal(members):
    """The text of scikit-learn's own error for an unusable member list."""
    from sklearn.ensemble import VotingRegressor as SkVotingRegressor

    try:
        SkVotingRegressor(members)._validate_estimators()
    except Exception as error:  # noqa: BLE001 - the text is what the test needs
        return str(error)
    raise AssertionError("scikit-learn accepted the members")


@pytest.mark.parametrize(
    "members, message",
    [
        ([], "Failed to validate estimators: Invalid 'estimators' attribute"),
        # scikit-learn's member validation refuses a string before any predict test
        # (its wording depends on the installed version).
        ([("a", "text")], "Failed to validate estimators: " + _sklearn_refusal([("a", "text")])),
        ([("a", Ridge())], "Failed to validate estimators: Estimator a is not fitted: This Ridge instance"),
    ],
)
def test_assume_fitted_failures(fitted, members, message):
    _, _, ridge, _ = fitted
    model = VotingRegressor([("r", ridge)]).assume_fitted()
    before = model.estimators_
    model.set_params(estimators=members)
    with pytest.raises(ValueError) as info:
        model.assume_fitted()
    assert str(info.value).startswith(message)
    assert info.value.__context__ is not None and info.value.__cause__ is None
    assert model.estimators_ is before


class NoPredict(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        return self


def test_member_without_predict():
    model = VotingRegressor([("p", NoPredict())])
    with pytest.raises(ValueError, match="^Failed to validate estimators: Estimator p does not have a predict method$"):
        model.assume_fitted()


@pytest.mark.parametrize(
    "new, error, message",
    [
        ((("c", Ridge()),), ValueError, "^estimators must be a list$"),
        ([(1, Ridge())], ValueError, r"^Estimator name must be a string, got <class 'int'>$"),
        ([("c", LogisticRegression())], ValueError, "^Estimator c is not a regressor$"),
        ([("c", Ridge(), 3)], ValueError, "too many values to unpack"),
        ([("c", Ridge())], ValueError, "^Failed to validate estimators: Estimator c is not fitted: "),
        ([("r", Ridge().fit([[0.0], [1.0]], [0.0, 1.0]))], ValueError, "Names provided are not unique"),
    ],
)
def test_add_models_failure_changes_nothing(fitted, new, error, message):
    _, _, ridge, bayes = fitted
    members = [("r", ridge), ("b", bayes)]
    snapshot = list(members)
    model = VotingRegressor(members).assume_fitted()
    adopted = model.estimators_
    with pytest.raises(error, match=message):
        model.add_models(new)
    assert model.estimators is members and members == snapshot
    assert model.estimators_ is adopted and adopted == [ridge, bayes]


def test_add_models_extends_the_callers_list(fitted):
    X, y, ridge, bayes = fitted
    members = [("r", ridge)]
    model = VotingRegressor(members, weights=[1, 1]).assume_fitted()
    assert model.add_models([("b", bayes)]) is model
    assert members == [("r", ridge), ("b", bayes)] and model.estimators_ == [ridge, bayes]
    model.add_models([])
    assert len(members) == 2
    third = LinearRegression().fit(X, y)
    model.add_models([("l", third)])
    with pytest.raises(ValueError):
        model.predict(X)  # two weights for three members
    model.set_params(weights=[1, 1, 2])
    assert model.predict(X).shape == (len(X),)


def test_add_models_after_fit_needs_fitted_member_objects(fitted):
    X, y, _, bayes = fitted
    model = VotingRegressor([("r", Ridge())]).fit(X, y)
    with pytest.raises(ValueError, match="Estimator r is not fitted"):
        model.add_models([("b", bayes)])


def test_predict_raw_layouts(fitted):
    X, _, ridge, bayes = fitted
    one = VotingRegressor([("r", ridge), ("b", bayes)]).assume_fitted()
    assert one.predict_raw(X[:5]).shape == (5, 2)
    mean, std = one.predict(X[:5], return_std=True)
    assert mean.shape == std.shape == (5,)
    multi = VotingRegressor(
        [("a", FixedSpread([1.0, 2.0], n_outputs=2).fit(X, None)), ("b", FixedSpread([3.0, 6.0], n_outputs=2).fit(X, None))]
    ).assume_fitted()
    raw = multi.predict_raw(X[:4])
    assert raw.shape == (4, 2, 2)
    mean, std = multi.predict(X[:4], return_std=True)
    np.testing.assert_allclose(mean, [[2.0, 4.0]] * 4)
    np.testing.assert_allclose(std, [[1.0, 2.0]] * 4)
    column = VotingRegressor([("a", FixedSpread(1.0, n_outputs=1).fit(X, None))]).assume_fitted()
    assert column.predict_raw(X[:3]).shape == (3, 1, 1) and column.predict(X[:3]).shape == (3, 1)


class Scalar(FixedSpread):
    def predict(self, X, return_std=False):
        return np.float64(1.0) if self.n_outputs is None else np.zeros((len(X), 1, 1))


@pytest.mark.parametrize("n_outputs", [None, 3])
def test_predict_raw_rejects_other_dimensions(fitted, n_outputs):
    X = fitted[0]
    model = VotingRegressor([("a", Scalar(n_outputs=n_outputs).fit(X, None))]).assume_fitted()
    with pytest.raises(ValueError, match="^Unsupported estimator prediction shape; expected 1D or 2D predictions$"):
        model.predict(X)


@pytest.mark.parametrize(
    "weights, values, mean, std",
    [(None, (1.0, 3.0), 2.0, 1.0), ([3, 1], (0.0, 4.0), 1.0, np.sqrt(3.0))],
)
def test_spread_of_members(fitted, weights, values, mean, std):
    X = fitted[0][:2]
    members = [(f"m{i}", FixedSpread(v).fit(X, None)) for i, v in enumerate(values)]
    model = VotingRegressor(members, weights=weights).assume_fitted()
    got_mean, got_std = model.predict(X, return_std=True)
    np.testing.assert_allclose(got_mean, [mean, mean])
    np.testing.assert_allclose(got_std, [std, std])


def test_scale_func(fitted):
    X, _, ridge, bayes = fitted
    model = VotingRegressor([("r", ridge), ("b", bayes)]).assume_fitted()
    raw = model.predict_raw(X)
    np.testing.assert_allclose(model.predict(X, scale_func=np.exp), np.exp(raw).mean(axis=1))
    with pytest.raises(ValueError, match="^scale_func must be callable$"):
        model.predict(X, scale_func=5)

    def broken(predictions):
        raise ZeroDivisionError("T")

    with pytest.raises(ValueError, match="^scale_func failed: T$") as info:
        model.predict(X, scale_func=broken)
    assert isinstance(info.value.__context__, ZeroDivisionError)


def test_fit_passes_sample_weight_to_the_base(fitted):
    X, y, _, _ = fitted
    w = np.linspace(0.1, 2.0, len(y))
    ours = VotingRegressor([("r", Ridge()), ("b", BayesianRidge())]).fit(X, y, sample_weight=w)
    theirs = SkVotingRegressor([("r", Ridge()), ("b", BayesianRidge())]).fit(X, y, sample_weight=w)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


def test_scale_func_lets_keyboard_interrupt_through(fitted):
    X, _, ridge, _ = fitted
    model = VotingRegressor([("r", ridge)]).assume_fitted()

    def interrupt(predictions):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        model.predict(X, scale_func=interrupt)


def test_unfitted_and_member_errors(fitted):
    X = fitted[0]
    with pytest.raises(NotFittedError):
        VotingRegressor([("r", Ridge())]).predict(X)
    model = VotingRegressor([("r", fitted[2])]).assume_fitted()
    with pytest.raises(ValueError, match="features"):
        model.predict(X[:, :2])


def test_feature_names(fitted):
    pd = pytest.importorskip("pandas")
    X, y, _, _ = fitted
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = VotingRegressor([("r", Ridge()), ("b", BayesianRidge())]).fit(frame, y)
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c"])
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        model.predict(frame[["b", "a", "c"]])
    adopted = VotingRegressor([("r", Ridge().fit(frame, y))]).assume_fitted()
    np.testing.assert_array_equal(adopted.feature_names_in_, ["a", "b", "c"])
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        adopted.predict(X)


def test_pickle_pipeline_and_grid_search(fitted, same_in_fresh_interpreter):
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y, ridge, bayes = fitted
    model = VotingRegressor([("r", ridge), ("b", bayes)]).assume_fitted()
    expected = model.predict(X[:5], return_std=True)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.predict(X[:5], return_std=True)[1], expected[1])
    assert same_in_fresh_interpreter(model, X[:5])
    pipe = make_pipeline(StandardScaler(), VotingRegressor([("r", Ridge()), ("l", LinearRegression())]))
    search = GridSearchCV(pipe, {"votingregressor__r__alpha": [0.1, 10.0]}, cv=3, n_jobs=2).fit(X, y)
    assert search.best_params_ == {"votingregressor__r__alpha": 0.1}


@pytest.fixture
def routing():
    """scikit-learn's metadata routing, on for one test; the configuration is restored after."""
    with sklearn.config_context(enable_metadata_routing=True):
        yield


@pytest.mark.parametrize("weights", [None, [3, 1]])
def test_pipeline_routes_return_std_to_the_vote_and_sample_weight_to_members(routing, data, weights):
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = data
    w = np.random.RandomState(3).rand(len(y))
    members = [("r", Ridge(alpha=0.5).set_fit_request(sample_weight=True)),
               ("b", BayesianRidge().set_fit_request(sample_weight=False))]
    vote = VotingRegressor(members, weights=weights).set_predict_request(return_std=True)
    pipe = make_pipeline(StandardScaler().set_fit_request(sample_weight=False), vote).fit(X, y, sample_weight=w)
    Xs = pipe[0].transform(X)
    np.testing.assert_array_equal(pipe[-1].estimators_[0].coef_,
                                  Ridge(alpha=0.5).fit(Xs, y, sample_weight=w).coef_)
    mean, std = pipe.predict(X, return_std=True)
    expected_mean, expected_std = pipe[-1].predict(Xs, return_std=True)
    np.testing.assert_array_equal(mean, expected_mean)
    np.testing.assert_array_equal(std, expected_std)
    assert np.all(std > 0)
    np.testing.assert_array_equal(pipe.predict(X), expected_mean)


def test_help_renders():
    import pydoc

    assert "VotingRegressor" in pydoc.render_doc(VotingRegressor)
