"""Histogram weights, histogram_augment and the histogram meta-estimators."""
import inspect
import pickle
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import sklearn
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

import brel.augmentation._histogram_augmentation as ha
from brel.augmentation import (
    HistogramAugmentedClassifier,
    HistogramAugmentedRegressor,
    histogram_augment,
)

MODE_MESSAGE = "sample_weight_mode must be one of {'passthrough','consume','generate'}"


def esc(text):
    return "^" + text.replace("(", r"\(").replace(")", r"\)").replace("{", r"\{").replace("}", r"\}").replace(
        "[", r"\[").replace("]", r"\]").replace(".", r"\.") + "$"


# ---------------------------------------------------------------- reference model


def ref_column(values, bins, smoothing):
    values = np.asarray(values)
    hist, edges = np.histogram(values, bins=bins)
    if len(hist) == 0:
        return np.ones(values.shape[0], dtype=float)
    idx = np.clip(np.searchsorted(edges, values, side="right") - 1, 0, len(hist) - 1)
    return (1.0 / (hist.astype(float) + float(smoothing)))[idx]


def ref_aggregate(vectors, agg):
    if not vectors:
        return None
    W = np.vstack(vectors)
    return {"mean": lambda: np.mean(W, axis=0), "max": lambda: np.max(W, axis=0),
            "geometric": lambda: np.exp(np.mean(np.log(np.maximum(W, 1e-12)), axis=0))}[agg]()


def ref_augment(X, y, n_bins="auto", seed=0, factor=10.0, shuffle=True, smoothing=1.0, target="y",
                x_bins=None, y_bins=None, agg="geometric", sample_weight=None, mode="passthrough"):
    """The documented steps, call for call on RandomState(seed)."""
    X = np.asarray(X)
    y = np.asarray(y)
    y = y.reshape(1) if y.ndim == 0 else y
    n = X.shape[0]
    n_target = max(1, int(round(n * float(factor))))
    rng = np.random.RandomState(seed)
    if n_target == n:
        if shuffle:
            idx = np.arange(n)
            rng.shuffle(idx)
            return X[idx], y[idx], None if sample_weight is None else np.asarray(sample_weight)[idx]
        return X.copy(), y.copy(), None if sample_weight is None else np.asarray(sample_weight)
    t = target.lower()
    vectors = []
    if t in ("x", "xy"):
        vectors += [ref_column(X[:, j], n_bins if x_bins is None else x_bins, smoothing) for j in range(X.shape[1])]
    if t in ("y", "xy"):
        yb = n_bins if y_bins is None else y_bins
        vectors += [ref_column(y, yb, smoothing)] if y.ndim == 1 else [
            ref_column(y[:, k], yb, smoothing) for k in range(y.shape[1])]
    agg_w = ref_aggregate(vectors, agg)
    total = None if agg_w is None else float(np.sum(agg_w))
    if agg_w is None or not np.isfinite(total) or total <= 1e-12:
        p = np.ones(n, dtype=float) / float(n)
    else:
        p = agg_w / total
    if mode.lower() == "generate":
        w = np.ones(n) + (n_target - n) * p if n_target > n else float(n_target) * p
        if sample_weight is not None:
            w = w * np.asarray(sample_weight)
        tw = float(np.sum(w))
        w = np.ones(n) * (float(n_target) / float(n)) if (not np.isfinite(tw) or tw <= 1e-12) else (
            float(n_target) / tw) * w
        return X.copy(), y.copy(), w
    if n_target < n:
        idx = rng.choice(np.arange(n), size=n_target, replace=False, p=p)
        Xs, ys = X[idx], y[idx]
        if shuffle:
            order = rng.permutation(n_target)
            Xs, ys = Xs[order], ys[order]
        sw = None if sample_weight is None else np.asarray(sample_weight)[idx]
        if shuffle and sw is not None:
            sw = sw[order]
        return Xs, ys, sw
    extra = rng.choice(np.arange(n), size=n_target - n, replace=True, p=p)
    Xc = np.vstack([X, X[extra]])
    yc = np.concatenate([y, y[extra]]) if y.ndim == 1 else np.vstack([y, y[extra]])
    sw = None if sample_weight is None else np.asarray(sample_weight)[np.concatenate([np.arange(n), extra])]
    if shuffle:
        order = np.arange(len(yc))
        rng.shuffle(order)
        Xc, yc = Xc[order], yc[order]
        sw = None if sw is None else sw[order]
    return Xc, yc, sw


def assert_same(got, want):
    assert isinstance(got, tuple) and len(got) == 3
    for g, w in zip(got, want):
        if w is None:
            assert g is None
        else:
            assert g.dtype == w.dtype and g.shape == w.shape
            np.testing.assert_array_equal(g, w)


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(40, 3))
    y = rng.lognormal(size=40)
    return X, y, rng.rand(40) + 0.1


# ---------------------------------------------------------------- histogram weights


def test_validate_params():
    assert ha._validate_histogram_params(10, 2.0, 0.0) == (10, 2.0, 0.0)
    with pytest.raises(ValueError, match=esc("factor must be > 0.0, got 0")):
        ha._validate_histogram_params(10, 0, -1.0)
    with pytest.raises(ValueError, match=esc("factor must be > 0.0, got -1.5")):
        ha._validate_histogram_params(10, -1.5, 1.0)
    with pytest.raises(ValueError, match=esc("smoothing_coeff must be >= 0.0, got -0.5")):
        ha._validate_histogram_params(10, 2.0, -0.5)
    with pytest.raises(ValueError, match=esc("factor must be > 0.0, got -0.5")):
        ha._validate_histogram_params(10, np.float64(-0.5), 1.0)
    with pytest.raises(TypeError):
        ha._validate_histogram_params(10, "2", 1.0)
    nan = float("nan")
    assert ha._validate_histogram_params(1, nan, nan)[1] is nan


@pytest.mark.parametrize("values, bins, smoothing, expected", [
    ([0, 0, 0, 1], 2, 1.0, [0.25, 0.25, 0.25, 0.5]),
    ([0, 0, 0, 1], 2, 0.0, [1 / 3, 1 / 3, 1 / 3, 1.0]),
    ([-5, 0.5, 7], [0.0, 1.0], 1.0, [0.5, 0.5, 0.5]),
    ([-5, 0.5, 7], [0.5], 1.0, [1.0, 1.0, 1.0]),
])
def test_column_weight_examples(values, bins, smoothing, expected):
    np.testing.assert_allclose(ha._compute_histogram_weights_for_column(values, bins, smoothing), expected)


def _edge_values():
    edges = np.histogram(np.linspace(-3, 3, 50), bins=7)[1]
    rng = np.random.RandomState(2)
    return np.concatenate([edges, np.nextafter(edges, np.inf), np.nextafter(edges, -np.inf),
                           rng.normal(size=200), [-np.inf, np.inf, 1e300, -1e300]])


COLUMN_CASES = {
    "auto bins on normal data": (np.random.RandomState(1).normal(size=500), "auto"),
    "bin edges and their neighbours": (_edge_values()[np.isfinite(_edge_values())], 7),
    "explicit uneven bins with outliers": (_edge_values(), [-2.0, -1.9, 0.0, 0.001, 5.0, 100.0]),
    "explicit bins with NaN values": (np.array([0.5, np.nan, 1.5, -1.0, np.nan]), [0.0, 1.0, 2.0]),
    "repeated edges": (np.array([0.0, 1.0, 1.0, 2.0, 3.0]), [0.0, 1.0, 1.0, 3.0]),
    "single value": (np.full(9, 4.2), "auto"),
    "integers": (np.random.RandomState(3).randint(0, 20, size=300), "auto"),
    "float32": (np.random.RandomState(4).rand(100).astype(np.float32), 10),
    "strided view": (np.random.RandomState(5).rand(100, 3)[:, 1], "fd"),
    "integer bins on floats": (np.random.RandomState(6).exponential(size=1000), 100),
}


@pytest.mark.parametrize("values, bins", list(COLUMN_CASES.values()), ids=list(COLUMN_CASES))
@pytest.mark.parametrize("smoothing", [0.0, 1.0, 2.5])
def test_column_weights_equal_the_numpy_expressions(values, bins, smoothing):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = ha._compute_histogram_weights_for_column(values, bins, smoothing)
        want = ref_column(values, bins, smoothing)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("values, bins, expected", [
    ([0.0, 0.0, 3.0], 3, [0.5, 0.5, 1.0]),  # the middle bin is empty
    ([-5.0, 1.5], [0.0, 1.0, 2.0], [np.inf, 1.0]),  # -5 is clipped into the empty first bin
])
def test_zero_smoothing_with_empty_bins_does_not_warn(values, bins, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = ha._compute_histogram_weights_for_column(values, bins, 0.0)
    np.testing.assert_array_equal(got, expected)


def test_column_weight_errors():
    with pytest.raises(ValueError):
        ha._compute_histogram_weights_for_column([1.0, np.inf], "auto", 1.0)
    with pytest.raises(ValueError):
        ha._compute_histogram_weights_for_column([1.0, 2.0], [2.0, 1.0], 1.0)
    with pytest.raises(TypeError):
        ha._compute_histogram_weights_for_column(["a", "b"], "auto", 1.0)


def test_memory_error_falls_back_to_100_bins(monkeypatch):
    calls = []

    def histogram(values, bins):
        calls.append(bins)
        if bins != 100:
            raise MemoryError
        return np.histogram(values, bins=bins)

    monkeypatch.setattr(ha, "np", types.SimpleNamespace(**{**vars(np), "histogram": histogram}))
    values = np.random.RandomState(0).rand(500)
    with pytest.warns(RuntimeWarning, match=esc("bin calculation failed due to MemoryError. Falling back to 100 bins.")):
        got = ha._compute_histogram_weights_for_column(values, "auto", 1.0)
    assert calls == ["auto", 100]
    np.testing.assert_array_equal(got, ref_column(values, 100, 1.0))


def test_aggregate():
    a, b = np.array([1.0, 4.0]), np.array([4.0, 1.0])
    np.testing.assert_array_equal(ha._aggregate_weights([a, b], "mean"), [2.5, 2.5])
    np.testing.assert_array_equal(ha._aggregate_weights([a, b], "max"), [4, 4])
    np.testing.assert_allclose(ha._aggregate_weights([a, b], "geometric"), [2, 2])
    assert (ha._aggregate_weights([np.array([0.0, -1.0])], "geometric") > 0).all()
    assert ha._aggregate_weights([], "sum") is None
    for agg in ("sum", "Mean"):
        with pytest.raises(ValueError, match=esc(f"Unsupported agg='{agg}'. Expected one of ['geometric','mean','max']")):
            ha._aggregate_weights([a], agg)
    with pytest.raises(ValueError):
        ha._aggregate_weights([a, np.ones(3)], "mean")


def test_ensure_1d_target():
    assert ha._ensure_1d_target(3.0).shape == (1,)
    assert ha._ensure_1d_target(np.ones((4, 1))).shape == (4,)
    with pytest.raises(ValueError, match=esc("Target y must be 1D or 2D with single column, got shape (5, 3)")):
        ha._ensure_1d_target(np.ones((5, 3)))
    with pytest.raises(ValueError, match=esc("Target y must be 1D or 2D, got 3D")):
        ha._ensure_1d_target(np.ones((2, 2, 2)))


# ---------------------------------------------------------------- histogram_augment


@pytest.mark.parametrize("factor", [0.5, 1.0, 1.04, 2.5])
@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("target, agg", [("y", "geometric"), ("X", "mean"), ("Xy", "max"), ("xy", "geometric")])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("mode", ["passthrough", "generate"])
def test_matches_the_documented_steps(data, factor, shuffle, target, agg, weighted, mode):
    X, y, w = data
    sw = w if weighted else None
    got = histogram_augment(X, y, 8, 3, factor, shuffle, 0.5, target, None, "auto", agg,
                            sample_weight=sw, sample_weight_mode=mode)
    want = ref_augment(X, y, 8, 3, factor, shuffle, 0.5, target, None, "auto", agg, sw, mode)
    assert_same(got, want)


@pytest.mark.parametrize("y_shape", [(40, 1), (40, 3), (40, 0)])
def test_two_dimensional_targets(data, y_shape):
    X, _, _ = data
    y = np.random.RandomState(1).rand(*y_shape)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        got = histogram_augment(X, y, random_state=0, factor=1.5, target="y")
    assert_same(got, ref_augment(X, y, seed=0, factor=1.5))
    assert got[1].ndim == 2


def test_no_weight_vectors_warns_and_draws_uniformly(data):
    X, _, _ = data
    with pytest.warns(UserWarning, match=esc("No weights computed; defaulting to uniform sampling.")):
        got = histogram_augment(X, np.zeros((40, 0)), random_state=0, factor=2.0)
    assert got[0].shape == (80, 3)


def test_invalid_weight_sum_warns(data):
    X, y, _ = data
    with pytest.warns(UserWarning, match=esc("Sum of sampling weights is invalid or near zero. "
                                             "Defaulting to uniform sampling.")):
        got = histogram_augment(X, y, random_state=0, factor=2.0, smoothing_coeff=1e20, agg="mean")
    assert_same(got, ref_augment(X, y, seed=0, factor=2.0, smoothing=1e20, agg="mean"))


@pytest.mark.parametrize("n, factor, n_target", [(5, 0.5, 2), (3, 0.5, 2), (10, 0.01, 1), (4, 0.6, 2)])
def test_target_size_rounds_half_to_even(n, factor, n_target):
    X = np.arange(n * 2.0).reshape(n, 2)
    assert len(histogram_augment(X, np.arange(n), factor=factor)[1]) == n_target


def test_equal_size_skips_the_histograms(data):
    X, y, w = data
    X1, y1, w1 = histogram_augment(X, y, factor=1.0, shuffle=False, target="nonsense", agg="nonsense",
                                   sample_weight=w, sample_weight_mode="generate")
    assert w1 is w and X1 is not X
    np.testing.assert_array_equal(X1, X)
    X1, y1, w1 = histogram_augment(X, y, factor=1.0, shuffle=False, sample_weight=2.0)
    assert w1.shape == ()


def test_generate_weights(data):
    X = np.arange(8.0).reshape(4, 2)
    y = np.arange(4.0)  # two bins of two rows: uniform probabilities
    _, _, w = histogram_augment(X, y, n_bins=2, factor=2.0, sample_weight_mode="Generate")
    np.testing.assert_allclose(w, 2.0)
    _, _, w = histogram_augment(X, y, n_bins=2, factor=0.5, sample_weight_mode="generate")
    np.testing.assert_allclose(w, 0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # valid weights are used without a word
        _, _, w = histogram_augment(X, y, n_bins=2, factor=2.0, sample_weight=[1.0, 3.0, 1.0, 3.0],
                                    sample_weight_mode="generate")
    np.testing.assert_allclose(w, [1.0, 3.0, 1.0, 3.0])
    rng = np.random.RandomState(0)
    state = rng.get_state()[1].copy()
    Xg, yg, w = histogram_augment(X, y, factor=3.0, random_state=rng, sample_weight_mode="generate")
    assert np.array_equal(rng.get_state()[1], state)
    assert Xg is not X and np.isclose(w.sum(), 12.0)


@pytest.mark.parametrize("sw", [np.zeros(4), [1.0, np.nan, 1.0, 1.0], [1.0, np.inf, 1.0, 1.0]],
                         ids=["zero sum", "NaN sum", "infinite sum"])
@pytest.mark.parametrize("factor", [3.0, 0.5])
def test_generate_drops_weights_whose_sum_is_invalid_with_a_warning(sw, factor):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.warns(UserWarning) as record:
        _, _, w = histogram_augment(X, np.arange(4.0), factor=factor, sample_weight=sw,
                                    sample_weight_mode="generate")
    assert [str(r.message) for r in record] == [
        "Sum of the balancing weights times sample_weight is invalid or near zero. "
        "The given sample_weight was dropped; defaulting to uniform weights."]
    np.testing.assert_array_equal(w, np.full(4, factor))


@pytest.mark.parametrize("mode", ["passthrough", "generate"])
def test_zero_smoothing_draws_without_warnings(data, mode):
    X, y, w = data
    assert (np.histogram(y, bins=20)[0] == 0).any()  # some bins of the target are empty
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = histogram_augment(X, y, n_bins=20, random_state=0, factor=2.0, smoothing_coeff=0.0, target="xy",
                                sample_weight=w, sample_weight_mode=mode)
    with np.errstate(divide="ignore"):
        want = ref_augment(X, y, 20, 0, 2.0, True, 0.0, "xy", sample_weight=w, mode=mode)
    assert_same(got, want)


@pytest.mark.parametrize("sw, match", [
    (np.ones((4, 1)), esc("sample_weight should have shape (4,), got (4, 1)")),
    (2.0, esc("sample_weight should have shape (4,), got ()")),
    (np.ones(3), esc("sample_weight should have shape (4,), got (3,)")),
    (np.array([1.0, -1.0, 1.0, 1.0]), esc("sample_weight must be non-negative")),
])
def test_generate_weight_checks(sw, match):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(ValueError, match=match):
        histogram_augment(X, np.arange(4.0), factor=2.0, sample_weight=sw, sample_weight_mode="generate")


def test_passthrough_weight_values_travel_unchecked():
    X = np.arange(8.0).reshape(4, 2)
    y = np.arange(4.0)
    sw = np.array([-1.0, 0.0, 2.0, 3.0])
    got = histogram_augment(X, y, factor=2.0, random_state=1, sample_weight=sw)
    plain = histogram_augment(X, y, factor=2.0, random_state=1)
    np.testing.assert_array_equal(got[0], plain[0])
    assert set(got[2]) <= set(sw)


def test_growth_without_shuffle_keeps_input_rows_first(data):
    X, y, _ = data
    Xa, ya, _ = histogram_augment(X, y, factor=3.0, shuffle=False, random_state=0)
    np.testing.assert_array_equal(Xa[:40], X)
    assert Xa.flags["C_CONTIGUOUS"] and len(ya) == 120


@pytest.mark.parametrize("X, y, X_shape, X_dtype", [
    (np.zeros((0, 4)), [], (0, 1), np.float64),
    (np.zeros((0, 4)), [1, 2], (0, 4), np.float64),
    (np.ones((6, 3), dtype=np.int32), [], (0, 3), np.int32),
    ([], [], (0, 1), np.float64),
    ([], [1.0], (0, 1), np.float64),
    ([[1, 2], [3, 4]], [], (0, 2), np.int64),
])
def test_empty_input(X, y, X_shape, X_dtype):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Xp, yp, wp = histogram_augment(X, y)
    assert [str(w.message) for w in caught] == ["Input data is empty. Returning empty arrays."]
    assert caught[0].category is UserWarning
    assert Xp.shape == X_shape and Xp.dtype == X_dtype
    assert yp.shape == (0,) and wp.shape == (0,) and wp.dtype == np.float64


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"sample_weight_mode": "consume"}, ValueError, esc("histogram_augment does not support sample_weight_mode='consume'")),
    ({"sample_weight_mode": "CONSUME"}, ValueError, esc("histogram_augment does not support sample_weight_mode='consume'")),
    ({"sample_weight_mode": "other"}, ValueError, esc(MODE_MESSAGE)),
    ({"target": "z"}, ValueError, esc("target must be one of {'x','y','xy'}")),
    ({"agg": "Mean"}, ValueError, "Unsupported agg='Mean'"),
    ({"factor": 0}, InvalidParameterError, "histogram_augment"),
    ({"n_bins": 0}, InvalidParameterError, "n_bins"),
    ({"smoothing_coeff": -1}, InvalidParameterError, "smoothing_coeff"),
    ({"target": 1}, InvalidParameterError, "target"),
    ({"random_state": "x"}, InvalidParameterError, "random_state"),
    ({"factor": 1e300}, (ValueError, MemoryError, OverflowError), None),
    ({"n_bins": "nonsense"}, ValueError, "nonsense"),
])
def test_failures(data, kwargs, exc, match):
    X, y, _ = data
    with pytest.raises(exc, match=match):
        histogram_augment(X, y, **{"factor": 2.0, **kwargs})


@pytest.mark.parametrize("X, y, exc, match", [
    (np.ones((4, 2)), np.ones((4, 2, 2)), ValueError, esc("Target y must be 1D or 2D, got 3D")),
    (np.ones((4, 2)), np.ones(5), ValueError,
     esc("X and y have inconsistent numbers of samples: X has 4 samples, y has 5 samples")),
    (np.ones((4, 2)), np.array(1.0), TypeError, "len"),
    (np.ones((4, 2, 2)), np.ones(4), ValueError, "dim"),
    (np.array([["a", "b"]] * 4), np.ones(4), ValueError, None),
    (np.array([[1.0, np.nan]] * 4), np.ones(4), ValueError, "NaN"),
    (sp.csr_matrix(np.ones((4, 2))), np.ones(4), TypeError, None),
    (np.ones(4), np.ones(4), ValueError, "2D"),
    (np.ones((4, 2)), np.array(["a", 1, "a", 1], dtype=object), TypeError, "not supported between"),
])
def test_bad_inputs(X, y, exc, match):
    with pytest.raises(exc, match=match):
        histogram_augment(X, y, factor=2.0)


def test_without_parameter_validation(data):
    X, y, _ = data
    with sklearn.config_context(skip_parameter_validation=True):
        with pytest.raises(ValueError, match=esc("factor must be > 0.0, got -1")):
            histogram_augment(X, y, factor=-1)
        with pytest.raises(ValueError, match="NaN"):
            histogram_augment(X, y, factor=float("nan"))
        with pytest.raises(OverflowError, match="infinity"):
            histogram_augment(X, y, factor=float("inf"))
        # shuffle is tested for truth only on the paths that draw or keep rows
        odd = np.array([True, False])
        _, _, w = histogram_augment(X, y, factor=2.0, shuffle=odd, sample_weight_mode="generate")
        assert w.shape == (40,)
        for factor in (0.5, 1.0, 2.0):
            with pytest.raises(ValueError, match="ambiguous"):
                histogram_augment(X, y, factor=factor, shuffle=odd)


def test_scalar_target():
    Xa, ya, _ = histogram_augment(np.ones((1, 2)), np.float64(3.0).reshape(()) + np.zeros(1), factor=3.0)
    assert ya.shape == (3,)


def test_huge_values_are_binned(data):
    X = np.array([[1e308, -1e308], [-1e308, 1e308], [0.0, 1.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            got = histogram_augment(X, [1e308, -1e308, 0.0], factor=2.0, target="xy", random_state=0)
        except ValueError:
            return  # NumPy refuses the range: an exception, not a crash
    assert got[0].shape == (6, 2)


# Labels in sorted order, and what the histogram must see in their place: the integer
# codes 0..k-1 for labels that are not numbers, the same numbers for numeric objects.
LABELS = [
    pytest.param(np.array(["apple", "kiwi", "pear"]), np.arange(3), id="str"),
    pytest.param(np.array([b"apple", b"kiwi", b"pear"]), np.arange(3), id="bytes"),
    pytest.param(np.array(["apple", "kiwi", "pear"], dtype=object), np.arange(3), id="object str"),
    pytest.param(np.array([0.5, 2.0, 9.0], dtype=object), np.array([0.5, 2.0, 9.0]), id="object numbers"),
]


@pytest.mark.parametrize("labels, seen", LABELS)
@pytest.mark.parametrize("columns", [None, 2])
@pytest.mark.parametrize("kwargs", [
    dict(factor=3.0), dict(factor=0.5), dict(factor=2.0, shuffle=False), dict(factor=2.0, target="xy", y_bins=2),
    dict(factor=2.0, sample_weight_mode="generate")])
def test_labels_are_weighted_and_drawn_as_their_sorted_codes(labels, seen, columns, kwargs):
    rng = np.random.RandomState(0)
    X = rng.rand(40, 2)
    codes = rng.choice(3, size=40 if columns is None else (40, columns), p=[0.6, 0.3, 0.1])
    X_lab, y_lab, w_lab = histogram_augment(X, labels[codes], random_state=1, **kwargs)
    X_num, y_num, w_num = histogram_augment(X, seen[codes], random_state=1, **kwargs)
    np.testing.assert_array_equal(X_lab, X_num)
    np.testing.assert_array_equal(w_lab, w_num)
    assert y_lab.dtype == labels.dtype
    np.testing.assert_array_equal(y_lab, labels[np.searchsorted(seen, y_num)])


def test_module_names_are_looked_up_at_call_time(monkeypatch, data):
    X, y, _ = data
    seen = []
    original = ha._compute_histogram_weights_for_column

    def spy(values, bins, smoothing):
        seen.append(bins)
        return original(values, bins, smoothing)

    monkeypatch.setattr(ha, "_compute_histogram_weights_for_column", spy)
    histogram_augment(X, y, factor=2.0, target="xy", x_bins=5)
    assert seen == [5, 5, 5, "auto"]


def test_signature():
    params = inspect.signature(histogram_augment).parameters
    assert list(params) == ["X", "y", "n_bins", "random_state", "factor", "shuffle", "smoothing_coeff", "target",
                            "x_bins", "y_bins", "agg", "sample_weight", "sample_weight_mode"]
    assert params["sample_weight"].kind.name == "KEYWORD_ONLY"
    assert all(p.annotation is inspect.Parameter.empty for p in params.values())


# ---------------------------------------------------------------- meta-estimators

FIT_LOG = []


class Spy(RegressorMixin, BaseEstimator):
    def __init__(self, weighted=True, fail=None):
        self.weighted = weighted
        self.fail = fail

    def fit(self, X, y, sample_weight=None):
        FIT_LOG.append({"X": X, "y": y, "sample_weight": sample_weight})
        if self.fail is not None:
            raise self.fail("inner")
        if sample_weight is not None and not self.weighted:
            raise TypeError("no weights")
        return None

    def predict(self, X):
        return np.full(len(X), 7.0)


class SpyClassifier(ClassifierMixin, Spy):
    pass


@pytest.fixture(autouse=True)
def clear_log():
    FIT_LOG.clear()


WRAPPERS = [HistogramAugmentedRegressor, HistogramAugmentedClassifier]
DEFAULTS = {"n_bins": "auto", "random_state": None, "factor": 10.0, "shuffle": True, "smoothing_coeff": 1.0,
            "target": "y", "x_bins": None, "y_bins": None, "agg": "geometric", "sample_weight_mode": "passthrough",
            "store_augmented": False}


@pytest.mark.parametrize("cls", WRAPPERS)
def test_constructor_and_defaults(cls, monkeypatch, data):
    est = Spy()
    w = cls(est)
    assert w.get_params(deep=False) == {"estimator": est, **DEFAULTS}
    assert list(cls._parameter_constraints) == ["estimator", *DEFAULTS]
    assert list(inspect.signature(cls).parameters) == ["estimator", *DEFAULTS]
    seen = []
    original = ha.histogram_augment

    def spy(X, y, **kwargs):
        seen.append(list(kwargs.items()))
        return original(X, y, **kwargs)

    monkeypatch.setattr(ha, "histogram_augment", spy)
    X, y, _ = data
    w.fit(X, (y > 1).astype(int))
    names = ["n_bins", "random_state", "factor", "shuffle", "smoothing_coeff", "target", "x_bins", "y_bins", "agg"]
    assert seen == [[(k, DEFAULTS[k]) for k in names] + [("sample_weight", None),
                                                         ("sample_weight_mode", "passthrough")]]
    assert w.n_features_in_ == 3 and not hasattr(w, "augmented_X_")
    assert hasattr(w, "n_outputs_") == (cls is HistogramAugmentedRegressor)
    assert len(FIT_LOG[0]["y"]) == 400


def test_regressor_outputs_and_storage(data):
    X, y, _ = data
    for y_fit, outputs in ((y, 1), (y[:, None], 1), (np.column_stack([y, y, y]), 3)):
        w = HistogramAugmentedRegressor(Spy(), factor=2.0, store_augmented=1, random_state=0).fit(X, y_fit)
        assert w.n_outputs_ == outputs
        assert FIT_LOG[-1]["X"] is w.augmented_X_ and FIT_LOG[-1]["y"] is w.augmented_y_
    with pytest.raises(ValueError):
        HistogramAugmentedClassifier(Spy()).fit(X, np.column_stack([y, y]) > 1)


def test_fit_uses_the_augmentation_with_the_same_seed(data):
    X, y, w = data
    fitted = HistogramAugmentedRegressor(Spy(), factor=2.0, random_state=4, target="xy",
                                         sample_weight_mode="generate").fit(X, y, sample_weight=w)
    want = histogram_augment(X, y, factor=2.0, random_state=4, target="xy", sample_weight=w,
                             sample_weight_mode="generate")
    np.testing.assert_array_equal(FIT_LOG[0]["sample_weight"], want[2])
    np.testing.assert_array_equal(FIT_LOG[0]["X"], want[0])
    assert fitted.predict(X)[0] == 7.0
    rng = np.random.RandomState(9)
    wrapper = HistogramAugmentedRegressor(Spy(), factor=2.0, random_state=rng, store_augmented=True)
    first = wrapper.fit(X, y).augmented_X_
    second = wrapper.fit(X, y).augmented_X_
    ref = np.random.RandomState(9)
    np.testing.assert_array_equal(first, histogram_augment(X, y, factor=2.0, random_state=ref)[0])
    np.testing.assert_array_equal(second, histogram_augment(X, y, factor=2.0, random_state=ref)[0])


def test_settings_meet_their_first_test_at_fit(data):
    X, y, _ = data
    w = HistogramAugmentedRegressor(Spy(), factor=-1)
    with pytest.raises(InvalidParameterError, match="histogram_augment"):
        w.fit(X, y)
    assert w.n_features_in_ == 3 and not hasattr(w, "estimator_")
    with pytest.raises(AttributeError):
        w.predict(X)
    with pytest.raises(ValueError, match="'consume'"):
        HistogramAugmentedRegressor(Spy(), sample_weight_mode="consume").fit(X, y)
    with pytest.raises(ValueError, match=esc(MODE_MESSAGE)):
        HistogramAugmentedRegressor(Spy(), sample_weight_mode="bogus").fit(X, y)
    HistogramAugmentedRegressor(Spy(), factor=2.0, sample_weight_mode="GENERATE").fit(X, y)
    assert FIT_LOG[-1]["sample_weight"] is not None
    with pytest.raises(TypeError):
        HistogramAugmentedRegressor(Spy()).fit(X, y, extra=1)


@pytest.mark.parametrize("cls", WRAPPERS)
def test_unweighted_retry(cls, data):
    X, y, _ = data
    yc = (y > 1).astype(int)
    w = cls(Spy(weighted=False), factor=2.0, sample_weight_mode="generate").fit(X, yc)
    assert [c["sample_weight"] is None for c in FIT_LOG] == [False, True]
    FIT_LOG.clear()
    with pytest.raises(TypeError) as info:
        cls(Spy(fail=TypeError), factor=2.0).fit(X, yc)
    assert len(FIT_LOG) == 2 and FIT_LOG[0]["sample_weight"] is None
    assert isinstance(info.value.__context__, TypeError)
    FIT_LOG.clear()
    w = cls(Spy(fail=ValueError), factor=2.0)
    with pytest.raises(ValueError, match="inner"):
        w.fit(X, yc)
    assert len(FIT_LOG) == 1 and not hasattr(w, "estimator_")
    w = cls(Spy(), factor=2.0)
    assert w.fit(X, yc) is w and isinstance(w.estimator_, Spy) and w.unwrap() is w.estimator_


def test_scalar_sample_weight(data):
    X, y, _ = data
    HistogramAugmentedRegressor(Spy(), factor=2.0, sample_weight_mode="generate").fit(X, y, sample_weight=2.0)
    assert FIT_LOG[-1]["sample_weight"].shape == (40,)
    with pytest.raises(ValueError, match=r"got \(\)"):
        HistogramAugmentedClassifier(Spy(), factor=2.0, sample_weight_mode="generate").fit(
            X, (y > 1).astype(int), sample_weight=2.0)


@pytest.mark.parametrize("cls", WRAPPERS)
def test_predict(cls, data):
    X, y, _ = data
    w = cls(Spy(), factor=2.0)
    with pytest.raises(NotFittedError):
        w.predict(X)
    w.fit(X, (y > 1).astype(int))
    assert w.predict(X.tolist()).tolist() == [7.0] * 40
    with pytest.raises(ValueError, match=esc("X has 4 features, but this estimator was fitted with 3 features")):
        w.predict(np.ones((2, 4)))
    with pytest.raises(TypeError):
        w.predict(sp.csr_matrix(X))


def test_classifier_takes_string_labels_as_their_sorted_codes():
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.RandomState(0)
    X = rng.rand(60, 3)
    codes = rng.choice(3, size=60, p=[0.7, 0.2, 0.1])
    names = np.array(["setosa", "versicolor", "virginica"])
    fitted = [HistogramAugmentedClassifier(DecisionTreeClassifier(random_state=0), factor=2.0, random_state=0,
                                           store_augmented=True).fit(X, y) for y in (names[codes].tolist(), codes)]
    by_name, by_code = fitted
    np.testing.assert_array_equal(by_name.augmented_X_, by_code.augmented_X_)
    np.testing.assert_array_equal(by_name.augmented_y_, names[by_code.augmented_y_])
    np.testing.assert_array_equal(by_name.classes_, names)
    np.testing.assert_array_equal(by_name.predict(X), names[by_code.predict(X)])


def test_histogram_regressor_on_skewed_target():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(300, 2))
    y = np.exp(X[:, 0] + 0.1 * rng.normal(size=300))
    model = HistogramAugmentedRegressor(Ridge(), factor=2.0, random_state=0, store_augmented=True).fit(X, y)
    # rare, large targets are drawn more often than in the input
    assert np.mean(model.augmented_y_ > np.percentile(y, 90)) > 0.1
    assert model.predict(X).shape == (300,)


def test_in_pipeline_grid_search_and_pickle(data):
    X, y, _ = data
    search = GridSearchCV(HistogramAugmentedRegressor(Ridge(), factor=2.0, random_state=0),
                          {"target": ["y", "xy"], "agg": ["mean", "geometric"]}, cv=3).fit(X, y)
    assert search.best_estimator_.factor == 2.0
    pipe = make_pipeline(StandardScaler(), HistogramAugmentedClassifier(LogisticRegression(), factor=2.0)).fit(
        X, (y > 1).astype(int))
    assert pipe.predict(X).shape == (40,)
    fitted = HistogramAugmentedRegressor(LinearRegression(), factor=2.0, random_state=0).fit(X, y)
    again = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(again.predict(X), fitted.predict(X))
