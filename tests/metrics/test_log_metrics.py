"""Log-space error metrics and R²: agreement with scikit-learn, the worked examples,
checks in order, NumPy's floating-point warnings and nan_policy."""
import inspect
import math
import warnings

import numpy as np
import pytest
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import (
    mean_absolute_error,
    mean_absolute_percentage_error,
    mean_squared_error,
    mean_squared_log_error,
    r2_score,
    root_mean_squared_log_error,
)

import brel.metrics as M
from brel.metrics import _log_metrics as lm

LOG1P = [M.mean_absolute_log_error, M.mean_squared_log_error, M.root_mean_squared_log_error,
         M.mean_absolute_percentage_log_error, M.log_r2_score]
LOG10 = [M.mean_absolute_log10_error, M.mean_squared_log10_error, M.root_mean_squared_log10_error,
         M.mean_absolute_percentage_log10_error, M.log10_r2_score]
ALL = LOG1P + LOG10
MULTIOUTPUTS = ["raw_values", "uniform_average", [0.2, 0.5, 0.3]]


def rel(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(0)
    y_true = rng.lognormal(1.0, 1.0, size=(5000, 3))
    y_pred = y_true * rng.lognormal(0.0, 0.3, size=(5000, 3))
    return y_true, y_pred, rng.rand(5000)


PEERS = [
    (M.mean_squared_log_error, lambda t, p, **k: mean_squared_log_error(t, p, **k), None),
    (M.root_mean_squared_log_error, lambda t, p, **k: root_mean_squared_log_error(t, p, **k), None),
    (M.mean_absolute_log_error, mean_absolute_error, np.log1p),
    (M.mean_absolute_percentage_log_error, mean_absolute_percentage_error, np.log1p),
    (M.log_r2_score, r2_score, np.log1p),
    (M.mean_squared_log10_error, mean_squared_error, np.log10),
    (M.mean_absolute_log10_error, mean_absolute_error, np.log10),
    (M.log10_r2_score, r2_score, np.log10),
]


@pytest.mark.parametrize("ours, peer, transform", PEERS)
@pytest.mark.parametrize("multioutput", MULTIOUTPUTS)
@pytest.mark.parametrize("weighted", [False, True])
def test_agrees_with_scikit_learn(data, ours, peer, transform, multioutput, weighted):
    y_true, y_pred, w = data
    sw = w if weighted else None
    got = ours(y_true, y_pred, sample_weight=sw, multioutput=multioutput)
    if transform is None:
        want = peer(y_true, y_pred, sample_weight=sw, multioutput=multioutput)
    else:
        want = peer(transform(y_true), transform(y_pred), sample_weight=sw, multioutput=multioutput)
    assert rel(got, want) < 1e-12
    if multioutput == "raw_values":
        assert isinstance(got, np.ndarray) and got.shape == (3,)
    else:
        assert type(got) is float


@pytest.mark.parametrize("func", ALL)
def test_one_dimensional_inputs_and_result_types(func):
    t, p = np.array([10.0, 100.0, 30.0]), np.array([20.0, 90.0, 30.0])
    raw = func(t, p, multioutput="raw_values")
    assert isinstance(raw, np.ndarray) and raw.shape == (1,)
    avg = func(t, p)
    assert type(avg) is float and avg == pytest.approx(raw[0], rel=1e-14)
    assert type(func(t, p, multioutput=[2.0])) is float
    # A one-column matrix is the same single output.
    assert func(t, p.reshape(-1, 1)) == pytest.approx(avg, rel=1e-14)


@pytest.mark.parametrize("func", ALL)
def test_exact_predictions(func):
    t = np.array([[1.0, 2.0], [3.0, 5.0], [7.0, 11.0]])
    expected = 1.0 if func in (M.log_r2_score, M.log10_r2_score) else 0.0
    assert func(t, t.copy()) == expected


@pytest.mark.parametrize("func, sw, expected", [
    (M.mean_absolute_log10_error, None, 0.5),
    (M.mean_squared_log10_error, None, 0.5),
    (M.root_mean_squared_log10_error, None, math.sqrt(0.5)),
    (M.mean_absolute_percentage_log10_error, None, 0.5),
    (M.mean_absolute_log10_error, [3, 1], 0.75),
])
def test_worked_examples(func, sw, expected):
    assert func([10, 100], [100, 100], sample_weight=sw) == pytest.approx(expected, rel=1e-15)


def test_root_is_taken_per_output_before_averaging():
    t = [[10, 10], [10, 10]]
    p = [[100, 1000], [100, 1000]]
    f = M.root_mean_squared_log10_error
    np.testing.assert_allclose(f(t, p, multioutput="raw_values"), [1.0, 2.0], rtol=1e-15)
    assert f(t, p) == pytest.approx(1.5, rel=1e-15)
    assert f(t, p, multioutput=[1, 3]) == pytest.approx(1.75, rel=1e-15)


def test_percentage_floor_uses_eps():
    got = M.mean_absolute_percentage_log_error([0.0, 0.0], [1.0, 0.0], multioutput="raw_values")
    assert got[0] == pytest.approx(math.log(2.0) / np.finfo(float).eps / 2, rel=1e-14)
    assert M.mean_absolute_percentage_log_error([0.0, 0.0], [1.0, 0.0], eps=1.0) == pytest.approx(
        math.log(2.0) / 2, rel=1e-14)
    with pytest.raises(TypeError):
        M.mean_absolute_percentage_log_error([1.0], [1.0], eps=[1])
    with pytest.raises(ValueError, match="could not convert"):
        M.mean_absolute_percentage_log_error([1.0], [1.0], eps="x")


@pytest.mark.parametrize("func, sw, expected", [
    (M.log10_r2_score, None, 0.5),
    (M.log10_r2_score, [1, 1, 2], 3 / 11),
    (M.log10_r2_score, [2.0, 2.0, 2.0], 0.5),
])
def test_r2_worked_examples(func, sw, expected):
    assert func([10, 100, 1000], [10, 100, 100], sample_weight=sw) == pytest.approx(expected, rel=1e-14)


def test_r2_constant_outputs_and_weights():
    t = [[10, 10], [100, 10], [1000, 10]]
    p = [[10, 10], [100, 10], [100, 100]]
    np.testing.assert_allclose(M.log10_r2_score(t, p, multioutput="raw_values"), [0.5, 0.0])
    assert M.log10_r2_score(t, p) == pytest.approx(0.25)
    assert M.log10_r2_score(t, p, multioutput=[3, 1]) == pytest.approx(0.375)
    assert M.log10_r2_score([10, 10, 10], [10, 10, 10]) == 1.0
    assert M.log10_r2_score([10, 1000], [100, 100]) == 0.0
    assert M.log10_r2_score([10, 1000], [1000, 10]) < 0


@pytest.mark.parametrize("func", [M.log_r2_score, M.log10_r2_score])
def test_r2_zero_weight_sum_is_nan(func):
    # No weight left means no variance to explain: undefined, as for the FVU.
    with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
        got = func([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], sample_weight=[0, 0, 0], multioutput="raw_values")
    assert got.shape == (1,) and np.isnan(got[0])


@pytest.mark.parametrize("func", [f for f in ALL if f not in (M.log_r2_score, M.log10_r2_score)])
def test_error_metrics_zero_weight_sum(func):
    with pytest.raises(ZeroDivisionError):
        func([1.0, 2.0], [1.0, 3.0], sample_weight=[0.0, 0.0])


@pytest.mark.parametrize("func", [M.log_r2_score, M.log10_r2_score])
@pytest.mark.parametrize("kwargs", [
    dict(y_true=[10.0], y_pred=[20.0]),
    dict(y_true=[10.0], y_pred=[20.0], multioutput="raw_values"),
    dict(y_true=[10.0, np.nan, 5.0], y_pred=[20.0, 3.0, np.nan], nan_policy="drop"),
])
def test_r2_fewer_than_two_rows(func, kwargs):
    with pytest.warns(UndefinedMetricWarning, match=r"R\^2 score is not well-defined with less than two samples."):
        got = func(**kwargs)
    assert type(got) is float and math.isnan(got)


CHECK_ERRORS = [
    (dict(y_true=[1, 2, 3], y_pred=[1, 2]), ValueError, "inconsistent numbers of samples"),
    (dict(y_true=[1, 2, 3, 4, 5], y_pred=np.ones((5, 2))), ValueError,
     r"^y_true and y_pred have different shapes: \(5, 1\) vs \(5, 2\)$"),
    (dict(y_true=[1, np.inf], y_pred=[1, 2]), ValueError, "infinity"),
    (dict(y_true=[1, np.nan], y_pred=[1, 2]), ValueError, "NaN"),
    (dict(y_true=[1, 2], y_pred=[1, 2], sample_weight=2.0), ValueError,
     "^sample_weight must be 1D with length equal to n_samples$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], sample_weight=[1, 2, 3]), ValueError,
     "^sample_weight must be 1D with length equal to n_samples$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], sample_weight=[1, -1]), ValueError,
     "^sample_weight must be non-negative$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], multioutput="variance_weighted"), ValueError,
     "^multioutput must be 'raw_values' or 'uniform_average' when a string$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], multioutput=[[1.0]]), ValueError,
     "^multioutput weights must be 1D with length equal to n_outputs$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], multioutput=[1.0, 2.0]), ValueError,
     "^multioutput weights must be 1D with length equal to n_outputs$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], multioutput=3), TypeError, "not iterable"),
    (dict(y_true=[1, 2], y_pred=[1, 2], multioutput=None), TypeError, None),
    (dict(y_true=[1, 2], y_pred=[1, 2], nan_policy="omit"), ValueError,
     r"^nan_policy must be one of \{'raise','drop'\}$"),
    (dict(y_true=[1, 2], y_pred=[1, 2], nan_policy=["raise"]), TypeError, "unhashable"),
    # The input check runs first, with NaN not allowed for an unknown policy.
    (dict(y_true=[1, np.nan], y_pred=[1, 2], nan_policy="omit"), ValueError, "NaN"),
    (dict(y_true=[[np.nan, 2.0], [1.0, 1.0]], y_pred=[[1.0, 2.0], [1.0, np.nan]], nan_policy="drop"),
     ValueError, "^All samples were dropped by nan_policy='drop'.$"),
]


@pytest.mark.parametrize("func", [M.mean_squared_log_error, M.log10_r2_score])
@pytest.mark.parametrize("kwargs, error, match", CHECK_ERRORS)
def test_errors_in_order(func, kwargs, error, match):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(error, match=match):
            func(**kwargs)


@pytest.mark.parametrize("func", LOG10)
@pytest.mark.parametrize("where", ["true", "pred"])
def test_log10_domain(func, where):
    t, p = [10.0, 100.0, 1.0], [10.0, 100.0, 1.0]
    (t if where == "true" else p)[1] = 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^Targets and predictions for log10-space metrics must be strictly positive.$"):
            func(t, p)
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in log10"):
        dropped = func(t, p, nan_policy="drop", multioutput="raw_values")
    expected = func([10.0, 1.0], [10.0, 1.0], multioutput="raw_values")
    np.testing.assert_array_equal(dropped, expected)


@pytest.mark.parametrize("func", LOG1P)
def test_log1p_domain(func):
    with pytest.raises(ValueError, match="^Targets and predictions for log1p-space metrics must be >= -1.$"):
        func([1.0, 2.0], [1.0, -1.5])
    # -1 passes the domain check and becomes -inf: NumPy's warning, then the error.
    with pytest.warns(RuntimeWarning, match="divide by zero encountered in log1p"):
        with pytest.raises(ValueError, match="^Non-finite values encountered after log transform.$"):
            func([1.0, -1.0], [1.0, 2.0])
    assert np.isfinite(func([1.0, -0.5, 2.0], [1.0, -0.5, 3.0]))


def test_drop_removes_rows_with_their_weights(data):
    y_true, y_pred, w = (a[:50].copy() for a in data)
    y_pred[3, 1] = np.nan
    y_true[7, 0] = -3.0
    keep = np.ones(50, bool)
    keep[[3, 7]] = False
    for func in [M.mean_squared_log_error, M.log_r2_score, M.mean_absolute_percentage_log_error]:
        with pytest.warns(RuntimeWarning, match="invalid value encountered in log1p"):
            got = func(y_true, y_pred, sample_weight=w, nan_policy="drop", multioutput="raw_values")
        want = func(y_true[keep], y_pred[keep], sample_weight=w[keep], multioutput="raw_values")
        assert rel(got, want) < 1e-13


def test_caller_errstate_applies():
    t, p = [1.0, -1.0, 2.0], [1.0, 2.0, 2.0]
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError, match="divide by zero encountered in log1p"):
            M.mean_squared_log_error(t, p, nan_policy="drop")
    with np.errstate(divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        assert M.mean_squared_log_error(t, p, nan_policy="drop") == pytest.approx(
            M.mean_squared_log_error([1.0, 2.0], [1.0, 2.0]))
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError, match="invalid value encountered in log10"):
            M.log10_r2_score([1.0, -1.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0], nan_policy="drop")
    assert np.geterr()["divide"] == "warn"


def test_signatures_and_annotations():
    sig = inspect.signature(M.mean_absolute_percentage_log10_error)
    assert list(sig.parameters) == ["y_true", "y_pred", "sample_weight", "multioutput", "eps", "nan_policy"]
    assert [p.kind for p in sig.parameters.values()][2:] == [inspect.Parameter.KEYWORD_ONLY] * 4
    assert sig.parameters["eps"].default is np.finfo(float).eps
    assert M.mean_absolute_percentage_log10_error.__annotations__ == {
        "sample_weight": "Optional[Iterable[float]]", "multioutput": "MultioutputType",
        "eps": "float", "nan_policy": "str"}
    for func in ALL:
        params = inspect.signature(func).parameters
        assert params["nan_policy"].default == "raise"
        assert params["multioutput"].default == "uniform_average"
        assert func.__module__ == "brel.metrics._log_metrics"
    assert inspect.signature(lm._prepare_logs).parameters["transform"].kind is inspect.Parameter.KEYWORD_ONLY
    assert lm._check_y_true_pred_sample_weight.__annotations__["allow_nan"] == "bool"
    assert str(lm.MultioutputType) == "typing.Union[typing.Literal['raw_values', 'uniform_average'], numpy.ndarray, typing.Iterable[float]]"
    assert lm.__all__ == M.__all__[:10]


def test_helpers():
    y = np.array([1.0, 2.0])
    t, p, sw, mo = lm._check_y_true_pred_sample_weight(y, y, [1, 2], "raw_values")
    assert t.shape == (2, 1) and sw.dtype == float and mo == "raw_values"
    t, p, sw, mo = lm._check_y_true_pred_sample_weight(np.ones((2, 2)), np.ones((2, 2)), None, [1, 2])
    assert mo.dtype == float and list(mo) == [1.0, 2.0]
    t, p, sw, mo = lm._check_y_true_pred_sample_weight([1.0, np.nan], [1, 2], [np.nan, 1.0], allow_nan=True)
    assert np.isnan(t[1, 0]) and np.isnan(sw[0])
    per = np.array([1.0, 3.0])
    assert lm._aggregate_multioutput(per, "raw_values") is per
    assert lm._aggregate_multioutput(per, "uniform_average") == 2.0
    assert lm._aggregate_multioutput(np.array([2.0]), "uniform_average") == 2.0
    assert lm._aggregate_multioutput(per, np.array([1.0, 3.0])) == 2.5
    with pytest.raises(ZeroDivisionError):
        lm._aggregate_multioutput(per, [0.0, 0.0])
    with pytest.raises(TypeError):
        lm._aggregate_multioutput(per, None)
    assert lm._validate_nan_policy("drop") is None


def test_monkeypatched_helpers_are_used(monkeypatch):
    calls = []
    real = lm._weighted_mean_per_output

    def spy(values, sample_weight):
        calls.append(values.shape)
        return real(values, sample_weight)

    monkeypatch.setattr(lm, "_weighted_mean_per_output", spy)
    assert M.mean_squared_log_error([1.0, 2.0], [1.0, 3.0]) == pytest.approx(np.log(4 / 3) ** 2 / 2)
    assert calls == [(2, 1)]
    # The transform is looked up on the module's `np` at call time.
    fake_np = type("FakeNumPy", (), {k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    fake_np.log1p = np.log
    monkeypatch.setattr(lm, "np", fake_np)
    assert M.mean_squared_log_error([1.0, 2.0], [1.0, 3.0]) == pytest.approx(np.log(2 / 3) ** 2 / 2)


@pytest.mark.parametrize("kwargs, error", [
    (dict(y_true=["a", "b"], y_pred=[1.0, 2.0]), ValueError),
    (dict(y_true=np.ones((2, 2, 2)), y_pred=np.ones((2, 2, 2))), ValueError),
    (dict(y_true=[1 + 1j, 2.0], y_pred=[1.0, 2.0]), TypeError),
    (dict(y_true=[], y_pred=[]), ValueError),
    (dict(y_true=[1.0, 2.0], y_pred=[1.0, 2.0], sample_weight=["x", "y"]), ValueError),
    (dict(y_true=[1.0, 2.0], y_pred=[1.0, 2.0], sample_weight=[[1.0, 2.0]]), ValueError),
    (dict(y_true=[1.0, 2.0], y_pred=[1.0, 2.0], multioutput=iter([1.0, 2.0])), ValueError),
    (dict(y_true=[1.0, 2.0], y_pred=[1.0, 2.0], multioutput=[object()]), TypeError),
    (dict(y_true=object(), y_pred=[1.0]), TypeError),
])
@pytest.mark.parametrize("func", [M.mean_absolute_percentage_log_error, M.log_r2_score,
                                  M.fraction_of_variance_unexplained])
def test_hostile_inputs_raise(func, kwargs, error):
    with pytest.raises(error):
        func(**kwargs)


def test_large_and_odd_layouts():
    rng = np.random.RandomState(7)
    wide, other = rng.rand(3, 40000) + 0.5, rng.rand(3, 40000) * 5
    got = M.mean_squared_log_error(wide, other, multioutput="raw_values")
    np.testing.assert_allclose(got, np.mean((np.log1p(wide) - np.log1p(other)) ** 2, axis=0), rtol=1e-12)
    reversed_rows = (rng.rand(5000) + 1)[::-1]
    unaligned = np.frombuffer(b"\0" + (rng.rand(5000) + 1).tobytes(), dtype=float, offset=1, count=5000)
    assert not unaligned.flags.aligned
    for y in [reversed_rows, unaligned]:
        assert M.log10_r2_score(y, y * 1.01) == pytest.approx(
            1 - np.sum((np.log10(y) - np.log10(y * 1.01)) ** 2) / np.sum((np.log10(y) - np.log10(y).mean()) ** 2),
            rel=1e-9)
    readonly = rng.rand(100) + 1
    readonly.flags.writeable = False
    assert np.isfinite(M.mean_absolute_log10_error(readonly, readonly + 1, sample_weight=readonly))
