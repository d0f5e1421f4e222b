"""The native one-pass computation of the metrics agrees with the step-by-step NumPy
computation it replaces (taken when a pipeline helper is replaced), in values, errors
and NumPy's floating-point warnings, for every layout, weighting, policy and block
boundary; and its logarithms are NumPy's."""
import warnings

import numpy as np
import pytest

import brel.metrics as M
from brel.metrics import _fvu, _log_metrics

LOG_FUNCS = [M.mean_absolute_log_error, M.mean_squared_log_error, M.root_mean_squared_log_error,
             M.mean_absolute_percentage_log_error, M.log_r2_score, M.mean_absolute_log10_error,
             M.mean_squared_log10_error, M.root_mean_squared_log10_error,
             M.mean_absolute_percentage_log10_error, M.log10_r2_score,
             M.log_fraction_of_variance_unexplained, M.log10_fraction_of_variance_unexplained]


@pytest.fixture
def stepwise(monkeypatch):
    """Runs a call with the log preparation wrapped, so the NumPy steps run."""
    real = _log_metrics._prepare_logs

    def prepare(*args, **kwargs):
        return real(*args, **kwargs)

    def run(func, *args, **kwargs):
        with monkeypatch.context() as m:
            m.setattr(_log_metrics, "_prepare_logs", prepare)
            m.setattr(_fvu, "_prepare_logs", prepare)
            return outcome(func, *args, **kwargs)

    return run


def outcome(func, *args, **kwargs):
    """(result or exception, the warnings issued), with every warning recorded."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = func(*args, **kwargs)
        except Exception as e:  # noqa: BLE001 - compared below
            result = e
    return result, [(w.category, str(w.message)) for w in caught]


def assert_same(fast, slow, rtol=1e-12):
    (a, wa), (b, wb) = fast, slow
    assert wa == wb
    if isinstance(b, Exception):
        assert type(a) is type(b) and str(a) == str(b)
        return
    assert type(a) is type(b)
    np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=rtol, atol=0)


def layouts(rng, n, m):
    base = rng.lognormal(0.5, 1.0, size=(2 * n, m))
    yield "C", base[:n].copy()
    yield "F", np.asfortranarray(base[:n])
    yield "every other row", base[::2]
    if m == 1:
        yield "1-D", base[:n, 0].copy()
        yield "float32", base[:n, 0].astype(np.float32)


@pytest.mark.parametrize("func", LOG_FUNCS)
@pytest.mark.parametrize("n, m", [(2, 1), (7, 3), (16385, 1), (6000, 3)])
def test_layouts_weights_and_reductions(func, n, m, stepwise):
    rng = np.random.RandomState(n + m)
    for name, y_true in layouts(rng, n, m):
        y_pred = y_true * rng.lognormal(0.0, 0.3, size=np.shape(y_true)).astype(y_true.dtype)
        for sw in [None, rng.rand(n), rng.rand(2 * n)[::2], np.r_[np.zeros(n // 2), rng.rand(n - n // 2)]]:
            for mo in ["raw_values", "uniform_average", rng.rand(m)]:
                kwargs = dict(sample_weight=sw, multioutput=mo)
                assert_same(outcome(func, y_true, y_pred, **kwargs), stepwise(func, y_true, y_pred, **kwargs))


@pytest.mark.parametrize("func", LOG_FUNCS)
@pytest.mark.parametrize("m", [1, 2])
def test_drop_policy_and_warnings(func, m, stepwise):
    rng = np.random.RandomState(m)
    n = 20000
    y_true = rng.lognormal(size=(n, m))
    y_pred = y_true * rng.lognormal(0.0, 0.5, size=(n, m))
    y_true[rng.rand(n) < 0.01, 0] = np.nan
    y_pred[rng.rand(n) < 0.01, m - 1] = -1.0
    y_pred[rng.rand(n) < 0.01, 0] = -3.0
    y_true[rng.rand(n) < 0.01, m - 1] = 0.0
    sw = rng.rand(n)
    for kwargs in [dict(), dict(sample_weight=sw), dict(multioutput="raw_values")]:
        fast = outcome(func, y_true, y_pred, nan_policy="drop", **kwargs)
        assert fast[1], "the transforms met zeros and negatives"
        assert_same(fast, stepwise(func, y_true, y_pred, nan_policy="drop", **kwargs))


@pytest.mark.parametrize("func", LOG_FUNCS)
@pytest.mark.parametrize("case", [
    dict(y_true=[1.0, -1.0, 2.0], y_pred=[1.0, 2.0, -1.0]),
    dict(y_true=[1.0, -1.0, 2.0], y_pred=[1.0, 2.0, -5.0]),
    dict(y_true=[1.0, 0.0, 2.0], y_pred=[1.0, 2.0, 3.0]),
    dict(y_true=[np.nan, -2.0], y_pred=[1.0, 1.0], nan_policy="drop"),
    dict(y_true=[np.nan, 2.0, 3.0], y_pred=[1.0, 0.0, 5.0], nan_policy="drop"),
    dict(y_true=[1.0, 2.0, 3.0], y_pred=[1.0, 2.0, 3.0], sample_weight=[0.0, 0.0, 0.0]),
    dict(y_true=[5.0, 5.0, 5.0], y_pred=[5.0, 6.0, 5.0]),
    dict(y_true=[5.0, 5.0, 5.0], y_pred=[5.0, 5.0, 5.0], sample_weight=[1.0, 2.0, 0.0]),
    dict(y_true=[1.0, 3.0, 9.0], y_pred=[2.0, 3.0, 4.0], sample_weight=[0.0, 2.0, 0.0]),
    dict(y_true=[1.0, 3.0], y_pred=[2.0, 3.0], nan_policy="omit"),
    dict(y_true=[0.0, 0.0], y_pred=[1.0, 0.0]),
])
def test_edge_cases(func, case, stepwise):
    assert_same(outcome(func, **case), stepwise(func, **case))


@pytest.mark.parametrize("setting", [dict(divide="raise"), dict(invalid="raise"), dict(all="ignore"),
                                     dict(all="warn"), dict(under="raise")])
def test_caller_errstate(setting, stepwise):
    case = dict(y_true=[1.0, -1.0, 2.0, 0.5], y_pred=[1.0, 2.0, -3.0, 0.5], nan_policy="drop")
    for func in [M.mean_squared_log_error, M.log10_r2_score]:
        with np.errstate(**setting):
            assert_same(outcome(func, **case), stepwise(func, **case))


def test_linear_fvu_agrees_with_its_formula():
    rng = np.random.RandomState(3)
    for shape in [(5,), (16385,), (3000, 3)]:
        t = rng.randn(*shape)
        p = t + rng.randn(*shape)
        w = rng.rand(shape[0])
        T, P = t.reshape(shape[0], -1), p.reshape(shape[0], -1)
        mean = (w[:, None] * T).sum(0) / w.sum()
        expected = (w[:, None] * (T - P) ** 2).sum(0) / (w[:, None] * (T - mean) ** 2).sum(0)
        got = M.fraction_of_variance_unexplained(t, p, sample_weight=w, multioutput="raw_values")
        np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("family", ["log1p", "log10"])
def test_logarithms_are_numpys(family):
    rng = np.random.RandomState(4)
    x = np.concatenate([
        10.0 ** rng.uniform(-300, 300, 20000),
        rng.uniform(-0.999999, 3.0, 20000),
        np.ldexp(rng.rand(2000), -60),
        [5e-324, 2.2250738585072014e-308, 1e-310, 1.0, 10.0, 1e22, 1.7976931348623157e308],
    ])
    x = x[x > (0.0 if family == "log10" else -1.0)]
    func = M.mean_absolute_log_error if family == "log1p" else M.mean_absolute_log10_error
    zero = np.zeros_like(x) if family == "log1p" else np.ones_like(x)
    # One row, one output per value: each output's mean is that value's |log|.
    got = func(x.reshape(1, -1), zero.reshape(1, -1), multioutput="raw_values")
    np.testing.assert_array_equal(got, np.abs(getattr(np, family)(x)))


def test_inputs_changed_by_another_thread_do_not_crash():
    import threading

    t = np.random.RandomState(5).lognormal(size=2_000_000)
    p = t.copy()
    stop = threading.Event()

    def scribble():
        while not stop.is_set():
            p[::1000] = np.nan
            p[::1000] = 1.0

    worker = threading.Thread(target=scribble)
    worker.start()
    try:
        for _ in range(5):
            result = M.mean_squared_log_error(t, p, nan_policy="drop")
            assert np.isfinite(result)
    finally:
        stop.set()
        worker.join()


class _Predicts:
    """An estimator stand-in whose predictions are fixed."""

    def __init__(self, y):
        self.y = y

    def predict(self, X):
        return self.y


def _balanced(metric):
    scorer = M.make_categorical_balanced_scorer(metric, columns=0)

    def score(y_true, y_pred):
        return scorer(_Predicts(y_pred), (np.arange(len(y_true)) % 3)[:, None], y_true)

    score.__name__ = f"balanced {metric.__name__}"
    return score


def _stand_in(real, takes_out):
    """A replacement of a NumPy log that returns the right values: with `takes_out` it
    accepts (and ignores) an output argument, else it takes exactly one argument."""
    calls = []
    if takes_out:
        def log(x, *args, **kwargs):
            calls.append((args, kwargs))
            return real(x)
    else:
        def log(x):
            calls.append(((), {}))
            return real(x)
    return log, calls


def _compiled_core():
    """NumPy's compiled core, where its ufuncs are defined."""
    core = getattr(np, "_core", None) or np.core
    return core._multiarray_umath


@pytest.mark.parametrize("everywhere", [False, True], ids=["numpy", "numpy and its compiled core"])
@pytest.mark.parametrize("takes_out", [True, False], ids=["ignores out", "one argument"])
@pytest.mark.parametrize("func", LOG_FUNCS + [_balanced(M.mean_squared_log_error), _balanced(M.log10_r2_score)],
                         ids=lambda f: f.__name__)
def test_a_replaced_log_is_called_once_per_array_and_its_result_used(monkeypatch, func, takes_out, everywhere):
    rng = np.random.RandomState(6)
    y_true = rng.lognormal(size=(3000, 2))
    y_pred = y_true * rng.lognormal(0.0, 0.3, size=(3000, 2))
    want = func(y_true, y_pred)
    family = "log10" if "log10" in func.__name__ else "log1p"
    log, calls = _stand_in(getattr(np, family), takes_out)
    monkeypatch.setattr(np, family, log)
    if everywhere:
        # Rebinding NumPy's private name too does not make the stand-in NumPy's own.
        monkeypatch.setattr(_compiled_core(), family, log)
    got = func(y_true, y_pred)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert calls == [((), {}), ((), {})]


def test_a_log_rebound_in_numpy_and_its_core_gives_the_value_of_the_steps(monkeypatch):
    # A wrapper that drops `out`: its result is the one that counts.
    y_true, y_pred = np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.5, 2.5, 2.0, 6.0])
    want = np.mean((np.log1p(y_true) - np.log1p(y_pred)) ** 2)
    real = np.log1p

    def log1p(x, *args, **kwargs):
        return real(x)

    monkeypatch.setattr(np, "log1p", log1p)
    monkeypatch.setattr(_compiled_core(), "log1p", log1p)
    assert M.mean_squared_log_error(y_true, y_pred) == pytest.approx(want, rel=1e-15)
