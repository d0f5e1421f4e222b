"""gaussian_augment and the Gaussian meta-estimators."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression, Ridge

from brel.augmentation import (
    GaussianAugmentedClassifier,
    GaussianAugmentedRegressor,
    gaussian_augment,
)

MODE_MESSAGE = "sample_weight_mode must be one of {'passthrough','consume'}"


def reference(X, y, factor=10.0, sample_weight=None, mode="passthrough", X_std=None, y_std=None,
              rel_std=False, shuffle=True, seed=None):
    """The documented NumPy steps, call for call."""
    X, y = np.asarray(X), np.asarray(y)
    y1 = y.ndim == 1
    y = y.reshape(-1, 1) if y1 else y
    n = X.shape[0]
    rng = np.random.RandomState(seed)
    n_target = max(1, int(round(n * float(factor))))
    consume = mode.lower() == "consume"
    p = None
    if consume and sample_weight is not None:
        sw = np.asarray(sample_weight)
        p = sw / float(sw.sum())
    if n_target == n:
        if shuffle:
            idx = rng.permutation(n)
            Xo, yo = X[idx], y[idx]
            w = np.ones(n) if consume else None if sample_weight is None else np.asarray(sample_weight)[idx]
        else:
            Xo, yo = X, y
            w = np.ones(n) if consume else None if sample_weight is None else np.asarray(sample_weight)
    elif n_target < n:
        idx = rng.choice(n, size=n_target, replace=False, p=p)
        Xo, yo = X[idx], y[idx]
        if shuffle:
            order = rng.permutation(n_target)
            Xo, yo, idx = Xo[order], yo[order], idx[order]
        w = np.ones(n_target) if consume else None if sample_weight is None else np.asarray(sample_weight)[idx]
    else:
        n_new = n_target - n
        idx = rng.choice(n, size=n_new, replace=True, p=p) if consume else rng.randint(0, n, size=n_new)
        Xa, ya = X[idx].copy(), y[idx].copy()
        if X_std is not None and X_std > 0:
            s = np.abs(Xa * X_std) if rel_std else X_std
            Xa = Xa.astype(np.float64)
            Xa += rng.normal(0, s, Xa.shape)
        if y_std is not None and y_std > 0:
            s = np.abs(ya * y_std) if rel_std else y_std
            ya = ya.astype(np.float64)
            ya += rng.normal(0, s, ya.shape)
        Xo, yo = np.vstack([X, Xa]), np.vstack([y, ya])
        if consume:
            w = np.ones(Xo.shape[0])
        elif sample_weight is None:
            w = None
        else:
            w = np.concatenate([np.asarray(sample_weight), np.asarray(sample_weight)[idx]])
        if shuffle:
            perm = rng.permutation(len(Xo))
            Xo, yo = Xo[perm], yo[perm]
            w = None if w is None else w[perm]
    return Xo, (yo.reshape(-1) if y1 else yo), w


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(10, 3) * 10 - 5
    y = rng.rand(10)
    w = rng.rand(10) + 0.1
    return X, y, w


@pytest.mark.parametrize("factor", [0.01, 0.5, 1.0, 1.04, 2.5, 4.0])
@pytest.mark.parametrize("stds", [(None, None), (0.5, None), (None, 0.2), (0.3, 0.2), (0, -1.0)])
@pytest.mark.parametrize("rel_std", [False, True])
@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize("mode, weighted", [("passthrough", False), ("passthrough", True),
                                            ("consume", False), ("Consume", True)])
def test_matches_the_documented_draws(data, factor, stds, rel_std, shuffle, mode, weighted):
    X, y, w = data
    sw = w if weighted else None
    X_std, y_std = stds
    got = gaussian_augment(X, y, factor, sw, mode, X_std, y_std, rel_std, shuffle, 11)
    want = reference(X, y, factor, sw, mode, X_std, y_std, rel_std, shuffle, 11)
    for g, e in zip(got, want):
        if e is None:
            assert g is None
        else:
            assert g.dtype == e.dtype and g.shape == e.shape
            np.testing.assert_array_equal(g, e)


def unaligned(a):
    """A copy of `a` whose data starts one byte past an 8-byte boundary."""
    raw = np.zeros(a.nbytes + 8, dtype=np.uint8)
    start = 1 if raw.ctypes.data % 8 == 0 else 9 - raw.ctypes.data % 8
    out = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


@pytest.mark.parametrize("dtype", [np.int64, np.float32, np.bool_, np.float64])
@pytest.mark.parametrize("order", ["C", "F", "unaligned"])
@pytest.mark.parametrize("X_std", [None, 0.25])
@pytest.mark.parametrize("rel_std", [False, True])
def test_dtypes_and_layouts(dtype, order, X_std, rel_std):
    rng = np.random.RandomState(2)
    X = np.asarray(rng.rand(12, 4) * 6, dtype=dtype, order="F" if order == "F" else "C")
    if order == "unaligned":
        X = unaligned(X)
    y = np.column_stack([rng.rand(12), rng.rand(12)])
    got = gaussian_augment(X, y, factor=2.5, X_std=X_std, y_std=0.1, rel_std=rel_std, random_state=4)
    want = reference(X, y, factor=2.5, X_std=X_std, y_std=0.1, rel_std=rel_std, seed=4)
    assert got[0].dtype == want[0].dtype
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    if X_std is None:
        assert got[0].dtype == np.asarray(X).dtype


def test_same_size_without_shuffle_returns_the_validated_arrays(data):
    X, y, w = data
    Xo, yo, wo = gaussian_augment(X, y, factor=1.0, sample_weight=w, X_std=1.0, shuffle=False)
    assert Xo is X and wo is w and np.shares_memory(yo, y) and yo.shape == y.shape


def test_sizes(data):
    X, y, _ = data
    assert gaussian_augment(X, y, factor=0.01, random_state=0)[0].shape == (1, 3)
    assert gaussian_augment(X[:5], y[:5], factor=0.7, random_state=0)[0].shape == (4, 3)
    Xo, yo, _ = gaussian_augment(X[:1], y[:1], factor=2.5, random_state=0)
    assert Xo.shape == (2, 3) and yo.shape == (2,)


def test_relative_noise_spares_zeros():
    X = np.zeros((5, 2))
    X[:, 1] = 3.0
    Xo, _, _ = gaussian_augment(X, np.arange(5.0), factor=4.0, X_std=0.5, rel_std=True, random_state=0)
    assert (Xo[:, 0] == 0).all() and not (Xo[:, 1] == 3.0).all()


def test_noise_only_on_new_rows(data):
    X, y, _ = data
    Xo, yo, _ = gaussian_augment(X.astype(int), y, factor=3.0, X_std=0.5, shuffle=False, random_state=0)
    assert Xo.dtype == np.float64
    np.testing.assert_array_equal(Xo[:10], X.astype(int))
    np.testing.assert_array_equal(yo[:10], y)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"factor": 0}, ValueError, "^factor must be positive, got 0$"),
        ({"factor": -1.5}, ValueError, r"^factor must be positive, got -1\.5$"),
        ({"factor": np.float64(-0.5)}, ValueError, r"got np\.float64\(-0\.5\)$"),
        ({"factor": np.nan}, ValueError, "cannot convert float NaN to integer"),
        ({"factor": np.inf}, OverflowError, "cannot convert float infinity to integer"),
        ({"factor": "2"}, TypeError, None),
        ({"sample_weight_mode": "generate"}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": None}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": "\udc80"}, ValueError, MODE_MESSAGE),
        ({"sample_weight_mode": "consume", "factor": 1.0, "sample_weight": [1, 1, 1]},
         ValueError, r"sample_weight should have shape \(4,\), got \(3,\)"),
        ({"sample_weight_mode": "consume", "sample_weight": [1, -1, 1, 1]}, ValueError,
         "sample_weight must be non-negative"),
        ({"sample_weight_mode": "consume", "sample_weight": [0, 0, 0, 0]}, ValueError,
         "Sum of sample_weight must be positive"),
        ({"y_std": "wide"}, ValueError, "could not convert string to float"),
        ({"y_std": object()}, TypeError, None),
        ({"random_state": "seed"}, ValueError, "cannot be used to seed"),
    ],
)
def test_errors(kwargs, exc, message):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(exc, match=message):
        gaussian_augment(X, [0.0, 1.0, 2.0, 3.0], **kwargs)


def test_failures_before_drawing_leave_the_generator_alone():
    rng = np.random.RandomState(0)
    state = rng.get_state()[1].copy()
    with pytest.raises(ValueError):
        gaussian_augment(np.ones((4, 1)), [1, 2, 3, 4], sample_weight_mode="consume",
                         sample_weight=[-1, 1, 1, 1], random_state=rng)
    np.testing.assert_array_equal(rng.get_state()[1], state)


def test_failed_target_conversion_comes_before_the_target_noise():
    """Labels that float64 cannot hold fail before the target noise is drawn."""
    rng = np.random.RandomState(0)
    with pytest.raises(ValueError, match="could not convert string to float"):
        gaussian_augment(np.ones((4, 2)), np.array(["a", "b", "c", "d"]), factor=2.0, X_std=0.5,
                         y_std=0.1, random_state=rng)
    expected = np.random.RandomState(0)
    expected.randint(0, 4, size=4)
    expected.normal(0, 0.5, (4, 2))
    assert rng.get_state()[2] == expected.get_state()[2]
    np.testing.assert_array_equal(rng.get_state()[1], expected.get_state()[1])


class Untestable:
    """A flag whose truth value cannot be taken."""

    def __bool__(self):
        raise RuntimeError("truth value asked for")


@pytest.mark.parametrize("factor", [0.5, 1.0, 2.0])
def test_rel_std_is_only_read_where_noise_is_drawn(factor):
    X, y = np.random.RandomState(0).rand(6, 2), np.arange(6.0)
    Xo, _, _ = gaussian_augment(X, y, factor=factor, X_std=0, rel_std=Untestable(), random_state=0)
    assert Xo.shape == (round(6 * factor), 2)
    if factor > 1:
        with pytest.raises(RuntimeError, match="truth value asked for"):
            gaussian_augment(X, y, factor=factor, y_std=0.1, rel_std=Untestable(), random_state=0)


def test_y_numeric_only_with_positive_y_std():
    X = np.ones((3, 1))
    labels = np.array(["a", "b", "a"], dtype=object)
    Xo, yo, _ = gaussian_augment(X, labels, factor=2.0, X_std=0.1, random_state=0)
    assert set(yo) <= {"a", "b"}
    with pytest.raises(ValueError):
        gaussian_augment(X, labels, factor=2.0, y_std=0.1, random_state=0)


@pytest.mark.parametrize(
    "X, y",
    [(np.ones((3, 2, 2)), [1, 2, 3]), ([[1.0, np.inf]], [1.0]), (np.ones((0, 2)), []),
     (np.ones((3, 2)), [1, 2]), ([["a", "b"]], [1.0])],
)
def test_hostile_inputs_raise(X, y):
    with pytest.raises(ValueError):
        gaussian_augment(X, y, X_std=1.0)


# ---- meta-estimators ----

class Recorder(RegressorMixin, BaseEstimator):
    def __init__(self, accept_weights=True):
        self.accept_weights = accept_weights

    def fit(self, X, y, sample_weight=None, **extra):
        self.calls_ = getattr(self, "calls_", []) + [(sample_weight, extra)]
        if sample_weight is not None and not self.accept_weights:
            raise TypeError("no weights")
        self.X_ = X
        return self

    def predict(self, X):
        return np.zeros(len(X))


def test_fit_passes_parameters_and_fit_params(data):
    X, y, w = data
    est = GaussianAugmentedRegressor(Recorder(accept_weights=False), factor=2.0, sample_weight_mode="consume",
                                     X_std=0.1, y_std=0.1, random_state=3, store_augmented=True)
    assert est.fit(X, y, note="x") is est
    (w1, e1), (w2, e2) = est.estimator_.calls_
    np.testing.assert_array_equal(w1, np.ones(20))
    assert w2 is None and e1 == e2 == {"note": "x"}
    Xa, ya, _ = reference(X, y, 2.0, None, "consume", 0.1, 0.1, False, True, 3)
    np.testing.assert_array_equal(est.augmented_X_, Xa)
    np.testing.assert_array_equal(est.augmented_y_, ya)
    assert est.estimator_.X_ is est.augmented_X_


def test_classifier_never_jitters_labels(data):
    X, y, _ = data
    labels = (y > 0.5).astype(int)
    est = GaussianAugmentedClassifier(LogisticRegression(), factor=3.0, X_std=0.5, random_state=0,
                                      store_augmented=True).fit(X, labels)
    assert set(np.unique(est.augmented_y_)) <= {0, 1}
    assert not hasattr(est, "n_outputs_")
    assert "y_std" not in est.get_params()


def test_predict(data):
    X, y, _ = data
    est = GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0)
    with pytest.raises(NotFittedError):
        est.predict(X)
    est.fit(X, y)
    with pytest.raises(ValueError, match=r"^X has 2 features, but GaussianAugmentedRegressor is expecting 3 "
                                         r"features as input\.$"):
        est.predict(X[:, :2])

    class Sub(GaussianAugmentedClassifier):
        pass

    sub = Sub(LogisticRegression(), factor=1.0).fit(X, (y > 0.5).astype(int))
    with pytest.raises(ValueError, match="but Sub is expecting 3"):
        sub.predict(X[:, :1])


def test_parameter_validation_error_is_retried(data):
    """scikit-learn's parameter error is a TypeError too, so it leads to the second call."""
    X, y, _ = data
    est = GaussianAugmentedRegressor(Ridge(alpha=-1.0), factor=1.0)
    with pytest.raises(ValueError, match="alpha") as info:
        est.fit(X, y)
    assert isinstance(info.value.__context__, TypeError)


def test_tables_become_plain_arrays(data):
    pd = pytest.importorskip("pandas")
    X, y, _ = data
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    est = GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0, store_augmented=True).fit(frame, y)
    assert isinstance(est.augmented_X_, np.ndarray)
    assert list(est.feature_names_in_) == ["a", "b", "c"]
    assert est.predict(frame).shape == (10,)
