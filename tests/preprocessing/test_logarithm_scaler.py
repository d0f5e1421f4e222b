"""LogarithmScaler: parameters, the lower bound, the blockwise transform against the
NumPy expressions it replaces, NumPy's floating-point warnings, and the scikit-learn
workflow."""
import inspect
import pickle
import pydoc
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.utils import TransformerTags, get_tags
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.estimator_checks import parametrize_with_checks

import brel.preprocessing as pp
from brel.preprocessing import LogarithmScaler
from brel.preprocessing import _logarithm_scaler as mod

# Larger than one block of the native pass, so the blockwise path is exercised.
BIG = (20000, 5)


def reference(X, mode="log10", inverted=False, eps=0.0, vmin=None):
    """The NumPy expression of the transform."""
    Z = -X if inverted else X
    if mode in ("log10", "log"):
        lb = None if vmin is None else float(vmin)
    elif vmin is None and eps <= 0.0:
        lb = None
    else:
        lb = max(float(eps), float(vmin or 0.0)) - 1.0
    if lb is not None:
        Z = np.clip(Z, lb, None)
    return {"log10": np.log10, "log": np.log}.get(mode, np.log1p)(Z)


def test_module_namespace_and_annotations():
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == [
        "Optional", "Union", "np", "BaseEstimator", "OneToOneFeatureMixin", "TransformerMixin",
        "Interval", "Real", "StrOptions", "validate_params", "check_array", "check_is_fitted",
        "LogarithmScaler",
    ]
    assert pp.__all__ == ["LogarithmScaler"]
    assert [b.__name__ for b in LogarithmScaler.__bases__] == [
        "OneToOneFeatureMixin", "BaseEstimator", "TransformerMixin",
    ]
    sig = inspect.signature(LogarithmScaler)
    assert str(sig) == (
        "(mode: 'str' = 'log10', *, inverted: 'bool' = False, eps: 'float' = 0.0, "
        "vmin: 'Optional[float]' = None) -> 'None'"
    )
    assert inspect.signature(LogarithmScaler._forward).return_annotation == "np.ndarray"
    assert inspect.signature(LogarithmScaler._lower_bound).return_annotation == "Optional[float]"


@pytest.mark.parametrize(
    "kwargs, name",
    [({"mode": "ln"}, "mode"), ({"inverted": 1}, "inverted"), ({"eps": -0.1}, "eps"),
     ({"vmin": -1.0}, "vmin"), ({"vmin": "0"}, "vmin")],
)
def test_constructor_validates(kwargs, name):
    with pytest.raises(InvalidParameterError, match=f"'{name}' parameter of LogarithmScaler.__init__"):
        LogarithmScaler(**kwargs)


def test_parameters_stored_unchanged_and_cloned():
    vmin = np.float64(0.25)
    s = LogarithmScaler("log", inverted=np.True_, eps=1, vmin=vmin)
    assert s.vmin is vmin and s.eps == 1 and type(s.eps) is int
    assert clone(s).get_params() == s.get_params()


@pytest.mark.parametrize(
    "kwargs, bound",
    [
        ({}, None),
        ({"vmin": 0.0}, 0.0),
        ({"mode": "log", "eps": 0.7}, None),  # eps only counts in log1p mode
        ({"mode": "log1p"}, None),
        ({"mode": "log1p", "vmin": 0.0}, -1.0),
        ({"mode": "log1p", "eps": 0.2}, -0.8),
        ({"mode": "log1p", "eps": 0.1, "vmin": 0.5}, -0.5),
    ],
)
def test_lower_bound(kwargs, bound):
    lb = LogarithmScaler(**kwargs)._lower_bound()
    assert lb == bound and (lb is None or type(lb) is float)


@pytest.mark.parametrize(
    "kwargs, X, expected, back",
    [
        ({}, [100, 0.001], [2.0, -3.0], [100.0, 0.001]),
        ({"mode": "log", "inverted": True, "vmin": 0.001}, [-10, 5],
         [2.302585, -6.907755], [-10.0, -0.001]),
        ({"mode": "log1p", "eps": 0.5}, [-0.9, 9], [-0.693147, 2.302585], [-0.5, 9.0]),
        ({"mode": "log10", "inverted": True}, [-100, -0.1], [2.0, -1.0], [-100.0, -0.1]),
    ],
)
def test_worked_examples(kwargs, X, expected, back):
    s = LogarithmScaler(**kwargs).fit([X])
    out = s.transform([X])
    np.testing.assert_allclose(out, [expected], atol=1e-6)
    np.testing.assert_allclose(s.inverse_transform(out), [back], rtol=1e-12)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"mode": "log", "inverted": True, "vmin": 1e-3},
        {"mode": "log1p", "eps": 0.5},
        {"mode": "log1p", "vmin": 0.0, "inverted": True},
        {"mode": "log10", "vmin": 0.0},
        {"mode": "log", "inverted": True},
        {"mode": "log10"},
    ],
)
@pytest.mark.parametrize("layout", ["C", "F", "strided", "int"])
def test_transform_matches_numpy_expression(kwargs, layout):
    rng = np.random.RandomState(0)
    X = rng.uniform(-3, 50, size=BIG)
    X[::7, 1] = np.nan
    X[::11, 2] = 0.0
    X[::13, 3] = -0.0
    X[5, 4], X[6, 4] = np.inf, -np.inf
    if layout == "F":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = np.repeat(X, 2, axis=1)[:, ::2]
    elif layout == "int":
        X = np.round(X[:, :1] * 0).astype(np.int64) + rng.randint(-3, 50, size=(BIG[0], 1))
    before = X.copy()
    s = LogarithmScaler(**kwargs).fit(X)
    with np.errstate(all="ignore"):
        out = s.transform(X)
        expected = reference(X.astype(float), **kwargs)
        back = s.inverse_transform(out)
        expected_back = {"log10": lambda Z: np.power(10.0, Z), "log": np.exp}.get(
            kwargs["mode"], np.expm1)(expected)
    if kwargs.get("inverted"):
        expected_back = -expected_back
    assert out.dtype == np.float64 and out.shape == X.shape
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(np.signbit(out), np.signbit(expected))
    np.testing.assert_array_equal(back, expected_back)
    np.testing.assert_array_equal(X, before)


def numpy_home(name):
    """The module of NumPy's own that defines `name`: its compiled core for a ufunc, else
    fromnumeric."""
    core = getattr(np, "_core", None) or np.core
    return core.fromnumeric if name == "clip" else core._multiarray_umath


@pytest.mark.parametrize("everywhere", [False, True], ids=["numpy", "numpy and its own module"])
@pytest.mark.parametrize("takes_out", [True, False], ids=["ignores out", "exact arguments"])
@pytest.mark.parametrize(
    "kwargs, method, name",
    [
        ({"mode": "log10", "inverted": True}, "transform", "log10"),
        ({"mode": "log", "vmin": 0.5}, "transform", "log"),
        ({"mode": "log1p", "eps": 0.5}, "transform", "log1p"),
        ({"mode": "log10", "inverted": True}, "inverse_transform", "power"),
        ({"mode": "log", "inverted": True}, "inverse_transform", "exp"),
        ({"mode": "log1p", "inverted": True}, "inverse_transform", "expm1"),
    ],
)
def test_a_replaced_function_is_called_on_the_whole_array_and_its_result_used(
        monkeypatch, kwargs, method, name, takes_out, everywhere):
    rng = np.random.RandomState(1)
    X = rng.uniform(0.1, 3.0, size=BIG)
    if method == "transform" and kwargs.get("inverted"):
        X = -X
    s = LogarithmScaler(**kwargs).fit(X)
    want = getattr(s, method)(X)
    real, calls = getattr(np, name), []
    arity = 2 if name == "power" else 1  # np.power(10.0, X)

    def stand_in(*args, **kw):
        # The right values; with `takes_out` an output argument is accepted and ignored,
        # otherwise only the expression's own arguments are.
        calls.append((args[:arity - 1], np.shape(args[arity - 1]), len(args), kw))
        if not takes_out and (len(args) != arity or kw):
            raise TypeError(f"{name} stand-in takes {arity} argument(s)")
        return real(*args[:arity])

    monkeypatch.setattr(np, name, stand_in)
    if everywhere:
        monkeypatch.setattr(numpy_home(name), name, stand_in)
    got = getattr(s, method)(X)
    np.testing.assert_array_equal(got, want)
    assert calls == [((10.0,) if name == "power" else (), X.shape, arity, {})]


class DoublingScaler(LogarithmScaler):
    def _forward(self, Z):
        return 2.0 * super()._forward(Z)


def floor_at_one(Z, lower, upper):
    # A clip that ignores the bound it is given.
    return np.maximum(Z, 1.0)


@pytest.mark.parametrize(
    "make, clip, expect",
    [
        (DoublingScaler, None, lambda Z: 2.0 * np.log10(np.clip(Z, 0.5, None))),
        (LogarithmScaler, floor_at_one, lambda Z: np.log10(np.maximum(Z, 1.0))),
    ],
    ids=["subclass _forward", "replaced np.clip"],
)
@pytest.mark.parametrize("everywhere", [False, True], ids=["numpy", "numpy and fromnumeric"])
def test_transform_takes_the_logarithm_through_forward_as_it_stands(monkeypatch, make, clip, expect, everywhere):
    X = np.random.RandomState(2).uniform(0.1, 3.0, size=BIG)
    s = make(vmin=0.5, inverted=True).fit(X)
    if clip is not None:
        monkeypatch.setattr(np, "clip", clip)
        if everywhere:
            monkeypatch.setattr(numpy_home("clip"), "clip", clip)
    np.testing.assert_array_equal(s.transform(-X), expect(X))


def numpy_warnings(fn):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        fn()
    return [(w.category, str(w.message)) for w in seen]


@pytest.mark.parametrize(
    "kwargs, data",
    [
        ({"mode": "log", "inverted": True, "vmin": None}, [0.0, 1.0, -2.0]),
        ({"mode": "log1p", "inverted": True}, [1.0, 3.0]),
        ({"mode": "log10", "vmin": 0.0, "inverted": True}, [5.0, 1.0]),
        ({"mode": "log10"}, [0.0, -1.0]),
    ],
)
def test_numpy_warnings_once_per_call(kwargs, data):
    # The offending values sit in several blocks; NumPy's one expression warns once per kind.
    X = np.ones(BIG)
    X.reshape(-1)[:: 7919] = np.resize(data, X.reshape(-1)[:: 7919].shape)
    s = LogarithmScaler(**kwargs).fit(X)
    ours = numpy_warnings(lambda: s.transform(X))
    theirs = numpy_warnings(lambda: reference(X, **kwargs))
    assert ours == theirs and ours
    harmless = np.full((3, 5), -1.0 if kwargs.get("inverted") else 1.0)
    assert numpy_warnings(lambda: s.transform(harmless)) == []
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError) as ours_err:
            s.transform(X)
        with pytest.raises(FloatingPointError) as theirs_err:
            reference(X, **kwargs)
    assert str(ours_err.value) == str(theirs_err.value)
    with np.errstate(all="ignore"):
        assert numpy_warnings(lambda: s.transform(X)) == []


@pytest.mark.parametrize("mode, big", [("log", 800.0), ("log10", 400.0), ("log1p", 800.0)])
def test_inverse_overflow_warns_once(mode, big):
    X = np.zeros(BIG)
    X[::3001, 0] = big
    s = LogarithmScaler(mode, inverted=True).fit(X)
    ours = numpy_warnings(lambda: s.inverse_transform(X))
    assert len(ours) == 1 and ours[0][0] is RuntimeWarning and "overflow" in ours[0][1]
    with np.errstate(over="ignore"):
        assert np.isneginf(s.inverse_transform(X)[::3001, 0]).all()


@pytest.mark.parametrize(
    "kwargs, x, expected",
    [
        ({}, 0.0, -np.inf),
        ({}, -1.0, np.nan),
        ({"vmin": 0.0}, -5.0, -np.inf),
        ({"mode": "log1p"}, -1.0, -np.inf),
        ({"mode": "log1p"}, -2.0, np.nan),
        ({"mode": "log1p", "vmin": 0.0}, -2.0, -np.inf),
        ({"mode": "log", "inverted": True, "vmin": 1.0}, np.nan, np.nan),  # NaN is not clipped
    ],
)
def test_edges(kwargs, x, expected):
    s = LogarithmScaler(**kwargs).fit([[1.0]])
    with np.errstate(all="ignore"):
        out = s.transform([[x]])[0, 0]
    np.testing.assert_equal(out, expected)


def test_errors():
    s = LogarithmScaler()
    with pytest.raises(NotFittedError):
        s.transform([[1.0, 2.0, 3.0]])
    s.fit([[1.0, np.nan], [np.inf, 2.0]], y="ignored")
    assert s.n_features_in_ == 2 and type(s.n_features_in_) is int
    for method in (s.transform, s.inverse_transform):
        with pytest.raises(ValueError, match=r"^X has 3 features, expected 2\.$"):
            method([[1.0, 2.0, 3.0]])
        with pytest.raises(ValueError):
            method([1.0, 2.0])


@pytest.mark.parametrize("method", ["fit", "transform", "inverse_transform"])
def test_mode_set_later_is_checked(method):
    s = LogarithmScaler().fit([[1.0]])
    s.set_params(mode="ln")
    with pytest.raises(InvalidParameterError, match="'mode' parameter of LogarithmScaler must be"):
        getattr(s, method)([[1.0]])


@pytest.mark.parametrize(
    "mode, later, X, expected",
    [
        ("log1p", {"eps": -1}, [[-0.9, 3.0]], np.log1p([[-0.9, 3.0]])),  # clips nothing, as eps=0.0
        ("log10", {"inverted": "yes"}, [[-10.0, -0.01]], [[1.0, -2.0]]),  # a true value negates
    ],
)
def test_other_parameters_set_later_are_used_as_they_are(mode, later, X, expected):
    s = LogarithmScaler(mode).fit(X).set_params(**later)
    np.testing.assert_array_equal(s.transform(X), expected)
    np.testing.assert_array_equal(s.fit_transform(X), expected)


def test_feature_names_and_pandas_output():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"a": [1.0, 10.0], "b": [100.0, 1000.0]})
    s = LogarithmScaler().fit(df)
    assert list(s.get_feature_names_out()) == ["x0", "x1"]
    assert list(s.get_feature_names_out(["a", "b"])) == ["a", "b"]
    out = s.set_output(transform="pandas").transform(df)
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["x0", "x1"]
    np.testing.assert_allclose(out.to_numpy(), [[0.0, 2.0], [1.0, 3.0]])
    assert isinstance(s.fit_transform(df), pd.DataFrame)


def test_pipeline_grid_search_and_pickle(run_fresh):
    rng = np.random.RandomState(0)
    X = rng.uniform(0.1, 100.0, size=(60, 3))
    y = np.log10(X) @ np.array([1.0, 2.0, -1.0])
    pipe = make_pipeline(LogarithmScaler(), Ridge(alpha=1e-6))
    grid = GridSearchCV(pipe, {"logarithmscaler__mode": ["log", "log10", "log1p"]}, cv=3, n_jobs=2).fit(X, y)
    assert grid.best_params_["logarithmscaler__mode"] in ("log", "log10")
    s = LogarithmScaler("log1p", eps=0.5).fit(X)
    restored = pickle.loads(pickle.dumps(s))
    np.testing.assert_array_equal(restored.transform(X), s.transform(X))
    out = run_fresh(
        "import pickle\n"
        f"s = pickle.loads({pickle.dumps(s)!r})\n"
        "print(s.transform([[9.0, 0.0, -0.9]]).round(6).tolist())"
    )
    assert out.strip() == "[[2.302585, 0.0, -0.693147]]"


def test_help_renders():
    text = pydoc.render_doc(LogarithmScaler, renderer=pydoc.plaintext)
    assert "inverse_transform" in text


def test_scikit_learn_sees_a_transformer():
    # The bases keep BaseEstimator before TransformerMixin; the class's own tags carry
    # the transformer's, which a pipeline ending in the scaler takes over.  Only float64
    # is preserved: float32 input comes back as float64.
    tags = get_tags(LogarithmScaler())
    assert tags.transformer_tags == TransformerTags(preserves_dtype=["float64"])
    assert get_tags(make_pipeline(LogarithmScaler())).transformer_tags == tags.transformer_tags
    assert LogarithmScaler().fit_transform(np.ones((2, 2), dtype=np.float32)).dtype == np.float64
    assert tags.estimator_type is None and tags.target_tags.required is False


EXPECTED_FAILURES = {
    "check_do_not_raise_errors_in_init_or_set_params": "the constructor validates its parameters",
    "check_n_features_in_after_fitting": "transform reports a wrong column count with its own message",
    "check_mixin_order": "the bases are OneToOneFeatureMixin, BaseEstimator, TransformerMixin",
    "check_estimators_nan_inf": "NaN and infinity are accepted and travel through the logarithm",
}


# The transformer checks feed negative values, whose logarithm is NaN with NumPy's warning.
@pytest.mark.filterwarnings("ignore:invalid value encountered in log10:RuntimeWarning")
@parametrize_with_checks([LogarithmScaler()], expected_failed_checks=lambda est: EXPECTED_FAILURES)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
