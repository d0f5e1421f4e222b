"""Sums and quotients that overflow: every metric gives the value of its step-by-step
NumPy expression (infinite where that overflows) and NumPy's own overflow report under
the caller's error state, whatever the block layout of the native pass."""
import warnings

import numpy as np
import pytest

import brel.metrics as M

TRANSFORMS = {"linear": None, "log1p": np.log1p, "log10": np.log10}

# (function, log family, what it computes per output)
METRICS = [
    (M.fraction_of_variance_unexplained, "linear", "fvu"),
    (M.log_fraction_of_variance_unexplained, "log1p", "fvu"),
    (M.log10_fraction_of_variance_unexplained, "log10", "fvu"),
    (M.log_r2_score, "log1p", "r2"),
    (M.log10_r2_score, "log10", "r2"),
    (M.mean_squared_log_error, "log1p", "mse"),
    (M.mean_squared_log10_error, "log10", "mse"),
]
MULTIOUTPUT = ["raw_values", "uniform_average", [3.0, 1.0]]
MODES = ["warn", "raise", "ignore", "call"]


def numpy_steps(kind, family, y_true, y_pred, sample_weight=None, multioutput="uniform_average"):
    """The metric as the plain NumPy expression of its documented steps."""
    T, P = np.asarray(y_true, dtype=float), np.asarray(y_pred, dtype=float)
    if family != "linear":
        T, P = TRANSFORMS[family](T), TRANSFORMS[family](P)
    if kind == "mse":
        values = (T - P) ** 2
        per_output = (np.mean(values, axis=0) if sample_weight is None
                      else np.average(values, axis=0, weights=sample_weight))
    else:
        residual = T - P
        if sample_weight is None:
            ss_res = np.sum(residual ** 2, axis=0)
            mean_true = np.mean(T, axis=0)
            ss_tot = np.sum((T - mean_true) ** 2, axis=0)
        else:
            w = np.asarray(sample_weight, dtype=float).reshape(-1, 1)
            w_sum = np.sum(w, axis=0)
            ss_res = np.sum(w * residual ** 2, axis=0)
            mean_true = np.sum(w * T, axis=0) / w_sum
            ss_tot = np.sum(w * (T - mean_true) ** 2, axis=0)
        if kind == "fvu":
            nonzero_tot = ss_tot != 0
            per_output = np.empty(T.shape[1], dtype=float)
            per_output[nonzero_tot] = ss_res[nonzero_tot] / ss_tot[nonzero_tot]
            const_mask = ~nonzero_tot
            if np.any(const_mask):
                per_output[const_mask] = np.where(ss_res[const_mask] == 0.0, 0.0, 1.0)
        else:
            nonzero_res, nonzero_tot = ss_res != 0, ss_tot != 0
            valid = nonzero_res & nonzero_tot
            per_output = np.ones(T.shape[1], dtype=float)
            per_output[valid] = 1.0 - ss_res[valid] / ss_tot[valid]
            per_output[nonzero_res & ~nonzero_tot] = 0.0
    if isinstance(multioutput, str):
        return per_output if multioutput == "raw_values" else float(np.mean(per_output))
    return float(np.average(per_output, weights=np.asarray(multioutput, dtype=float)))


def outcome(mode, func, *args, **kwargs):
    """(result or FloatingPointError, warnings issued, error callback calls) of one call
    under np.errstate(over=mode)."""
    calls = []
    extra = {"call": lambda *a: calls.append(a)} if mode == "call" else {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with np.errstate(over=mode, **extra):
            try:
                result = func(*args, **kwargs)
            except FloatingPointError as e:
                result = e
    return result, [(w.category, str(w.message)) for w in caught], calls


def assert_overflows_as_numpy(mode, got, expected):
    (value, caught, calls), (ref, ref_caught, ref_calls) = got, expected
    overflow = [(c, m) for c, m in ref_caught if m.startswith("overflow encountered")]
    if mode == "raise":
        assert isinstance(ref, FloatingPointError) and str(ref).startswith("overflow encountered")
        assert isinstance(value, FloatingPointError) and str(value) == str(ref)
    else:
        assert not isinstance(value, Exception), value
        assert type(value) is type(ref)
        np.testing.assert_allclose(np.asarray(value), np.asarray(ref), rtol=1e-9)
        assert not np.all(np.isfinite(ref)), "the case must overflow"
    assert caught == ref_caught
    assert calls == ref_calls
    if mode == "warn":
        assert overflow and all(c is RuntimeWarning for c, _ in overflow)
    if mode == "call":
        assert any(text == "overflow" for text, _ in calls)
    if mode in ("ignore", "raise", "call"):
        assert not [m for _, m in caught if m.startswith("overflow")]


# Sizes and the row of the huge prediction: inside a three-row input, at the last row of
# a block of the native pass and at the first row of the next, and at the very end.
SIZES = [(3, 1), (3, 2), (40_000, 16_383), (40_000, 16_384), (40_000, 39_999),
         (100_003, 98_304), (100_003, 100_002)]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("n, at", SIZES)
@pytest.mark.parametrize("multioutput", MULTIOUTPUT, ids=["raw", "uniform", "weights"])
@pytest.mark.parametrize("func, family, kind", METRICS, ids=[m[0].__name__ for m in METRICS])
def test_one_huge_prediction(func, family, kind, multioutput, n, at, mode):
    """A prediction whose squared error overflows: linear values as they are; in log
    space, where no error can overflow on its own, that row weighs 1e306."""
    rng = np.random.RandomState(n + at)
    y_true = rng.lognormal(size=(n, 2))
    y_pred = y_true * rng.lognormal(0.0, 0.3, size=(n, 2))
    y_pred[at, 0] = 1e200 if family == "linear" else 1e300
    weightings = [None, rng.rand(n) + 0.5]
    if family != "linear":
        weightings = [w for w in weightings if w is not None]
        weightings[0][at] = 1e306
    for sample_weight in weightings:
        kwargs = dict(sample_weight=sample_weight, multioutput=multioutput)
        assert_overflows_as_numpy(mode, outcome(mode, func, y_true, y_pred, **kwargs),
                                  outcome(mode, numpy_steps, kind, family, y_true, y_pred, **kwargs))


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("n", [3, 40_000, 100_003])
@pytest.mark.parametrize("multioutput", MULTIOUTPUT, ids=["raw", "uniform", "weights"])
@pytest.mark.parametrize("func, family, kind", [m for m in METRICS if m[1] != "log10" and m[2] != "mse"],
                         ids=lambda v: getattr(v, "__name__", None))
def test_residual_over_a_tiny_total(func, family, kind, multioutput, n, mode):
    """Finite sums of squares whose quotient overflows: targets that barely vary
    against far-off predictions."""
    rng = np.random.RandomState(n)
    y_true = rng.lognormal(size=(n, 2))
    y_pred = y_true * rng.lognormal(0.0, 0.3, size=(n, 2))
    if family == "linear":
        y_true[:, 0] = 1e-145 * (1.0 + rng.rand(n))
        y_pred[:, 0] = 1e10
    else:
        y_true[:, 0] = 1e-152 * (1.0 + rng.rand(n))
        y_pred[:, 0] = 1e300
    for sample_weight in [None, rng.rand(n) + 0.5]:
        kwargs = dict(sample_weight=sample_weight, multioutput=multioutput)
        assert_overflows_as_numpy(mode, outcome(mode, func, y_true, y_pred, **kwargs),
                                  outcome(mode, numpy_steps, kind, family, y_true, y_pred, **kwargs))


def test_reported_case():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = M.fraction_of_variance_unexplained([1.0, 2, 3], [1.0, 2.5, 1e200])
    assert result == np.inf
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, "overflow encountered in square")]
