"""Fraction of variance unexplained: worked examples, the complement of log-space R²,
constant targets, fewer than two rows, zero weights."""
import inspect
import math

import numpy as np
import pytest
from sklearn.exceptions import UndefinedMetricWarning
from sklearn.metrics import r2_score

import brel.metrics as M
from brel.metrics import _fvu, _log_metrics


@pytest.mark.parametrize("pred, sw, expected", [
    ([1, 2, 3], None, 0.0),
    ([2, 2, 2], None, 1.0),
    ([1, 2, 4], None, 0.5),
    ([1, 2, 4], [1, 1, 2], 2 / 2.75),
    ([3, 2, 1], None, 4.0),
])
def test_linear_values(pred, sw, expected):
    got = M.fraction_of_variance_unexplained([1, 2, 3], pred, sample_weight=sw)
    assert type(got) is float and got == pytest.approx(expected, rel=1e-15)


def test_constant_outputs_and_reductions():
    t = np.array([[5.0, 1.0], [5.0, 2.0], [5.0, 3.0]])
    p = np.array([[5.0, 1.0], [5.0, 2.0], [5.0, 4.0]])
    f = M.fraction_of_variance_unexplained
    np.testing.assert_array_equal(f(t, p, multioutput="raw_values"), [0.0, 0.5])
    assert f(t, p) == 0.25
    assert f(t, p, multioutput=[3, 1]) == pytest.approx(0.125)
    p[0, 0] = 6.0
    np.testing.assert_array_equal(f(t, p, multioutput="raw_values"), [1.0, 0.5])


SCIKIT_LEARN = "scikit-learn's value"
TRANSFORMS = {
    M.fraction_of_variance_unexplained: (None, True),
    M.log_fraction_of_variance_unexplained: (np.log1p, True),
    M.log10_fraction_of_variance_unexplained: (np.log10, True),
    M.log_r2_score: (np.log1p, False),
    M.log10_r2_score: (np.log10, False),
}


# Each constant column's mean does not round back to its value, so a total computed from
# the deviations comes out near 1e-31 rather than 0.  Only rows that are kept and carry a
# positive weight count.
@pytest.mark.parametrize("func, y_true, y_pred, kwargs, expected", [
    (M.fraction_of_variance_unexplained, [0.1] * 3, [0.11] * 3, {}, [1.0]),
    (M.log_r2_score, [5, 5, 5], [4, 5, 6], {}, [0.0]),
    (M.log10_fraction_of_variance_unexplained, [0.7] * 7, [0.77] * 7, {}, [1.0]),
    (M.fraction_of_variance_unexplained, [0.1] * 20000, [0.11] * 20000, {}, [1.0]),
    (M.log10_r2_score, [0.7] * 7 + [3.0], [0.77] * 8, dict(sample_weight=[1, 2, 3, 4, 5, 6, 7, 0]), [0.0]),
    (M.fraction_of_variance_unexplained, [0.1, 0.2, 0.3], [0.2, 0.25, 0.2], dict(sample_weight=[0, 3, 0]), [1.0]),
    (M.log_fraction_of_variance_unexplained, [5, np.nan, 5, 5], [4, 5, 5, 6], dict(nan_policy="drop"), [1.0]),
    (M.log_r2_score, [[5, 5, 1], [5, 5, 2], [5, 5, 3]], [[4, 5, 1], [5, 5, 2], [6, 5, 4]], {},
     [0.0, 1.0, SCIKIT_LEARN]),
    (M.fraction_of_variance_unexplained, [[0.1, 1], [0.1, 2], [0.1, 3], [0.1, 5]],
     [[0.11, 1], [0.1, 2], [0.1, 4], [0.1, 4]], dict(sample_weight=[0.5, 1, 2, 3]), [1.0, SCIKIT_LEARN]),
])
# The native pass leaves a caller who wants underflow reported to the NumPy steps.
@pytest.mark.parametrize("under", ["ignore", "warn"], ids=["native pass", "NumPy steps"])
def test_constant_target_has_zero_total(func, y_true, y_pred, kwargs, expected, under):
    transform, is_fvu = TRANSFORMS[func]
    t, p = (np.array(y, dtype=float).reshape(len(y), -1) for y in (y_true, y_pred))
    if transform is not None:
        t, p = transform(t), transform(p)

    def reference(j, value):
        if value is not SCIKIT_LEARN:
            return value
        r2 = r2_score(t[:, j], p[:, j], sample_weight=kwargs.get("sample_weight"))
        return 1.0 - r2 if is_fvu else r2

    with np.errstate(under=under):
        got = func(y_true, y_pred, multioutput="raw_values", **kwargs)
    np.testing.assert_allclose(got, [reference(j, v) for j, v in enumerate(expected)], rtol=1e-12, atol=0)


@pytest.mark.parametrize("fvu, r2", [(M.log_fraction_of_variance_unexplained, M.log_r2_score),
                                     (M.log10_fraction_of_variance_unexplained, M.log10_r2_score)])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("multioutput", ["raw_values", "uniform_average", [0.3, 0.7]])
def test_log_variants_complement_r2(fvu, r2, weighted, multioutput):
    rng = np.random.RandomState(1)
    t = rng.lognormal(size=(300, 2))
    p = t * rng.lognormal(0, 0.5, size=(300, 2))
    sw = rng.rand(300) if weighted else None
    got = fvu(t, p, sample_weight=sw, multioutput=multioutput)
    np.testing.assert_allclose(got, 1.0 - np.asarray(r2(t, p, sample_weight=sw, multioutput=multioutput)),
                               rtol=1e-12)


def test_linear_agrees_with_scikit_learn():
    rng = np.random.RandomState(2)
    t, p, w = rng.randn(1000, 3), rng.randn(1000, 3), rng.rand(1000)
    got = M.fraction_of_variance_unexplained(t, p, sample_weight=w, multioutput="raw_values")
    np.testing.assert_allclose(got, 1 - r2_score(t, p, sample_weight=w, multioutput="raw_values"), rtol=1e-12)


@pytest.mark.parametrize("func, kwargs", [
    (M.fraction_of_variance_unexplained, dict(y_true=[1.0], y_pred=[2.0], multioutput="raw_values")),
    (M.log_fraction_of_variance_unexplained,
     dict(y_true=[1.0, np.nan, 3.0], y_pred=[1.0, 2.0, np.nan], nan_policy="drop")),
    (M.log10_fraction_of_variance_unexplained, dict(y_true=[[1.0, 2.0]], y_pred=[[1.0, 2.0]])),
])
def test_fewer_than_two_rows(func, kwargs):
    with pytest.warns(UndefinedMetricWarning, match=r"R\^2 score is not well-defined with less than two samples."):
        got = func(**kwargs)
    assert type(got) is float and math.isnan(got)


def test_drop_keeps_other_rows():
    got = M.log_fraction_of_variance_unexplained([1.0, np.nan, 3.0, 7.0], [1.0, 2.0, 4.0, 7.0], nan_policy="drop")
    assert got == pytest.approx(M.log_fraction_of_variance_unexplained([1.0, 3.0, 7.0], [1.0, 4.0, 7.0]))


@pytest.mark.parametrize("func", [M.fraction_of_variance_unexplained, M.log_fraction_of_variance_unexplained])
def test_zero_weights_give_nan(func):
    with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
        got = func([1.0, 2.0, 3.0], [1.0, 2.0, 4.0], sample_weight=[0.0, 0.0, 0.0])
    assert math.isnan(got)


def test_errors():
    with pytest.raises(ValueError, match="NaN"):
        M.fraction_of_variance_unexplained([1.0, np.nan], [1.0, 2.0])
    with pytest.raises(ValueError, match=r"^nan_policy must be one of \{'raise','drop'\}$"):
        M.log10_fraction_of_variance_unexplained([1.0, 2.0], [1.0, 2.0], nan_policy="omit")
    with pytest.raises(ValueError, match="strictly positive"):
        M.log10_fraction_of_variance_unexplained([1.0, 0.0], [1.0, 2.0])
    with pytest.raises(ValueError, match="^multioutput weights must be 1D"):
        M.fraction_of_variance_unexplained([1.0, 2.0], [1.0, 2.0], multioutput=[1, 2])


def test_module_surface():
    assert [p for p in inspect.signature(M.fraction_of_variance_unexplained).parameters] == [
        "y_true", "y_pred", "sample_weight", "multioutput"]
    assert M.log_fraction_of_variance_unexplained.__annotations__ == {
        "sample_weight": "Optional[Iterable[float]]", "multioutput": "MultioutputType", "nan_policy": "str"}
    assert _fvu._prepare_logs is _log_metrics._prepare_logs
    assert _fvu.MultioutputType is _log_metrics.MultioutputType
    assert not hasattr(_fvu, "__all__") and not hasattr(_fvu, "warnings")
