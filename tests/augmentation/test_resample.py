"""resample_augment and the resample meta-estimators."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.utils._param_validation import InvalidParameterError

from brel.augmentation import (
    ResampleAugmentedClassifier,
    ResampleAugmentedRegressor,
    resample_augment,
)

MODE_MESSAGE = "sample_weight_mode must be one of {'passthrough','consume'}"


def reference(X, y, factor, shuffle, seed, sample_weight, mode):
    """The documented NumPy steps, call for call."""
    X, y = np.asarray(X), np.asarray(y)
    y1 = y.ndim == 1
    y = y.reshape(-1, 1) if y1 else y
    n = X.shape[0]
    rng = np.random.RandomState(seed)
    n_target = int(round(n * float(factor)))
    if factor < 1.0:
        n_target = max(1, n_target)
    consume = mode.lower() == "consume"
    if n_target == n:
        if shuffle:
            idx = rng.permutation(n)
            Xr, yr = X[idx], y[idx]
            w = np.ones(n) if consume else None if sample_weight is None else np.asarray(sample_weight)[idx]
        else:
            Xr, yr = X.copy(), y.copy()
            w = np.ones(n) if consume else None if sample_weight is None else np.asarray(sample_weight)
    else:
        p = None
        if consume and sample_weight is not None:
            sw = np.asarray(sample_weight)
            p = sw / float(sw.sum())
        idx = rng.choice(n, size=n_target, replace=n_target > n, p=p)
        Xr, yr = X[idx], y[idx]
        if shuffle:
            order = rng.permutation(n_target)
            Xr, yr, idx = Xr[order], yr[order], idx[order]
        w = np.ones(n_target) if consume else None if sample_weight is None else np.asarray(sample_weight)[idx]
    return Xr, (yr.reshape(-1) if y1 else yr), w


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(10, 3)
    y = rng.rand(10)
    w = rng.rand(10) + 0.1
    return X, y, w


@pytest.mark.parametrize("factor", [0.04, 0.5, 1.0, 1.04, 1.05, 1.15, 3.0])
@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("mode, weighted", [("passthrough", False), ("passthrough", True),
                                            ("consume", False), ("CONSUME", True)])
@pytest.mark.parametrize("y_2d", [False, True])
def test_matches_the_documented_draws(data, factor, shuffle, mode, weighted, y_2d):
    X, y, w = data
    y = np.column_stack([y, -y]) if y_2d else y
    sw = w if weighted else None
    got = resample_augment(X, y, factor=factor, shuffle=shuffle, random_state=5,
                           sample_weight=sw, sample_weight_mode=mode)
    want = reference(X, y, factor, shuffle, 5, sw, mode)
    assert isinstance(got, tuple) and len(got) == 3
    for g, e in zip(got, want):
        if e is None:
            assert g is None
        else:
            np.testing.assert_array_equal(g, e)
            assert g.dtype == e.dtype and g.shape == e.shape


@pytest.mark.parametrize("n, factor, n_out", [(5, 0.5, 2), (7, 0.5, 4), (10, 1.05, 10), (10, 1.15, 12),
                                              (1, 0.4, 1), (5, 1.1, 6)])
def test_sizes_round_half_to_even(n, factor, n_out):
    X = np.arange(n * 2.0).reshape(n, 2)
    Xr, yr, w = resample_augment(X, np.arange(n), factor=factor, random_state=0)
    assert Xr.shape == (n_out, 2) and yr.shape == (n_out,) and w is None
    if n_out < n:
        assert len(np.unique(Xr[:, 0])) == n_out  # drawn without replacement


def test_results_are_new_arrays_except_passthrough_weights(data):
    X, y, w = data
    Xr, yr, wr = resample_augment(X, y, factor=1.0, shuffle=False, sample_weight=w)
    assert wr is w
    assert not np.shares_memory(Xr, X) and not np.shares_memory(yr, y)
    np.testing.assert_array_equal(Xr, X)
    # passthrough weights stay with their rows when growing and shuffling
    Xr, yr, wr = resample_augment(X, y, factor=3.0, random_state=1, sample_weight=w)
    for row, weight in zip(Xr, wr):
        assert weight == w[np.flatnonzero((X == row).all(axis=1))[0]]


def test_generator_advances_and_integer_seed_repeats(data):
    X, y, _ = data
    a = resample_augment(X, y, factor=2.0, random_state=3)[0]
    b = resample_augment(X, y, factor=2.0, random_state=3)[0]
    np.testing.assert_array_equal(a, b)
    rng = np.random.RandomState(3)
    c = resample_augment(X, y, factor=2.0, random_state=rng)[0]
    d = resample_augment(X, y, factor=2.0, random_state=rng)[0]
    np.testing.assert_array_equal(a, c)
    assert not np.array_equal(c, d)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"sample_weight_mode": None}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": "\ud800consume"}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": "generate", "sample_weight": "junk"}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": "consume", "factor": 0.5, "sample_weight": np.ones((4, 1))},
         ValueError, r"sample_weight should have shape \(4,\), got \(4, 1\)"),
        ({"sample_weight_mode": "consume", "factor": 2.0, "sample_weight": [1, -1, 1, 1]},
         ValueError, "sample_weight must be non-negative"),
        ({"sample_weight_mode": "consume", "factor": 0.5, "sample_weight": np.zeros(4)},
         ValueError, "Sum of sample_weight must be positive"),
        ({"sample_weight_mode": "consume", "factor": 0.5, "sample_weight": [1, np.nan, 1, 1]},
         ValueError, "Sum of sample_weight must be positive"),
        ({"factor": 0.0}, InvalidParameterError, "'factor' parameter of resample_augment"),
        ({"factor": "2"}, InvalidParameterError, "'factor' parameter of resample_augment"),
        ({"factor": np.inf}, OverflowError, "cannot convert float infinity to integer"),
        ({"random_state": "seed"}, InvalidParameterError, "'random_state' parameter"),
        ({"shuffle": None}, InvalidParameterError, "'shuffle' parameter"),
    ],
)
def test_errors(kwargs, exc, message):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(exc, match=message):
        if kwargs.get("factor") is np.inf:
            from sklearn import config_context

            with config_context(skip_parameter_validation=True):
                resample_augment(X, [0, 1, 2, 3], **kwargs)
        else:
            resample_augment(X, [0, 1, 2, 3], **kwargs)


def test_same_size_consume_ignores_weights():
    X = np.arange(8.0).reshape(4, 2)
    _, _, w = resample_augment(X, [0, 1, 2, 3], factor=1.0, sample_weight=[-1, 5], sample_weight_mode="consume")
    np.testing.assert_array_equal(w, np.ones(4))


@pytest.mark.parametrize(
    "X, y, exc",
    [
        (np.ones((3, 2, 2)), [1, 2, 3], ValueError),
        ([[1.0, np.nan]], [1.0], ValueError),
        ([["a", "b"]], [1.0], ValueError),
        (np.ones((0, 2)), [], ValueError),
        (np.ones((3, 2)), [1, 2], ValueError),
        ("not an array", [1], InvalidParameterError),
    ],
)
def test_hostile_inputs_raise(X, y, exc):
    with pytest.raises(exc):
        resample_augment(X, y)


def test_shrinking_with_too_few_nonzero_weights_is_numpys_error():
    with pytest.raises(ValueError, match="non-zero"):
        resample_augment(np.ones((4, 1)), [1, 2, 3, 4], factor=0.75, sample_weight=[1, 0, 0, 0],
                         sample_weight_mode="consume", random_state=0)


# ---- meta-estimators ----

class Recorder(RegressorMixin, BaseEstimator):
    """Records what its fit received; can refuse weights or fail."""

    def __init__(self, fail=None, accept_weights=True):
        self.fail = fail
        self.accept_weights = accept_weights

    def fit(self, X, y, sample_weight=None):
        self.calls_ = getattr(self, "calls_", []) + [sample_weight]
        if self.fail is not None:
            raise type(self.fail)(*self.fail.args)  # a new exception each call
        if sample_weight is not None and not self.accept_weights:
            raise TypeError("fit() got an unexpected keyword argument 'sample_weight'")
        self.X_, self.y_ = X, y
        return "ignored"

    def predict(self, X):
        return np.zeros(len(X))


@pytest.mark.parametrize("cls", [ResampleAugmentedRegressor, ResampleAugmentedClassifier])
def test_fit_stores_and_fits_a_clone(cls, data):
    X, y, _ = data
    y = (y > 0.5).astype(int)
    inner = Recorder()
    est = cls(inner, factor=2.0, random_state=0, store_augmented=True)
    assert est.fit(X, y) is est
    assert est.estimator_ is not inner and not hasattr(inner, "calls_")
    assert est.augmented_X_.shape == (20, 3) and est.estimator_.X_ is est.augmented_X_
    assert est.estimator_.y_ is est.augmented_y_
    assert est.estimator_.calls_ == [None]
    assert est.n_features_in_ == 3
    assert hasattr(est, "n_outputs_") == (cls is ResampleAugmentedRegressor)
    assert list(vars(est))[-5:] == (["n_features_in_", "n_outputs_", "augmented_X_", "augmented_y_", "estimator_"]
                                   if cls is ResampleAugmentedRegressor else
                                   ["n_features_in_", "augmented_X_", "augmented_y_", "estimator_", "classes_"])
    plain = cls(Recorder(), factor=2.0).fit(X, y)
    assert not hasattr(plain, "augmented_X_")


@pytest.mark.parametrize("y_shape, outputs", [((30,), 1), ((30, 1), 1), ((30, 3), 3)])
def test_n_outputs(y_shape, outputs):
    X = np.random.RandomState(0).rand(30, 2)
    est = ResampleAugmentedRegressor(Ridge(), factor=1.0).fit(X, np.ones(y_shape))
    assert est.n_outputs_ == outputs


def test_unweighted_retry_paths(data):
    X, y, w = data
    # consume mode always passes ones; a fit that refuses weights is retried without
    est = ResampleAugmentedRegressor(Recorder(accept_weights=False), factor=2.0,
                                     sample_weight_mode="consume", random_state=0).fit(X, y)
    first, second = est.estimator_.calls_
    np.testing.assert_array_equal(first, np.ones(20))
    assert second is None and est.estimator_.X_.shape == (20, 3)

    # a TypeError without weights is retried once, and the second error propagates
    wrapper = ResampleAugmentedRegressor(Recorder(fail=TypeError("boom")), factor=1.0)
    with pytest.raises(TypeError, match="boom") as info:
        wrapper.fit(X, y)
    assert isinstance(info.value.__context__, TypeError)
    assert not hasattr(wrapper, "estimator_")

    # other errors propagate at once
    inner = Recorder(fail=ValueError("bad"))
    with pytest.raises(ValueError, match="bad") as info:
        ResampleAugmentedRegressor(inner, factor=1.0).fit(X, y)
    assert info.value.__context__ is None

    # passthrough weights reach the inner fit with their rows
    est = ResampleAugmentedRegressor(Recorder(), factor=1.0, shuffle=False).fit(X, y, sample_weight=w)
    assert est.estimator_.calls_ == [w]


def test_predict(data):
    X, y, _ = data
    est = ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0)
    with pytest.raises(NotFittedError):
        est.predict(X[:, :2])
    est.fit(X, y)
    np.testing.assert_allclose(est.predict(X), est.estimator_.predict(X))
    with pytest.raises(ValueError, match="^X has 2 features, but this estimator was fitted with 3 features$"):
        est.predict(X[:, :2])


def test_bad_parameters_fail_in_fit_not_in_constructor(data):
    X, y, _ = data
    est = ResampleAugmentedRegressor(Ridge(), factor=-1.0)
    with pytest.raises(InvalidParameterError):
        est.fit(X, y)
    assert est.n_features_in_ == 3
    ResampleAugmentedRegressor(Ridge(), sample_weight_mode="CONSUME").fit(X, y)


def test_classifier_accepts_labels_and_rejects_multi_column_y(data):
    X, y, _ = data
    labels = np.where(y > 0.5, "hi", "lo")
    est = ResampleAugmentedClassifier(LogisticRegression(), factor=3.0, random_state=0).fit(X, labels)
    assert set(est.predict(X)) <= {"hi", "lo"}
    with pytest.raises(ValueError):
        ResampleAugmentedClassifier(LogisticRegression()).fit(X, np.ones((10, 2)))
