"""Linear-scaling perceptrons: the hidden-size rule, construction, fit and the
scikit-learn workflow around them."""
import inspect
import pickle
import pydoc
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV, cross_validate
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import brel.neural_network as nn
from brel.neural_network import LinearScalingMLPClassifier, LinearScalingMLPRegressor
from brel.neural_network import _linear_scaling_mlp as mod

sizes_of = mod._compute_linear_scaled_hidden_sizes
SMALL = dict(max_iter=30, random_state=0)


@pytest.fixture
def regression():
    rng = np.random.RandomState(0)
    X = rng.rand(60, 4)
    return X, X @ np.array([1.0, -2.0, 0.5, 3.0])


@pytest.fixture
def labels():
    rng = np.random.RandomState(1)
    X = rng.rand(60, 3)
    return X, np.array(["a", "b", "c"])[rng.randint(0, 3, 60)]


# ---- the size rule ----

@pytest.mark.parametrize(
    "d, w, s, k, expected",
    [
        (3, 100, 1.0, 1, (100, 50, 1)),
        (4, 64, 0.5, 2, (64, 54, 43, 33)),
        (5, 10, 1.0, 3, (10, 8, 6, 5, 3)),  # 6.5 rounds to 6
        (3, 100, 0.0, 1, (100, 100, 100)),
        (3, 10, 1.0, 50, (10, 30, 50)),
        (3, 100, 2.0, 1, (100, 1, 1)),  # floor of 1
        (3, 100, -1.0, 1, (100, 150, 199)),
        (1, 100, 0.7, 9, (100,)),
        (0, 100, 1.0, 1, ()),
    ],
)
def test_hidden_size_rule(d, w, s, k, expected):
    sizes = sizes_of(n_hidden_layers=d, hidden_layer_width=w, shrink_factor=s, n_outputs=k)
    assert type(sizes) is tuple and sizes == expected
    assert all(type(v) is np.dtype(int).type for v in sizes)


@pytest.mark.parametrize("d, error", [(-1, ValueError), (1.5, TypeError)])
def test_hidden_size_rule_leaves_depth_errors_to_numpy(d, error):
    with pytest.raises(error):
        sizes_of(d, 10, 1.0, 1)


def test_module_namespace_and_annotations():
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == [
        "np", "MLPClassifier", "MLPRegressor", "Interval", "Real", "validate_params",
        "_compute_linear_scaled_hidden_sizes", "LinearScalingMLPRegressor",
        "LinearScalingMLPClassifier",
    ]
    assert sizes_of.__annotations__ == {
        "n_hidden_layers": int, "hidden_layer_width": int, "shrink_factor": float, "n_outputs": int,
    }
    assert nn.__all__ == ["LinearScalingMLPRegressor", "LinearScalingMLPClassifier"]
    assert LinearScalingMLPRegressor.__bases__ == (MLPRegressor,)
    assert LinearScalingMLPClassifier.__bases__ == (MLPClassifier,)
    for cls in (LinearScalingMLPRegressor, LinearScalingMLPClassifier):
        assert type(cls) is type(cls.__bases__[0])
        assert vars(cls)["fit"].__qualname__ == f"{cls.__name__}.fit"
        assert "__doc__" not in vars(cls) or vars(cls)["__doc__"] is None
        assert "_parameter_constraints" not in vars(cls)


# ---- construction ----

@pytest.mark.parametrize("cls, n_params", [(LinearScalingMLPRegressor, 27), (LinearScalingMLPClassifier, 26)])
def test_signature(cls, n_params):
    params = list(inspect.signature(cls).parameters.values())
    assert len(params) == n_params
    assert [p.name for p in params[:3]] == ["n_hidden_layers", "hidden_layer_width", "shrink_factor"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[:3])
    assert all(p.kind is p.KEYWORD_ONLY for p in params[3:])
    assert params[-1].name == "store_training_data" and params[-1].default is False
    assert ("loss" in [p.name for p in params]) is (cls is LinearScalingMLPRegressor)
    defaults = {p.name: p.default for p in params}
    assert defaults["alpha"] == 0.0001 and defaults["epsilon"] == 1e-08 and defaults["max_fun"] == 15000


def test_constructor_stores_arguments_unchanged_in_order():
    width, shrink = np.int64(7), [0.5]
    reg = LinearScalingMLPRegressor(2, width, shrink, loss="poisson", alpha=shrink)
    assert reg.hidden_layer_width is width and reg.shrink_factor is shrink and reg.alpha is shrink
    assert reg.hidden_layer_sizes == (7,) and reg.hidden_layer_sizes[0] is width
    names = list(vars(reg))
    assert names[:5] == ["n_hidden_layers", "hidden_layer_width", "shrink_factor", "loss", "hidden_layer_sizes"]
    clf = LinearScalingMLPClassifier(hidden_layer_width=5)
    assert list(vars(clf))[:5] == names[:5] and clf.loss == "log_loss"
    assert "loss" not in clf.get_params() and "hidden_layer_sizes" not in reg.get_params()
    with pytest.raises(TypeError):
        LinearScalingMLPRegressor(1, 2, 3.0, "squared_error")  # keyword-only after shrink_factor


def test_clone_of_fitted_estimator_restores_the_placeholder(regression):
    X, y = regression
    with pytest.warns(ConvergenceWarning):
        reg = LinearScalingMLPRegressor(3, 20, **SMALL).fit(X, y)
    assert reg.hidden_layer_sizes == (20, 10, 1)
    fresh = clone(reg)
    assert fresh.hidden_layer_sizes == (20,) and not hasattr(fresh, "hidden_layer_sizes_")


# ---- fit ----

@pytest.mark.parametrize(
    "y_shape, expected", [((60,), (100, 50, 1)), ((60, 1), (100, 50, 1)), ((60, 3), (100, 52, 3))]
)
def test_regressor_ramp_ends_at_target_columns(regression, y_shape, expected):
    X, _ = regression
    y = np.random.RandomState(0).rand(*y_shape)
    reg = LinearScalingMLPRegressor(n_hidden_layers=3, max_iter=2, random_state=0)
    with pytest.warns(Warning):  # unconverged (and the column-vector y)
        reg.fit(X, y)
    assert reg.hidden_layer_sizes == expected
    assert reg.hidden_layer_sizes_ is reg.hidden_layer_sizes
    assert [c.shape[1] for c in reg.coefs_[:-1]] == list(expected)


def test_regressor_trains_like_scikit_learns_perceptron(regression):
    X, y = regression
    ours = LinearScalingMLPRegressor(3, 16, 0.5, **SMALL)
    theirs = MLPRegressor(hidden_layer_sizes=(16, 12, 8), **SMALL)
    with pytest.warns(Warning):
        ours.fit(X, y)
    with pytest.warns(Warning):
        theirs.fit(X, y)
    assert ours.hidden_layer_sizes_ == (16, 12, 8)
    for a, b in zip(ours.coefs_ + ours.intercepts_, theirs.coefs_ + theirs.intercepts_):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(ours.predict(X), theirs.predict(X))


@pytest.mark.parametrize(
    "y, n_outputs",
    [
        (np.array([0, 1] * 30), 1),
        (np.array(["a", "b", "c"] * 20), 3),
        (np.eye(4, dtype=int)[np.arange(60) % 4], 4),  # indicator matrix
        (np.array([[0], [1], [2]] * 20), 1),  # a column: one output whatever the labels
    ],
)
def test_classifier_ramp_ends_at_label_count(y, n_outputs):
    X = np.random.RandomState(0).rand(60, 3)
    clf = LinearScalingMLPClassifier(n_hidden_layers=2, hidden_layer_width=10, max_iter=2, random_state=0)
    with pytest.warns(Warning):
        clf.fit(X, y)
    assert clf.hidden_layer_sizes_ == (10, n_outputs)


def test_classifier_single_label_counts_as_one_output():
    X = np.random.RandomState(0).rand(10, 2)
    clf = LinearScalingMLPClassifier(n_hidden_layers=2, hidden_layer_width=10, max_iter=2)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)  # two iterations, when it trains
            clf.fit(X, np.zeros(10))
    except ValueError:
        pass  # the base class may refuse a single class; the sizes are set before it trains
    assert clf.hidden_layer_sizes_ == (10, 1)


def test_store_training_data(regression):
    X, y = regression
    X_list, y_list = X.tolist(), [int(v > 0) for v in y]
    clf = LinearScalingMLPClassifier(hidden_layer_width=4, store_training_data=True, **SMALL)
    with pytest.warns(Warning):
        clf.fit(X_list, y_list)
    assert clf.X_train_ is X_list and clf.y_train_ is y_list
    reg = LinearScalingMLPRegressor(hidden_layer_width=4, store_training_data=True, **SMALL)
    with pytest.warns(Warning):
        reg.fit(X_list, y.tolist())
    assert isinstance(reg.X_train_, np.ndarray) and reg.X_train_.dtype == np.float64
    np.testing.assert_array_equal(reg.y_train_, y)
    with pytest.warns(ConvergenceWarning):
        reg = LinearScalingMLPRegressor(**SMALL).fit(X, y)
    assert not hasattr(reg, "X_train_")


class _OwnClassifier(LinearScalingMLPClassifier):
    pass


@pytest.mark.parametrize("cls", [LinearScalingMLPClassifier, _OwnClassifier])
def test_fit_without_a_target_names_it(regression, cls):
    X = regression[0]
    model = cls(**SMALL)
    message = f"This {cls.__name__} estimator requires y to be passed, but the target y is None."
    with pytest.raises(ValueError, match=f"^{message}$"):
        model.fit(X, None)
    assert not hasattr(model, "hidden_layer_sizes_")


def test_failures_and_what_they_leave_behind(regression):
    X, y = regression
    reg = LinearScalingMLPRegressor(**SMALL)
    with pytest.raises(ValueError):
        reg.fit(np.full_like(X, np.nan), y)  # the input validation, before anything is set
    assert not hasattr(reg, "hidden_layer_sizes_")
    clf = LinearScalingMLPClassifier(**SMALL)
    with pytest.raises(IndexError):
        clf.fit(X, np.array(1))
    assert not hasattr(clf, "hidden_layer_sizes_")
    bad = LinearScalingMLPRegressor(2, 10, solver="bogus", store_training_data=True)
    with pytest.raises(ValueError, match="solver"):
        bad.fit(X, y)  # the base class's own validation, after the sizes are set
    assert bad.hidden_layer_sizes_ == (10, 1) and bad.X_train_ is not None
    with pytest.raises(TypeError):
        LinearScalingMLPRegressor(**SMALL).fit(X, y, no_such_argument=1)


def test_parameters_changed_after_construction_take_effect_at_fit(regression):
    X, y = regression
    reg = LinearScalingMLPRegressor(**SMALL)
    reg.set_params(n_hidden_layers=2, hidden_layer_width=6)
    with pytest.warns(Warning):
        reg.fit(X, y)
    assert reg.hidden_layer_sizes_ == (6, 1)


def test_partial_fit_before_fit_uses_the_placeholder(regression):
    X, y = regression
    reg = LinearScalingMLPRegressor(3, 12, random_state=0).partial_fit(X, y)
    assert [c.shape[1] for c in reg.coefs_[:-1]] == [12]


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_dataframe_keeps_feature_names(cls, regression):
    pd = pytest.importorskip("pandas")
    X, y = regression
    df = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    target = y if cls is LinearScalingMLPRegressor else (y > 0).astype(int)
    est = cls(hidden_layer_width=4, **SMALL)
    with pytest.warns(Warning):
        est.fit(df, target)
    assert list(est.feature_names_in_) == ["a", "b", "c", "d"]
    est.predict(df)  # no feature-name warning


@pytest.mark.parametrize("cls, base", [(LinearScalingMLPRegressor, MLPRegressor), (LinearScalingMLPClassifier, MLPClassifier)])
def test_warm_refit_on_a_dataframe_warns_nothing_and_trains_as_the_base(cls, base, regression):
    pd = pytest.importorskip("pandas")
    X, y = regression
    if cls is LinearScalingMLPClassifier:
        y = (y > np.median(y)).astype(int)
    df = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    settings = dict(warm_start=True, tol=0.1, random_state=0)
    ours, theirs = cls(1, 8, **settings), base(hidden_layer_sizes=(8,), **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for model in (ours, theirs):
            model.fit(df, y).fit(df, y)
        np.testing.assert_array_equal(ours.predict(df), theirs.predict(df))
    assert list(ours.feature_names_in_) == ["a", "b", "c", "d"]


# ---- the scikit-learn workflow ----

def test_pipeline_grid_search_and_pickle(regression, run_fresh):
    X, y = regression
    pipe = make_pipeline(StandardScaler(), LinearScalingMLPRegressor(hidden_layer_width=8, max_iter=50, random_state=0))
    grid = GridSearchCV(pipe, {"linearscalingmlpregressor__n_hidden_layers": [1, 2]}, cv=2, n_jobs=2)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        grid.fit(X, y)
    best = grid.best_estimator_[-1]
    assert best.hidden_layer_sizes_ in ((8,), (8, 1))
    restored = pickle.loads(pickle.dumps(grid))
    np.testing.assert_array_equal(restored.predict(X), grid.predict(X))
    out = run_fresh(
        "import pickle, sys\n"
        f"est = pickle.loads({pickle.dumps(best)!r})\n"
        "print(type(est).__module__, est.hidden_layer_sizes_)"
    )
    assert out.split()[0] == "brel.neural_network._linear_scaling_mlp"


# ---- metadata routing ----

@pytest.fixture
def routing():
    """scikit-learn's metadata routing, on for one test; the configuration is restored after."""
    with sklearn.config_context(enable_metadata_routing=True):
        yield


BASES = [(LinearScalingMLPRegressor, MLPRegressor), (LinearScalingMLPClassifier, MLPClassifier)]
WEIGHTED_BASE_FIT = "sample_weight" in inspect.signature(MLPRegressor.fit).parameters


@pytest.mark.parametrize("cls, base", BASES)
def test_fit_requests_the_metadata_of_the_base_fit(routing, cls, base):
    assert cls().get_metadata_routing().fit.requests == base().get_metadata_routing().fit.requests
    if WEIGHTED_BASE_FIT:
        assert cls().set_fit_request(sample_weight=True).get_metadata_routing().fit.requests == {
            "sample_weight": True}


@pytest.mark.skipif(not WEIGHTED_BASE_FIT, reason="this scikit-learn's perceptrons take no sample weights")
@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_grid_search_routes_weights_as_a_direct_weighted_fit_uses_them(routing, regression, cls):
    X, y = regression
    if cls is LinearScalingMLPClassifier:
        y = (y > np.median(y)).astype(int)
    w = np.random.RandomState(2).rand(len(y)) * 3
    est = cls(hidden_layer_width=6, **SMALL).set_fit_request(sample_weight=True).set_score_request(sample_weight=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        grid = GridSearchCV(est, {"n_hidden_layers": [1, 2]}, cv=3).fit(X, y, sample_weight=w)
        direct = clone(est).set_params(**grid.best_params_).fit(X, y, sample_weight=w)
        unweighted = clone(est).set_params(**grid.best_params_).fit(X, y)

    def same(a, b):
        return all(np.array_equal(p, q) for p, q in zip(a.coefs_ + a.intercepts_, b.coefs_ + b.intercepts_))

    assert same(grid.best_estimator_, direct)
    assert not same(grid.best_estimator_, unweighted)


@pytest.mark.skipif(not WEIGHTED_BASE_FIT, reason="this scikit-learn's perceptrons take no sample weights")
@pytest.mark.parametrize("cls, base", BASES)
@pytest.mark.parametrize("score_request", [None, True, False])
@pytest.mark.parametrize("alone", [True, False], ids=["perceptron", "pipeline"])
def test_default_scoring_needs_a_score_request_alone_or_in_a_pipeline_as_the_base_does(
        routing, regression, cls, base, score_request, alone):
    X, y = regression
    if cls is LinearScalingMLPClassifier:
        y = (y > np.median(y)).astype(int)
    w = np.random.RandomState(2).rand(len(y)) * 3

    def outcome(make):
        est = make(**SMALL).set_fit_request(sample_weight=True)
        if score_request is not None:
            est.set_score_request(sample_weight=score_request)
        model = est if alone else make_pipeline(FunctionTransformer(), est)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            try:
                cross_validate(model, X, y, params={"sample_weight": w}, cv=2, error_score="raise")
            except (TypeError, ValueError) as e:
                return type(e).__name__
        return "scored"

    got = outcome(cls)
    assert got == outcome(base)
    if score_request is None:
        assert got == "UnsetMetadataPassedError"
    elif alone or score_request:
        assert got == "scored"
    else:
        # A pipeline's score takes weights only for a step that asks for them.
        assert got == "TypeError"


@pytest.mark.parametrize("cls", [LinearScalingMLPRegressor, LinearScalingMLPClassifier])
def test_help_renders(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"class {cls.__name__}" in text and "store_training_data" in text


_SIZES_IN_FIT = "fit replaces the placeholder hidden_layer_sizes by the computed sizes"
_ONE_UNIT_BOTTLENECK = (
    "the ramp ends at the single output, so the last hidden layer has one unit and the "
    "score stays under the check's bar"
)
_COLUMN_Y_ONE_OUTPUT = (
    "a column-vector y counts as one output whatever the number of labels, so its layer "
    "sizes (and predictions) differ from those of the same labels as a 1-d y"
)

EXPECTED_FAILURES = {
    "LinearScalingMLPRegressor": {
        "check_dont_overwrite_parameters": _SIZES_IN_FIT,
        "check_regressors_train": _ONE_UNIT_BOTTLENECK,
    },
    "LinearScalingMLPClassifier": {
        "check_dont_overwrite_parameters": _SIZES_IN_FIT,
        "check_supervised_y_2d": _COLUMN_Y_ONE_OUTPUT,
    },
}


# The checks train on small data sets with the default max_iter, which many of them
# leave unconverged.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks(
    [
        LinearScalingMLPRegressor(n_hidden_layers=2, hidden_layer_width=32, random_state=0),
        LinearScalingMLPClassifier(n_hidden_layers=2, hidden_layer_width=32, random_state=0),
    ],
    expected_failed_checks=lambda est: EXPECTED_FAILURES[type(est).__name__],
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
