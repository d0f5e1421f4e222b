"""SMOTE augmentation: smote_augment and its regressor and classifier wrappers."""
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.neighbors import KNeighborsRegressor, NearestNeighbors
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

import brel.augmentation._smote_augmentation as smote_module
from brel.augmentation import SMOTEAugmentedClassifier, SMOTEAugmentedRegressor, smote_augment

TOO_FEW = "Not enough samples for k-nearest neighbors. Returning original data without augmentation."


# ---- reference: the algorithm step by step, written with NumPy and scikit-learn ----

def reference_augment(X, y, factor, k_neighbors=5, random_state=None, distance_weights=None,
                      shuffle=True, extrapolation=0.0, sample_weight=None, mode="passthrough"):
    """Main path of smote_augment (synthetic rows due), draw by draw."""
    X = np.asarray(X)
    y = np.asarray(y)
    y_was_1d = y.ndim == 1
    if y_was_1d:
        y = y.reshape(-1, 1)
    n = X.shape[0]
    n_synthetic = int(round(n * (factor - 1.0)))
    k = min(k_neighbors, n - 1)
    rng = np.random.RandomState(random_state) if isinstance(random_state, int) else random_state
    metric_params = None if distance_weights is None else {"w": np.asarray(distance_weights)}
    nn = NearestNeighbors(n_neighbors=k + 1, metric="minkowski", metric_params=metric_params).fit(X)
    neighbors = nn.kneighbors(X)[1][:, 1:]
    if mode == "consume" and sample_weight is not None:
        sw = np.asarray(sample_weight)
        base = rng.choice(n, size=n_synthetic, replace=True, p=sw / float(sw.sum()))
    else:
        base = rng.randint(0, n, size=n_synthetic)
    partner = neighbors[base, rng.randint(0, k, size=n_synthetic)]
    alpha = rng.rand(n_synthetic)
    if extrapolation and extrapolation > 0.0:
        alpha = (extrapolation + 1.0) * alpha - extrapolation / 2.0
    X_out = np.vstack([X, X[base] + alpha[:, np.newaxis] * (X[partner] - X[base])])
    y_out = np.vstack([y, y[base] + alpha[:, np.newaxis] * (y[partner] - y[base])])
    if mode == "consume":
        w_out = np.ones(X_out.shape[0])
    elif sample_weight is None:
        w_out = None
    else:
        w = np.asarray(sample_weight)
        clip = np.clip(alpha, 0.0, 1.0)
        w_out = np.concatenate([w, (1.0 - clip) * w[base] + clip * w[partner]])
    if shuffle:
        idx = rng.permutation(y_out.shape[0])
        X_out, y_out = X_out[idx], y_out[idx]
        if w_out is not None:
            w_out = w_out[idx]
    return X_out, (y_out.reshape(-1) if y_was_1d else y_out), w_out


def reference_classifier(X, y, factor, quotas, k_neighbors=5, seed=0, shuffle=True,
                         extrapolation=0.0, sample_weight=None, mode="passthrough"):
    """Per-class synthesis of the classifier with given quotas, draw by draw."""
    rng = np.random.RandomState(seed)
    X, y = np.asarray(X), np.asarray(y)
    blocks, labels = [], []
    for c in np.unique(y):
        q = quotas[c]
        mask = y == c
        X_c = X[mask]
        if q <= 0 or X_c.shape[0] <= 1:
            continue
        k = min(k_neighbors, X_c.shape[0] - 1)
        if k <= 0:
            continue
        neigh = NearestNeighbors(n_neighbors=k + 1).fit(X_c).kneighbors(X_c)[1][:, 1:]
        if sample_weight is not None and mode == "consume":
            sw_c = np.asarray(sample_weight)[mask]
            base = rng.choice(X_c.shape[0], size=q, replace=True, p=sw_c / float(sw_c.sum()))
        else:
            base = rng.randint(0, X_c.shape[0], size=q)
        pick = neigh[base, rng.randint(0, k, size=q)]
        alpha = rng.rand(q)
        if extrapolation and extrapolation > 0.0:
            alpha = (extrapolation + 1.0) * alpha - extrapolation / 2.0
        blocks.append(X_c[base] + alpha[:, np.newaxis] * (X_c[pick] - X_c[base]))
        labels.append(np.full(q, c))
    X_aug = np.vstack([X] + blocks)
    y_aug = np.concatenate([y] + labels)
    sw_aug = None
    if sample_weight is not None and mode == "passthrough":
        sw_aug = np.concatenate([np.asarray(sample_weight), np.ones(X_aug.shape[0] - X.shape[0])])
    if shuffle:
        idx = rng.permutation(X_aug.shape[0])
        X_aug, y_aug = X_aug[idx], y_aug[idx]
        if sw_aug is not None:
            sw_aug = sw_aug[idx]
    return X_aug, y_aug, sw_aug


class Recorder(BaseEstimator):
    """Records what its fit receives; `accept_weights=False` refuses sample_weight."""

    def __init__(self, accept_weights=True, fail_unweighted=False):
        self.accept_weights = accept_weights
        self.fail_unweighted = fail_unweighted

    def fit(self, X, y, **kwargs):
        calls = getattr(self, "calls_", [])
        calls.append((X, y, kwargs.get("sample_weight")))
        self.calls_ = calls
        if "sample_weight" in kwargs and not self.accept_weights:
            raise TypeError("no weights")
        if self.fail_unweighted:
            raise TypeError("always")
        self.mean_ = np.mean(y) if np.asarray(y).dtype.kind in "fiu" else 0.0
        return self

    def predict(self, X):
        return np.full(np.asarray(X).shape[0], self.mean_)


class RecordingRegressor(RegressorMixin, Recorder):
    pass


class RecordingClassifier(ClassifierMixin, Recorder):
    pass


@pytest.fixture
def data():
    rng = np.random.RandomState(42)
    X = rng.normal(size=(30, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 3.0]) + rng.normal(size=30)
    return X, y


# ---- smote_augment ----

@pytest.mark.parametrize("y_2d", [False, True])
@pytest.mark.parametrize("shuffle", [True, False])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"extrapolation": 0.4, "k_neighbors": 3},
        {"weighted": True},
        {"weighted": True, "extrapolation": 0.6},
        {"weighted": True, "mode": "consume"},
        {"mode": "consume"},
        {"distance_weights": [1.0, 0.0, 4.0, 0.5]},
        {"k_neighbors": 100},
    ],
)
def test_matches_numpy_expressions(data, y_2d, shuffle, options):
    X, y = data
    if y_2d:
        y = np.column_stack([y, -y])
    options = dict(options)
    sw = np.linspace(0.5, 2.0, X.shape[0]) if options.pop("weighted", False) else None
    mode = options.pop("mode", "passthrough")
    got = smote_augment(X, y, 2.5, random_state=7, shuffle=shuffle, sample_weight=sw,
                        sample_weight_mode=mode.upper(), **options)
    want = reference_augment(X, y, 2.5, random_state=7, shuffle=shuffle, sample_weight=sw,
                             mode=mode, **options)
    assert got[0].shape == (75, 4) and got[1].shape == want[1].shape
    # The native loop evaluates the same IEEE operations as the NumPy expression.
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])
    if want[2] is None:
        assert got[2] is None
    else:
        np.testing.assert_array_equal(got[2], want[2])
        assert got[2].dtype == np.float64


@pytest.mark.parametrize("make", [
    pytest.param(lambda w: np.repeat(w, 2)[::2], id="every other entry"),
    pytest.param(lambda w: w[::-1].copy()[::-1], id="reversed"),
    pytest.param(lambda w: np.repeat(w.astype(np.float32), 3)[::3], id="float32, strided"),
    pytest.param(lambda w: np.asfortranarray(np.column_stack([w, w]))[:, 0], id="column of a Fortran table"),
    pytest.param(lambda w: np.lib.stride_tricks.as_strided(np.repeat(w, 2), shape=(4,), strides=(16,)),
                 id="as_strided"),
    pytest.param(lambda w: tuple(w), id="tuple"),
    pytest.param(lambda w: w.astype(">f8"), id="big-endian"),
])
def test_distance_weights_of_any_layout_weigh_as_a_contiguous_vector(data, make):
    X, y = data
    w = np.array([1.0, 0.0, 4.0, 0.5])
    weights = make(w)
    np.testing.assert_array_equal(np.asarray(weights), w)
    got = smote_augment(X, y, 2.5, random_state=7, distance_weights=weights)
    want = smote_augment(X, y, 2.5, random_state=7, distance_weights=w)
    for g, e in zip(got[:2], want[:2]):
        np.testing.assert_array_equal(g, e)


def test_generator_is_advanced_in_draw_order(data):
    X, y = data
    rng = np.random.RandomState(3)
    first = smote_augment(X, y, 3.0, random_state=rng)
    second = smote_augment(X, y, 3.0, random_state=rng)
    ref = np.random.RandomState(3)
    np.testing.assert_array_equal(first[0], reference_augment(X, y, 3.0, random_state=ref)[0])
    np.testing.assert_array_equal(second[0], reference_augment(X, y, 3.0, random_state=ref)[0])


@pytest.mark.parametrize(
    "layout",
    ["fortran", "strided", "int", "float32"],
)
def test_input_layouts_and_dtypes(data, layout):
    X, y = data
    if layout == "fortran":
        X = np.asfortranarray(X)
    elif layout == "strided":
        X = np.hstack([X, X])[:, ::2]
    elif layout == "int":
        X = np.round(X * 10).astype(np.int64)
        y = np.round(y).astype(np.int32)
    else:
        X = X.astype(np.float32)
    got_X, got_y, _ = smote_augment(X, y, 2.0, random_state=0)
    want_X, want_y, _ = reference_augment(X, y, 2.0, random_state=0)
    assert got_X.dtype == want_X.dtype == np.float64
    np.testing.assert_array_equal(got_X, want_X)
    np.testing.assert_array_equal(got_y, want_y)


@pytest.mark.parametrize("dtype", [np.int64, np.float32])
def test_early_exits_keep_validated_dtype(dtype):
    X = np.arange(20, dtype=dtype).reshape(10, 2)
    y = np.arange(10, dtype=dtype)
    X_out, y_out, _ = smote_augment(X, y, 1.0, shuffle=False)
    assert X_out.dtype == dtype and y_out.dtype == dtype
    assert X_out is X


@pytest.fixture
def generator_spy(monkeypatch):
    """Counts the generators smote_augment makes."""
    made = []
    original = smote_module.check_random_state

    def spy(seed):
        made.append(seed)
        return original(seed)

    monkeypatch.setattr(smote_module, "check_random_state", spy)
    return made


@pytest.mark.parametrize(
    "n, factor, k_neighbors, warns",
    [
        (10, 1.0, 5, False),   # factor 1.0 without shuffle
        (10, 1.04, 5, False),  # rounds to no synthetic row
        (1, 3.0, 5, True),     # a single row has no neighbour
        (10, 2.0, 0, True),    # k_neighbors 0
        (10, 2.0, -3, True),
    ],
)
@pytest.mark.parametrize("mode", ["passthrough", "consume"])
def test_unchanged_exits(generator_spy, n, factor, k_neighbors, warns, mode):
    X = np.arange(n * 2, dtype=float).reshape(n, 2)
    y = np.arange(n, dtype=float)
    sw = np.arange(1, n + 1, dtype=float)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        X_out, y_out, w_out = smote_augment(X, y, factor, k_neighbors=k_neighbors, shuffle=factor != 1.0,
                                            sample_weight=sw, sample_weight_mode=mode)
    messages = [(w.category, str(w.message)) for w in caught]
    assert messages == ([(UserWarning, TOO_FEW)] if warns else [])
    assert X_out is X and np.shares_memory(y_out, y)
    assert y_out.shape == (n,)
    if mode == "consume":
        np.testing.assert_array_equal(w_out, np.ones(n))
    else:
        assert w_out is sw
    assert generator_spy == []


def test_factor_one_shuffled_permutes_rows_and_weights(generator_spy):
    X = np.arange(20, dtype=float).reshape(10, 2)
    y = np.arange(10, dtype=float).reshape(-1, 1)
    sw = np.arange(10) * 1.5
    X_out, y_out, w_out = smote_augment(X, y, 1.0, random_state=5, sample_weight=sw)
    idx = np.random.RandomState(5).permutation(10)
    np.testing.assert_array_equal(X_out, X[idx])
    np.testing.assert_array_equal(y_out, y[idx])
    assert y_out.shape == (10, 1)
    np.testing.assert_array_equal(w_out, sw[idx])
    _, _, ones = smote_augment(X, y, 1.0, random_state=5, sample_weight=sw, sample_weight_mode="consume")
    np.testing.assert_array_equal(ones, np.ones(10))
    assert generator_spy == [5, 5]


@pytest.mark.parametrize("n, factor, n_synthetic", [(5, 1.5, 2), (7, 1.5, 4), (10, 1.06, 1), (9, 1.5, 4)])
def test_synthetic_count_rounds_half_to_even(n, factor, n_synthetic):
    X = np.random.RandomState(0).normal(size=(n, 2))
    X_out, _, _ = smote_augment(X, X[:, 0], factor, random_state=0)
    assert X_out.shape[0] == n + n_synthetic


def test_extrapolated_rows_and_their_weights():
    # Rows on a line, one unit apart: base and partner are adjacent rows.
    X = np.column_stack([np.arange(40.0), np.zeros(40)])
    y = np.arange(40.0)
    sw = np.arange(40.0) + 1.0
    X_out, y_out, w_out = smote_augment(X, y, 30.0, k_neighbors=1, random_state=0, shuffle=False,
                                        extrapolation=0.5, sample_weight=sw)
    rng = np.random.RandomState(0)
    base = rng.randint(0, 40, size=1160)
    rng.randint(0, 1, size=1160)
    alpha = 1.5 * rng.rand(1160) - 0.25
    partner = np.rint(base + (X_out[40:, 0] - base) / alpha).astype(int)
    assert set(np.abs(partner - base)) == {1}
    np.testing.assert_allclose(X_out[40:, 0], base + alpha * (partner - base), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(y_out[40:], X_out[40:, 0])
    assert alpha.min() < -0.2 and alpha.max() > 1.2
    syn_w = w_out[40:]
    np.testing.assert_array_equal(syn_w[alpha < 0], sw[base][alpha < 0])
    np.testing.assert_array_equal(syn_w[alpha > 1], sw[partner][alpha > 1])
    inside = (alpha >= 0) & (alpha <= 1)
    np.testing.assert_allclose(syn_w[inside], ((1 - alpha) * sw[base] + alpha * sw[partner])[inside])


@pytest.mark.parametrize("extrapolation", [0.0, -1.0, None])
def test_non_positive_extrapolation_stays_on_segment(data, extrapolation):
    X, y = data
    got = smote_augment(X, y, 2.0, random_state=1, extrapolation=extrapolation)
    want = reference_augment(X, y, 2.0, random_state=1)
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"factor": 0.5}, ValueError, "factor must be >= 1.0 for SMOTE augmentation, got 0.5"),
        ({"factor": np.float64(0.9)}, ValueError,
         r"factor must be >= 1.0 for SMOTE augmentation, got np.float64\(0.9\)$"),
        ({"factor": 0.5, "sample_weight_mode": "bad"}, ValueError, "factor must be >= 1.0"),
        ({"sample_weight_mode": "generate"}, ValueError,
         "sample_weight_mode must be one of {'passthrough','consume'}"),
        ({"sample_weight_mode": None}, ValueError, "sample_weight_mode must be one of"),
        ({"distance_weights": [1.0, 2.0]}, ValueError, r"distance_weights must have shape \(4,\), got \(2,\)"),
        ({"sample_weight": np.ones(29), "sample_weight_mode": "consume"}, ValueError,
         r"sample_weight should have shape \(30,\), got \(29,\)"),
        ({"sample_weight": -np.ones(30), "sample_weight_mode": "consume"}, ValueError,
         "sample_weight must be non-negative"),
        ({"sample_weight": np.zeros(30), "sample_weight_mode": "consume"}, ValueError,
         "Sum of sample_weight must be positive"),
        ({"sample_weight": np.full(30, np.inf), "sample_weight_mode": "consume"}, ValueError,
         "Sum of sample_weight must be positive"),
        # Passthrough weights must line up with the rows they are interpolated from.
        ({"sample_weight": np.ones(31)}, ValueError, r"sample_weight should have shape \(30,\), got \(31,\)"),
        ({"sample_weight": np.ones((30, 1))}, ValueError,
         r"sample_weight should have shape \(30,\), got \(30, 1\)"),
        # ... and so must weights permuted with the rows when factor is 1.0.
        ({"factor": 1.0, "sample_weight": np.ones(31)}, ValueError,
         r"sample_weight should have shape \(30,\), got \(31,\)"),
        ({"factor": 1.0, "sample_weight": 2.0}, ValueError, r"sample_weight should have shape \(30,\), got \(\)"),
        ({"factor": float("nan")}, ValueError, "cannot convert float NaN to integer"),
        ({"factor": float("inf")}, OverflowError, "infinity"),
        ({"factor": "2"}, TypeError, "not supported"),
        ({"algorithm": "nope"}, ValueError, "algorithm"),
    ],
)
def test_errors(data, kwargs, error, message):
    X, y = data
    kwargs = {"factor": 2.0, **kwargs}
    with pytest.raises(error, match=message):
        smote_augment(X, y, random_state=0, **kwargs)


def test_checks_wait_for_the_early_exits(data):
    X, y = data
    # Bad distance weights and zero consume weights are only looked at when rows are made.
    out = smote_augment(X, y, 1.0, distance_weights=[1.0], sample_weight=np.zeros(30),
                        sample_weight_mode="consume", shuffle=False)
    assert out[0] is X
    # Passthrough weights on the unshuffled exits are returned as given, unchecked.
    sw = np.ones(5)
    assert smote_augment(X, y, 1.0, shuffle=False, sample_weight=sw)[2] is sw


class Ambiguous:
    """A shuffle flag whose truth cannot be told."""

    def __bool__(self):
        raise RuntimeError("shuffle was tested")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"factor": 1.01}, None),                       # no synthetic rows: never shuffled
        ({"factor": 2.0, "k_neighbors": 0}, None),      # too few rows: never shuffled
        ({"factor": 1.0}, RuntimeError),                # unchanged size: tested first thing
        ({"factor": 2.0}, RuntimeError),                # tested after the draws
        ({"factor": 2.0, "distance_weights": [1.0]}, ValueError),  # earlier checks win
    ],
)
def test_shuffle_is_tested_only_where_rows_are_permuted(data, kwargs, error):
    X, y = data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if error is None:
            assert smote_augment(X, y, shuffle=Ambiguous(), **kwargs)[0] is X
        else:
            with pytest.raises(error):
                smote_augment(X, y, shuffle=Ambiguous(), **kwargs)


def test_shuffle_is_tested_after_the_draws(data):
    X, y = data
    rng = np.random.RandomState(0)
    with pytest.raises(RuntimeError):
        smote_augment(X, y, 2.0, shuffle=Ambiguous(), random_state=rng)
    ref = np.random.RandomState(0)
    ref.randint(0, 30, size=30), ref.randint(0, 5, size=30), ref.rand(30)
    assert rng.randint(1 << 30) == ref.randint(1 << 30)


def test_input_validation_is_scikit_learns(data):
    X, y = data
    from scipy import sparse

    with pytest.raises(TypeError, match="Sparse data was passed"):
        smote_augment(sparse.csr_matrix(X), y)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        smote_augment(X, y[:-1])
    with pytest.raises(ValueError, match="NaN"):
        smote_augment(np.where(X > 1, np.nan, X), y)


def test_looks_up_module_names_at_call_time(data, monkeypatch):
    X, y = data
    seen = []

    class Spy(NearestNeighbors):
        def fit(self, X, y=None):
            seen.append(self.get_params())
            return super().fit(X)

    monkeypatch.setattr(smote_module, "NearestNeighbors", Spy)
    smote_augment(X, y, 2.0, k_neighbors=3, algorithm="ball_tree", n_jobs=1, distance_weights=np.ones(4),
                  random_state=0)
    (params,) = seen
    assert params["n_neighbors"] == 4 and params["algorithm"] == "ball_tree" and params["n_jobs"] == 1
    assert params["metric"] == "minkowski"
    np.testing.assert_array_equal(params["metric_params"]["w"], np.ones(4))


# ---- SMOTEAugmentedRegressor ----

def test_regressor_fit_matches_function_then_own_shuffle(data):
    X, y = data
    sw = np.linspace(1, 2, 30)
    est = SMOTEAugmentedRegressor(RecordingRegressor(), factor=3.0, random_state=11, store_augmented=True,
                                  extrapolation=0.2).fit(X, y, sample_weight=sw)
    rng = np.random.RandomState(11)
    X_ref, y_ref, w_ref = reference_augment(X, y.reshape(-1, 1), 3.0, random_state=rng, shuffle=False,
                                            extrapolation=0.2, sample_weight=sw)
    idx = np.arange(90)
    rng.shuffle(idx)
    np.testing.assert_array_equal(est.augmented_X_, X_ref[idx])
    np.testing.assert_array_equal(est.augmented_y_, y_ref[idx].ravel())
    ((X_fit, y_fit, w_fit),) = est.estimator_.calls_
    assert X_fit is est.augmented_X_ and y_fit is est.augmented_y_ and y_fit.ndim == 1
    np.testing.assert_array_equal(w_fit, w_ref[idx])
    assert list(vars(est))[-9:] == ["random_state_", "n_samples_", "n_features_in_", "_y_was_1d", "n_outputs_",
                                    "n_synthetic_", "augmented_X_", "augmented_y_", "estimator_"]
    assert (est.n_samples_, est.n_features_in_, est._y_was_1d, est.n_outputs_, est.n_synthetic_) == \
        (30, 4, True, 1, 60)
    assert est.random_state_ is not None and est.estimator_ is est.unwrap()


@pytest.mark.parametrize("factor, k_neighbors, n_rows, warns", [(1.0, 5, 30, False), (1.01, 5, 30, False),
                                                                 (3.0, 5, 1, True), (3.0, 0, 30, True)])
def test_regressor_shuffles_itself_on_unchanged_paths(factor, k_neighbors, n_rows, warns):
    X = np.arange(n_rows * 2, dtype=float).reshape(n_rows, 2)
    y = np.arange(n_rows, dtype=float).reshape(-1, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = SMOTEAugmentedRegressor(RecordingRegressor(), factor=factor, k_neighbors=k_neighbors,
                                      random_state=4, store_augmented=True).fit(X, y)
    assert [str(w.message) for w in caught] == ([TOO_FEW] if warns else [])
    idx = np.arange(n_rows)
    np.random.RandomState(4).shuffle(idx)
    np.testing.assert_array_equal(est.augmented_X_, X[idx])
    assert est.augmented_y_.shape == (n_rows, 1) and est._y_was_1d is False
    assert est.n_synthetic_ == 0


@pytest.mark.parametrize("mode", ["passthrough", "consume"])
def test_regressor_weights_and_unweighted_retry(data, mode):
    X, y = data
    est = SMOTEAugmentedRegressor(RecordingRegressor(accept_weights=False), factor=2.0, random_state=0,
                                  shuffle=False, sample_weight_mode=mode).fit(X, y, np.ones(30))
    first, second = est.estimator_.calls_
    assert first[2] is not None and second[2] is None
    if mode == "consume":
        np.testing.assert_array_equal(first[2], np.ones(60))
    est = SMOTEAugmentedRegressor(RecordingRegressor(fail_unweighted=True), factor=2.0, random_state=0)
    with pytest.raises(TypeError, match="always") as info:
        est.fit(X, y)
    assert isinstance(info.value.__context__, TypeError)
    assert not hasattr(est, "estimator_") and est.n_synthetic_ == 30


def test_regressor_validation_and_errors(data):
    X, y = data
    with pytest.raises(InvalidParameterError, match="'X' parameter of SMOTEAugmentedRegressor.fit"):
        SMOTEAugmentedRegressor(Ridge()).fit(object(), y)
    with pytest.raises(InvalidParameterError, match="'sample_weight' parameter of SMOTEAugmentedRegressor.fit"):
        SMOTEAugmentedRegressor(Ridge()).fit(X, y, sample_weight="heavy")
    with pytest.raises(ValueError, match=r"estimator 3 does not have a 'fit' method"):
        SMOTEAugmentedRegressor(3).fit(X, y)
    with pytest.raises(ValueError, match=r"estimator StandardScaler\(\) does not have a 'predict' method"):
        SMOTEAugmentedRegressor(StandardScaler()).fit(X, y)
    est = SMOTEAugmentedRegressor(Ridge(), factor=0.5)
    with pytest.raises(ValueError, match="got 0.5"):
        est.fit(X, y)
    assert est.n_features_in_ == 4 and not hasattr(est, "n_synthetic_")
    with pytest.raises(ValueError, match=r"sample_weight should have shape \(30,\)"):
        SMOTEAugmentedRegressor(Ridge(), factor=2.0).fit(X, y, sample_weight=np.ones(12))
    fitted = SMOTEAugmentedRegressor(Ridge(), factor=2.0, random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="X has 3 features, but this estimator was fitted with 4 features"):
        fitted.predict(X[:, :3])
    np.testing.assert_array_equal(fitted.predict(X), fitted.estimator_.predict(X))


@pytest.mark.parametrize(
    "make, options",
    [
        (SMOTEAugmentedRegressor, {"factor": 1.0}),
        (SMOTEAugmentedRegressor, {"factor": 1.01}),
        (SMOTEAugmentedRegressor, {"factor": 3.0, "k_neighbors": 0}),
        (SMOTEAugmentedClassifier, {"factor": 1.0}),
    ],
)
@pytest.mark.parametrize("n_weights", [29, 31])
def test_wrong_length_weights_are_not_permuted_silently(data, make, options, n_weights):
    X, y = data
    y = (y > 0).astype(int)
    inner = RecordingClassifier() if make is SMOTEAugmentedClassifier else RecordingRegressor()
    rng = np.random.RandomState(0)
    state = rng.get_state()[1].copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=rf"^sample_weight should have shape \(30,\), got \({n_weights},\)$"):
            make(inner, random_state=rng, **options).fit(X, y, np.ones(n_weights))
        np.testing.assert_array_equal(rng.get_state()[1], state)
        # Unshuffled, they reach the inner fit as they came; its own checks apply.
        est = make(inner, shuffle=False, **options).fit(X, y, np.ones(n_weights))
    (_, _, w_fit), *_ = est.estimator_.calls_
    assert w_fit.shape == (n_weights,)


def test_regressor_same_seed_same_fit(data):
    X, y = data
    a = SMOTEAugmentedRegressor(Ridge(), random_state=2, store_augmented=True, distance_weights=[1, 2, 3, 4]).fit(X, y)
    b = clone(a).fit(X, y)
    np.testing.assert_array_equal(a.augmented_X_, b.augmented_X_)
    np.testing.assert_array_equal(a.estimator_.coef_, b.estimator_.coef_)


# ---- SMOTEAugmentedClassifier ----

def labelled(counts, labels=None):
    labels = list(range(len(counts))) if labels is None else labels
    rng = np.random.RandomState(0)
    y = np.concatenate([np.full(n, lab) for lab, n in zip(labels, counts)])
    X = rng.normal(size=(len(y), 3)) + np.repeat(np.arange(len(counts)), counts)[:, None]
    order = rng.permutation(len(y))
    return X[order], y[order]


@pytest.mark.parametrize(
    "counts, factor, quotas",
    [
        ((7, 3), 5.5, [31, 14]),
        ((5, 5), 1.5, [3, 2]),
        # An excess is taken from the classes rounded up most, and quotas never go below 0.
        ((4, 3, 3), 1.2, [1, 0, 1]),
        ((3, 3, 3, 1), 1.5, [1, 2, 2, 0]),
        ((50, 30, 20), 3.0, [100, 60, 40]),
    ],
)
def test_classifier_quotas(counts, factor, quotas):
    X, y = labelled(counts)
    est = SMOTEAugmentedClassifier(RecordingClassifier(), factor=factor, random_state=0,
                                   store_augmented=True).fit(X, y)
    made = np.bincount(est.augmented_y_, minlength=len(counts)) - np.array(counts)
    assert list(made) == quotas
    assert sum(quotas) == int(round(len(y) * (factor - 1.0)))
    want = reference_classifier(X, y, factor, dict(enumerate(quotas)), seed=0)
    np.testing.assert_array_equal(est.augmented_X_, want[0])
    np.testing.assert_array_equal(est.augmented_y_, want[1])


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"shuffle": False, "extrapolation": 0.5, "k_neighbors": 2},
        {"weighted": True},
        {"weighted": True, "mode": "consume"},
        {"weighted": True, "mode": "Consume"},   # lower-cased, as the regressor reads it
        {"int_X": True},
        {"k_neighbors": 50},
    ],
)
def test_classifier_matches_reference_synthesis(options):
    options = dict(options)
    X, y = labelled((12, 6, 1), labels=["b", "a", "c"])
    if options.pop("int_X", False):
        X = np.round(X * 100).astype(np.int64)
    sw = np.linspace(0.5, 3, len(y)) if options.pop("weighted", False) else None
    mode = options.pop("mode", "passthrough")
    est = SMOTEAugmentedClassifier(RecordingClassifier(), factor=3.0, random_state=9, store_augmented=True,
                                   sample_weight_mode=mode, **options).fit(X, y, sample_weight=sw)
    # 38 synthetic rows shared 24/12/2 by class size; the single "c" row is skipped, its quota lost.
    quotas = {"a": 12, "b": 24, "c": 2}
    want = reference_classifier(X, y, 3.0, quotas, seed=9, sample_weight=sw, mode=mode.lower(), **options)
    np.testing.assert_array_equal(est.augmented_X_, want[0])
    np.testing.assert_array_equal(est.augmented_y_, want[1])
    assert est.augmented_X_.dtype == np.float64 and est.augmented_y_.dtype.kind == "U"
    ((X_fit, y_fit, w_fit),) = est.estimator_.calls_
    assert X_fit is est.augmented_X_
    if want[2] is None:
        assert w_fit is None
    else:
        np.testing.assert_array_equal(w_fit, want[2])
    assert list(vars(est))[-5:] == ["n_features_in_", "augmented_X_", "augmented_y_", "estimator_", "classes_"]


def test_classifier_zero_quota_passes_weights(generator_spy):
    X, y = labelled((6, 4))
    sw = np.arange(10.0)
    est = SMOTEAugmentedClassifier(RecordingClassifier(accept_weights=False), factor=1.04, random_state=0,
                                   sample_weight_mode="consume", store_augmented=True).fit(X, y, sw)
    (X1, y1, w1), (X2, y2, w2) = est.estimator_.calls_
    assert X1 is X2 is est.augmented_X_ and y1 is est.augmented_y_
    np.testing.assert_array_equal(X1, X)
    assert w1 is sw and w2 is None
    # The generator is made (at the start of every fit) but never drawn from.
    rng = np.random.RandomState(1)
    state = rng.get_state()[1].copy()
    SMOTEAugmentedClassifier(RecordingClassifier(), factor=1.04, random_state=rng).fit(X, y)
    np.testing.assert_array_equal(rng.get_state()[1], state)


@pytest.mark.parametrize("shuffle", [True, False])
def test_classifier_factor_one_passes_weights_in_every_mode(shuffle):
    X, y = labelled((6, 4))
    sw = np.arange(10.0)
    est = SMOTEAugmentedClassifier(RecordingClassifier(), factor=1.0, shuffle=shuffle, random_state=3,
                                   sample_weight_mode="consume").fit(X, y, sw)
    ((X_fit, y_fit, w_fit),) = est.estimator_.calls_
    idx = np.random.RandomState(3).permutation(10) if shuffle else np.arange(10)
    np.testing.assert_array_equal(X_fit, X[idx])
    np.testing.assert_array_equal(w_fit, sw[idx])


def test_classifier_all_classes_skipped():
    X, y = labelled((6, 4))
    sw = [1.0] * 10
    est = SMOTEAugmentedClassifier(RecordingClassifier(), factor=2.0, k_neighbors=0, random_state=3,
                                   sample_weight_mode="consume").fit(X, y, sw)
    ((X_fit, y_fit, w_fit),) = est.estimator_.calls_
    idx = np.random.RandomState(3).permutation(10)
    np.testing.assert_array_equal(X_fit, X[idx])
    assert isinstance(w_fit, np.ndarray) and w_fit.shape == (10,)


def test_classifier_errors():
    X, y = labelled((6, 4))
    with pytest.raises(ValueError, match=r"^factor must be >= 1.0 for SMOTE augmentation$"):
        SMOTEAugmentedClassifier(LogisticRegression(), factor=0.99).fit(X, y)
    with pytest.raises(ValueError, match="does not have a 'predict' method"):
        SMOTEAugmentedClassifier(StandardScaler()).fit(X, y)
    sw = np.where(y == 0, 0.0, 1.0)
    with pytest.raises(ValueError, match="Sum of sample_weight must be positive"):
        SMOTEAugmentedClassifier(LogisticRegression(), sample_weight_mode="consume").fit(X, y, sw)
    with pytest.raises(ValueError, match="y should be a 1d array"):
        SMOTEAugmentedClassifier(LogisticRegression()).fit(X, np.column_stack([y, y]))
    est = SMOTEAugmentedClassifier(LogisticRegression(), random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="X has 2 features, but this estimator was fitted with 3 features"):
        est.predict(X[:, :2])
    assert est.score(X, y) > 0.5


# ---- use with scikit-learn ----

@pytest.mark.parametrize(
    "est, make",
    [
        (SMOTEAugmentedClassifier(LogisticRegression(), random_state=0), "classification"),
        (SMOTEAugmentedRegressor(KNeighborsRegressor(), factor=2.0, random_state=0), "regression"),
    ],
)
def test_pipeline_grid_search_pickle(est, make, data):
    if make == "classification":
        X, y = make_classification(n_samples=80, n_features=4, random_state=0)
        grid = {"smoteaugmentedclassifier__k_neighbors": [2, 4]}
    else:
        X, y = data
        grid = {"smoteaugmentedregressor__extrapolation": [0.0, 0.3]}
    search = GridSearchCV(make_pipeline(StandardScaler(), est), grid, cv=3).fit(X, y)
    best = search.best_estimator_
    restored = pickle.loads(pickle.dumps(best))
    np.testing.assert_array_equal(restored.predict(X), best.predict(X))
    assert type(restored[-1].unwrap()) is type(est.estimator)


def test_nested_wrappers_unwrap(data):
    X, y = data
    inner = SMOTEAugmentedRegressor(Ridge(), factor=2.0, random_state=0)
    outer = SMOTEAugmentedRegressor(inner, factor=1.5, random_state=0).fit(X, y)
    assert isinstance(outer.unwrap(), Ridge)
    assert outer.unwrap(deep=False) is outer.estimator_
