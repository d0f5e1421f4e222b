"""MixtureOfExpertsRegressor: construction, checks, training splits, aggregation rules
and routing."""
import inspect
import pickle

import joblib
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import BayesianRidge

import brel.ensemble
from brel.ensemble import MixtureOfExpertsRegressor
from brel.ensemble import _mixture_of_experts as moe_module
from spread_models import FailingFit, FixedSpread, LinearSpread

PARAMS = [
    ("estimator", None),
    ("n_estimators", 10),
    ("split", "kmeans"),
    ("sampling_factor", 2.0),
    ("n_clusters", 5),
    ("random_state", None),
    ("routing", "confidence"),
    ("n_active", 2),
    ("aggregation_method", "mixture"),
    ("copy_X_y_train", True),
    ("epsilon", 1e-09),
    ("n_jobs", None),
    ("distance_cols", None),
]


def test_package_and_class_surface():
    assert brel.ensemble.__all__ == ["VotingRegressor", "MixtureOfExpertsRegressor"]
    assert MixtureOfExpertsRegressor.__module__ == "brel.ensemble._mixture_of_experts"
    assert [b.__name__ for b in MixtureOfExpertsRegressor.__bases__] == ["BaseEstimator", "RegressorMixin"]
    params = list(inspect.signature(MixtureOfExpertsRegressor).parameters.values())
    assert [(p.name, p.default) for p in params] == PARAMS
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_constructor_stores_arguments_unchanged():
    est, mask, rng = BayesianRidge(), [1, 0], np.random.RandomState(0)
    model = MixtureOfExpertsRegressor(est, 0, "RANDOM", -1.0, 0, rng, "x", 7, "y", 0, -1, 2, mask)
    assert model.estimator is est and model.distance_cols is mask and model.random_state is rng
    assert (model.split, model.n_active, model.epsilon) == ("RANDOM", 7, -1)
    assert set(vars(model)) == {name for name, _ in PARAMS}
    copy = clone(model)
    assert copy.get_params(deep=False).keys() == model.get_params(deep=False).keys()


@pytest.mark.parametrize(
    "params, message",
    [
        (dict(estimator=None), "estimator must be provided"),
        (dict(n_estimators=0, n_active=0), "n_estimators must be positive, got 0"),
        (dict(n_estimators=-1.5), "n_estimators must be positive, got -1"),
        (dict(n_active=0, split="bad"), "n_active must be positive, got 0"),
        (dict(n_estimators=2, n_active=3), "n_active cannot exceed n_estimators, got 3 > 2"),
        (dict(split="Random", routing="bad"), "split must be 'random' or 'kmeans', got Random"),
        (dict(routing="Distance"), "routing must be 'confidence' or 'distance', got Distance"),
        (
            dict(aggregation_method="mean", sampling_factor=0),
            "aggregation_method must be 'mixture', 'inverse_variance', or 'simple', got mean",
        ),
        (dict(sampling_factor=0, n_clusters=0), "sampling_factor must be positive, got 0.000000"),
        (dict(sampling_factor=np.float64(-0.5)), "sampling_factor must be positive, got -0.500000"),
        (dict(split="random", n_clusters=0), "n_clusters must be positive, got 0"),
        (dict(epsilon=-0.001), "epsilon must be positive, got -0.001000"),
        (dict(n_clusters=6), "n_clusters (6) cannot exceed number of samples (5)"),
        (dict(distance_cols=[True, False]), r"distance_cols mask length must equal n_features (3), got 2"),
        (dict(distance_cols=[False, False, False]), "distance_cols must select at least one column"),
    ],
)
def test_fit_checks_in_order(params, message):
    X, y = np.random.RandomState(0).rand(5, 3), np.arange(5.0)
    params = {"estimator": BayesianRidge(), "n_estimators": 3, "n_clusters": 2, **params}
    model = MixtureOfExpertsRegressor(**params)
    with pytest.raises(ValueError) as info:
        model.fit(X, y)
    assert str(info.value) == message
    stored = set(vars(model)) - {name for name, _ in PARAMS}
    # The parameter checks run before anything is stored; the mask checks after the
    # generator and the training copies.
    expected = {"random_state_", "X_train_", "y_train_", "estimator_train_indices_"}
    assert stored == (expected if "distance_cols" in message else set())


def test_fit_check_edges():
    X, y = np.random.RandomState(0).rand(5, 3), np.arange(5.0)
    with pytest.raises(ValueError, match="inconsistent numbers of samples"):
        MixtureOfExpertsRegressor(None).fit(X, y[:4])
    with pytest.raises(TypeError):
        MixtureOfExpertsRegressor(BayesianRidge(), n_estimators="3").fit(X, y)
    with pytest.raises(IndexError):
        MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=2, n_clusters=2, distance_cols=True).fit(X, y)
    # Accepted limits: n_active == n_estimators, n_clusters == rows for k-means, more
    # clusters than rows for the random split.
    MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=2, n_active=2, n_clusters=5).fit(X, y)
    MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=2, split="random", n_clusters=50).fit(X, y)


@pytest.mark.parametrize(
    "rows, experts, factor, expected",
    [(100, 10, 2.0, 20), (5, 2, 1.0, 2), (7, 2, 1.0, 4), (3, 10, 1.0, 1), (9, 2, 1.0, 4)],
)
def test_get_n_samples_rounds_half_to_even_with_floor_one(rows, experts, factor, expected):
    model = MixtureOfExpertsRegressor(n_estimators=experts, sampling_factor=factor)
    assert model._get_n_samples(np.zeros((rows, 2))) == expected
    assert type(model.n_samples_) is int and model.n_samples_ == expected


def test_random_split_draws_and_fitted_state(data):
    X, y = data
    rng = np.random.RandomState(3)
    model = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=4, split="random", random_state=rng)
    model.fit(X, y)
    assert model.random_state_ is rng
    replay = np.random.RandomState(3)
    expected = [replay.choice(len(X), size=60, replace=True) for _ in range(4)]
    assert model.n_samples_ == 60
    for got, want, expert, centre in zip(
        model.estimator_train_indices_, expected, model.estimators_, model.estimator_centers_
    ):
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(centre, X[want].mean(axis=0))
        np.testing.assert_allclose(expert.center_, X[want].mean(axis=0))
    assert len(model.estimators_) == 4 and model.estimators_[0] is not model.estimator
    assert model.X_train_ is not X and np.array_equal(model.X_train_, X) and model.y_train_.ndim == 1
    assert model.distance_cols_.dtype == bool and model.distance_cols_.all()
    assert not hasattr(model, "kmeans_") and not hasattr(model, "target_clusters_")
    assert not hasattr(model, "n_features_in_")


def test_kmeans_split_draws_in_documented_order(data):
    X, y = data
    mask = np.array([True, False, True])
    model = MixtureOfExpertsRegressor(
        LinearSpread(), n_estimators=5, n_clusters=3, random_state=7, distance_cols=mask
    ).fit(X, y)
    assert model.distance_cols_ is mask
    replay = np.random.RandomState(7)
    kmeans = KMeans(n_clusters=3, random_state=replay, n_init="auto").fit(X[:, mask])
    targets = replay.choice(3, 5)
    np.testing.assert_array_equal(model.target_clusters_, targets)
    assert model.kmeans_.random_state is model.random_state_
    assert model.cluster_centers_masked_ is model.kmeans_.cluster_centers_
    np.testing.assert_array_equal(model.cluster_centers_masked_, kmeans.cluster_centers_)
    diff = X[:, mask][:, None, :] - kmeans.cluster_centers_[None]
    weights = 1.0 / (np.sqrt((diff**2).sum(axis=2)) + 1e-09)
    weights = weights / weights.sum(axis=0, keepdims=True)
    for i, got in enumerate(model.estimator_train_indices_):
        want = replay.choice(len(X), size=model.n_samples_, replace=True, p=weights[:, targets[i]])
        np.testing.assert_array_equal(got, want)
    # Centres cover every column, the unmasked one included.
    np.testing.assert_array_equal(
        model.estimator_centers_[0], X[model.estimator_train_indices_[0]].mean(axis=0)
    )


def test_integer_seed_repeats_and_mask_is_a_mask(data):
    X, y = data
    first = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=3, random_state=1).fit(X, y)
    second = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=3, random_state=1).fit(X, y)
    for a, b in zip(first.estimator_train_indices_, second.estimator_train_indices_):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(first.target_clusters_, second.target_clusters_)
    model = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=2, distance_cols=[0, 2, 0]).fit(X, y)
    np.testing.assert_array_equal(model.distance_cols_, [False, True, False])


def test_copy_false_keeps_no_training_data_and_refit_keeps_old_attributes(data):
    X, y = data
    model = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=2, copy_X_y_train=False, random_state=0)
    model.fit(X, y)
    assert not hasattr(model, "X_train_") and not hasattr(model, "estimator_train_indices_")
    model.set_params(copy_X_y_train=True).fit(X, y[:, None])
    assert model.y_train_.shape == (len(X), 1)
    kmeans = model.kmeans_
    model.set_params(split="random").fit(X, y)
    assert model.kmeans_ is kmeans


def test_expert_failure_is_wrapped_with_context(data):
    X, y = data
    model = MixtureOfExpertsRegressor(FailingFit(), n_estimators=2, split="random", random_state=0)
    with pytest.raises(RuntimeError, match="^Expert failed to fit: bad$") as info:
        model.fit(X, y)
    assert isinstance(info.value.__context__, ValueError) and info.value.__cause__ is None
    assert model.estimators_ == [] and not model.estimator_centers_.any()
    assert model.n_samples_ == 120


def test_kmeans_failure_is_wrapped(data):
    X, y = data
    model = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=2, n_clusters=2.5)
    with pytest.raises(RuntimeError, match="^K-means clustering failed: ") as info:
        model.fit(X, y)
    assert info.value.__context__ is not None


# ---- aggregation rules ----

TWO = (np.array([[0.0], [2.0]]), np.array([[1.0], [1.0]]))


@pytest.mark.parametrize(
    "method, means, stds, weights, mean, std",
    [
        ("simple", *TWO, None, 1.0, 1.0),
        ("inverse_variance", *TWO, None, 1.0, np.sqrt((1 + 1e-09) / 2)),
        ("mixture", *TWO, None, 1.0, np.sqrt(2.0)),
        ("mixture", *TWO, [2, 6], 1.5, np.sqrt(1.75)),
        ("inverse_variance", np.array([[0.0], [3.0]]), np.array([[1.0], [2.0]]), None, 0.6, np.sqrt(0.8)),
        ("simple", np.array([[5.0], [5.0]]), np.zeros((2, 1)), None, 5.0, 0.0),
        ("inverse_variance", np.array([[5.0], [5.0]]), np.zeros((2, 1)), None, 5.0, np.sqrt(1e-09 / 2)),
        ("mixture", np.array([[5.0], [5.0]]), np.zeros((2, 1)), None, 5.0, np.sqrt(1e-09)),
        ("mixture", np.array([[3.0]]), np.array([[0.5]]), None, 3.0, 0.5),
        ("inverse_variance", np.array([[3.0]]), np.array([[0.5]]), None, 3.0, np.sqrt(0.25 + 1e-09)),
    ],
)
def test_aggregation_rules(method, means, stds, weights, mean, std):
    model = MixtureOfExpertsRegressor(aggregation_method=method)
    got_mean, got_std = model._aggregate_predictions(means, stds, weights)
    assert got_mean.shape == got_std.shape == (1,)
    np.testing.assert_allclose(got_mean, [mean], rtol=1e-7)
    np.testing.assert_allclose(got_std, [std], rtol=1e-7, atol=1e-12)


@pytest.mark.parametrize(
    "method, float32_result",
    [("simple", np.float32), ("inverse_variance", np.float32), ("mixture", np.float64)],
)
def test_aggregation_per_output_columns(method, float32_result):
    rng = np.random.RandomState(0)
    means, stds = rng.randn(3, 4, 2), rng.rand(3, 4, 2)
    model = MixtureOfExpertsRegressor(aggregation_method=method)
    mean, std = model._aggregate_predictions(means, stds)
    assert mean.shape == std.shape == (4, 2) and mean.dtype == np.float64
    for j in range(2):
        col_mean, col_std = model._aggregate_predictions(means[:, :, j], stds[:, :, j])
        np.testing.assert_allclose(mean[:, j], col_mean, rtol=1e-12)
        np.testing.assert_allclose(std[:, j], col_std, rtol=1e-12)
    float32_mean, _ = model._aggregate_predictions(means.astype(np.float32), stds.astype(np.float32))
    # NumPy's promotion rules: the mixture rule's float64 weights widen float32 input.
    assert float32_mean.dtype == float32_result


def test_unknown_aggregation_method():
    model = MixtureOfExpertsRegressor(aggregation_method=3)
    with pytest.raises(ValueError, match="^Unknown aggregation method: 3$"):
        model._aggregate_predictions([[1.0]], [[1.0]])


# ---- prediction and routing ----


def fixed_model(routing, experts, centers, n_active=2, method="mixture", **params):
    model = MixtureOfExpertsRegressor(
        FixedSpread(), n_estimators=len(experts), routing=routing, n_active=n_active,
        aggregation_method=method, **params,
    )
    model.estimators_ = experts
    model.estimator_centers_ = np.asarray(centers, dtype=float)
    model.distance_cols_ = np.ones(model.estimator_centers_.shape[1], dtype=bool)
    return model


def test_distance_routing_weights_by_inverse_distance(predict_calls):
    experts = [FixedSpread(0.0, 1.0), FixedSpread(4.0, 1.0), FixedSpread(100.0, 1.0)]
    model = fixed_model("distance", experts, [[0.0], [4.0], [50.0]])
    mean, std = model.predict([[1.0]], return_std=True)
    np.testing.assert_allclose(mean, [1.0], rtol=1e-8)
    np.testing.assert_allclose(std, [2.0], rtol=1e-8)
    # One row: its nearest expert answers the probe and then its row task.
    assert predict_calls == [(0.0, 1), (0.0, 1), (4.0, 1)]


def test_distance_routing_makes_one_probe_and_n_times_k_row_calls(predict_calls):
    experts = [FixedSpread(float(i), 1.0) for i in range(4)]
    model = fixed_model("distance", experts, [[0.0], [1.0], [2.0], [3.0]], method="simple")
    mean = model.predict(np.array([[0.1], [2.9], [1.2]]))
    assert len(predict_calls) == 1 + 3 * 2 and all(rows == 1 for _, rows in predict_calls)
    np.testing.assert_allclose(mean, [0.5, 2.5, 1.5])


def test_distance_routing_respects_mask_and_fallback():
    experts = [FixedSpread(0.0, 1.0), FixedSpread(1.0, 1.0)]
    model = fixed_model("distance", experts, [[0.0, 100.0], [10.0, 0.0]], n_active=1)
    model.distance_cols_ = np.array([True, False])
    np.testing.assert_array_equal(model.predict([[1.0, 0.0]]), [0.0])
    del model.distance_cols_
    model.distance_cols = [True, False, True]  # wrong length: all columns, silently
    np.testing.assert_array_equal(model.predict([[1.0, 0.0]]), [1.0])


def test_mixture_with_one_active_expert_floors_spread():
    model = fixed_model("distance", [FixedSpread(2.0, 0.0), FixedSpread(9.0, 0.0)], [[0.0], [9.0]], n_active=1)
    mean, std = model.predict([[0.0]], return_std=True)
    np.testing.assert_array_equal(mean, [2.0])
    np.testing.assert_allclose(std, [np.sqrt(1e-09)])


def test_confidence_routing_picks_smallest_spread_per_row():
    experts = [FixedSpread([0.0, 10.0], [1.0, 9.0]), FixedSpread([2.0, 20.0], [3.0, 1.0]),
               FixedSpread([4.0, 30.0], [2.0, 2.0])]
    model = fixed_model("confidence", experts, [[0.0]] * 3, method="simple")
    mean, std = model.predict(np.zeros((2, 1)), return_std=True)
    # Row 0: experts 0 and 2; row 1: experts 1 and 2.
    np.testing.assert_allclose(mean, [2.0, 25.0])
    np.testing.assert_allclose(std, [np.sqrt(2.5), np.sqrt(2.5)])


class RowSpread(FixedSpread):
    """Predicts its own index as the mean and a given spread per row."""

    def predict(self, X, return_std=False):
        return np.full(len(X), float(self.mean)), np.asarray(self.std)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n_experts, n_active", [(1, 1), (3, 1), (3, 3), (12, 2), (12, 5)])
def test_confidence_ranking_is_numpys_argsort(dtype, n_experts, n_active):
    rng = np.random.RandomState(n_experts * 10 + n_active)
    # Few distinct values, so many columns hold equal spreads; NaN, signed zeros and
    # infinity too.
    choices = np.array([0.5, 1.0, 2.0, 0.0, -0.0, np.inf, np.nan, 3.0])
    stds = rng.choice(choices, size=(n_experts, 400), p=[0.2, 0.2, 0.2, 0.1, 0.1, 0.05, 0.05, 0.1])
    stds[:, :100] = rng.rand(n_experts, 100)  # distinct spreads
    stds = stds.astype(dtype)
    experts = [RowSpread(i, stds[i]) for i in range(n_experts)]
    model = fixed_model("confidence", experts, np.zeros((n_experts, 1)), n_active=n_active)
    seen = {}

    def capture(means, spreads, weights=None):
        seen["chosen"] = means
        return means[0], spreads[0]

    model._aggregate_predictions = capture
    model.predict(np.zeros((400, 1)))
    expected = np.argsort(stds, axis=0)[:n_active, :]
    np.testing.assert_array_equal(seen["chosen"], expected.astype(float))


@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_multi_output_shapes(routing):
    experts = [FixedSpread(np.array([1.0, 2.0]), np.array([1.0, 3.0]), n_outputs=2),
               FixedSpread(np.array([3.0, 4.0]), np.array([2.0, 1.0]), n_outputs=2)]
    model = fixed_model(routing, experts, [[0.0], [1.0]], method="simple")
    mean, std = model.predict(np.zeros((3, 1)), return_std=True)
    assert mean.shape == std.shape == (3, 2)
    np.testing.assert_allclose(mean, [[2.0, 3.0]] * 3)
    one_column = [FixedSpread(1.0, 1.0, n_outputs=1), FixedSpread(3.0, 1.0, n_outputs=1)]
    assert fixed_model(routing, one_column, [[0.0], [1.0]]).predict(np.zeros((3, 1))).shape == (3, 1)


@pytest.mark.parametrize("routing", ["confidence", "distance"])
def test_predict_end_to_end_and_return_std_truth(data, routing):
    X, y = data
    model = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=4, routing=routing, random_state=0).fit(X, y)
    mean = model.predict(X[:10])
    assert mean.shape == (10,) and np.abs(mean - y[:10]).max() < 0.1
    pair = model.predict(X[:10], return_std="yes")
    assert isinstance(pair, tuple) and np.array_equal(pair[0], mean) and (pair[1] > 0).all()
    assert isinstance(model.predict(X[:10], return_std=0), np.ndarray)
    assert model.score(X, y) > 0.99


def test_keyword_arguments_reach_every_expert(data):
    X, y = data
    model = MixtureOfExpertsRegressor(
        LinearSpread(), n_estimators=3, routing="distance", aggregation_method="simple", random_state=0
    ).fit(X, y)
    _, std = model.predict(X[:4], return_std=True)
    _, scaled = model.predict(X[:4], return_std=True, scale=3.0)
    np.testing.assert_allclose(scaled, 3.0 * std)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'return_std'"):
        model._route_distance(X[:2], return_std=False)


def test_predict_errors(data):
    X, y = data
    with pytest.raises(NotFittedError):
        MixtureOfExpertsRegressor(LinearSpread()).predict(X)
    model = MixtureOfExpertsRegressor(LinearSpread(), n_estimators=2, random_state=0).fit(X, y)
    with pytest.raises(ValueError, match="NaN"):
        model.predict(np.full((2, 3), np.nan))
    model.set_params(routing="nearest")
    with pytest.raises(ValueError, match="^Unknown routing strategy: nearest$"):
        model.predict(X)
    model.set_params(routing="confidence", aggregation_method="median")
    with pytest.raises(ValueError, match="^Unknown aggregation method: median$"):
        model.predict(X)
    model.set_params(routing="distance")
    with pytest.raises(ValueError, match="^Unknown aggregation method: median$"):
        model.predict(X)
    model.set_params(aggregation_method="mixture")
    with pytest.raises(IndexError):
        model.predict(X[:, :2])


class OneValue(FixedSpread):
    def predict(self, X, return_std=False):
        return np.zeros(len(X))


def test_expert_without_a_spread_pair_fails_cleanly():
    model = fixed_model("distance", [OneValue(), OneValue()], [[0.0], [1.0]])
    with pytest.raises(ValueError):
        model.predict([[0.0], [1.0]])
    model = fixed_model("confidence", [OneValue(), OneValue()], [[0.0], [1.0]])
    with pytest.raises(Exception):
        model.predict([[0.0], [1.0]])
    model.estimators_ = []
    with pytest.raises(Exception):
        model.predict([[0.0]])


# ---- parallel work ----


class RecordingParallel:
    """Stands in for joblib.Parallel: records its arguments and runs every task after
    a pickle round trip, as a process backend would."""

    calls = []

    def __init__(self, **kwargs):
        RecordingParallel.calls.append(kwargs)

    def __call__(self, tasks):
        results = []
        for fn, args, kwargs in tasks:
            shipped = pickle.loads(pickle.dumps(fn))
            results.append(shipped(*args, **kwargs))
        return results


@pytest.mark.parametrize(
    "split, routing, backends, task",
    [
        ("random", "confidence", [{"n_jobs": 3, "backend": "threading"}, {"n_jobs": 3}], "_fit_single_expert_random"),
        ("kmeans", "distance", [{"n_jobs": 3}, {"n_jobs": 3}], "_fit_single_expert_kmeans"),
    ],
)
def test_parallel_is_looked_up_at_call_time_and_tasks_pickle(monkeypatch, data, split, routing, backends, task):
    X, y = data
    RecordingParallel.calls = []
    monkeypatch.setattr(moe_module, "Parallel", RecordingParallel)
    seen = []
    real_delayed = moe_module.delayed

    def spy_delayed(fn):
        seen.append(fn.__qualname__)
        return real_delayed(fn)

    monkeypatch.setattr(moe_module, "delayed", spy_delayed)
    model = MixtureOfExpertsRegressor(
        LinearSpread(), n_estimators=3, split=split, routing=routing, n_jobs=3, random_state=0
    ).fit(X, y)
    model.predict(X[:5])
    assert RecordingParallel.calls == backends
    method = "_fit_random_split" if split == "random" else "_fit_kmeans_split"
    route = "_route_confidence._predict_expert" if routing == "confidence" else "_route_distance._predict_point"
    prefix = "MixtureOfExpertsRegressor."
    assert seen[0] == f"{prefix}{method}.<locals>.{task}"
    assert seen[-1] == prefix + route.replace(".", ".<locals>.")


@pytest.mark.parametrize("backend", [None, "multiprocessing"])
@pytest.mark.parametrize("split", ["random", "kmeans"])
def test_one_job_and_two_jobs_agree(data, split, backend):
    X, y = data
    results = {}
    for n_jobs in (None, 2):
        with joblib.parallel_config(backend=backend) if backend else _nothing():
            model = MixtureOfExpertsRegressor(
                LinearSpread(), n_estimators=4, split=split, n_jobs=n_jobs, random_state=0
            ).fit(X, y)
            results[n_jobs] = [model.predict(X[:20], return_std=True)]
            model.set_params(routing="distance")
            results[n_jobs].append(model.predict(X[:20], return_std=True))
    for (m1, s1), (m2, s2) in zip(results[None], results[2]):
        np.testing.assert_array_equal(m1, m2)
        np.testing.assert_array_equal(s1, s2)


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


# ---- scikit-learn workflows ----


def test_pickle_clone_and_fresh_interpreter(data, same_in_fresh_interpreter):
    X, y = data
    model = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=3, routing="distance", random_state=0).fit(X, y)
    expected = model.predict(X[:5], return_std=True)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.predict(X[:5], return_std=True)[1], expected[1])
    fresh = clone(model)
    assert not hasattr(fresh, "estimators_") and fresh.get_params()["estimator__alpha_1"] == 1e-06
    assert same_in_fresh_interpreter(model, X[:5])


def test_pipeline_grid_search_and_feature_names(data):
    pd = pytest.importorskip("pandas")
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    X, y = data
    pipe = make_pipeline(StandardScaler(), MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=3, random_state=0))
    search = GridSearchCV(pipe, {"mixtureofexpertsregressor__n_active": [1, 2]}, cv=3, n_jobs=2).fit(X, y)
    assert search.best_score_ > 0.99
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    model = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=3, random_state=0).fit(frame, y)
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c"])
    with pytest.warns(UserWarning, match="X does not have valid feature names, but MixtureOfExpertsRegressor"):
        model.predict(X[:3])
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        model.predict(frame.rename(columns={"a": "z"}))
    model.fit(X, y)
    assert not hasattr(model, "feature_names_in_")


@pytest.mark.parametrize("ensemble", ["brel voting", "scikit-learn stacking"])
def test_other_ensembles_take_the_mixture_as_a_regressor(data, ensemble):
    from sklearn.base import is_regressor
    from sklearn.ensemble import StackingRegressor
    from sklearn.linear_model import LinearRegression, Ridge

    X, y = data
    moe = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=3, split="random", random_state=0)
    assert is_regressor(moe)
    members = [("moe", moe), ("ridge", Ridge(alpha=0.5))]
    if ensemble == "brel voting":
        model = brel.ensemble.VotingRegressor(members).fit(X, y)
        expected = (clone(moe).fit(X, y).predict(X) + Ridge(alpha=0.5).fit(X, y).predict(X)) / 2
        np.testing.assert_allclose(model.predict(X), expected)
    else:
        model = StackingRegressor(members, final_estimator=LinearRegression(), cv=3).fit(X, y)
        assert model.named_estimators_["moe"].estimators_ and model.score(X, y) > 0.99


def test_help_renders():
    import pydoc

    assert "MixtureOfExpertsRegressor" in pydoc.render_doc(MixtureOfExpertsRegressor)


def test_help_lists_methods():
    import pydoc

    text = pydoc.render_doc(MixtureOfExpertsRegressor, renderer=pydoc.plaintext)
    assert "Methods defined here:" in text
    assert "fit(self, X, y)" in text and "predict(self, X, return_std=False" in text


class EmptiesTheEnsemble(FixedSpread):
    """Clears the fitted expert list of the model it is given while predicting."""

    def predict(self, X, return_std=False):
        self.victim.estimators_.clear()
        return np.zeros(len(X)), np.ones(len(X))


class NotArrays(FixedSpread):
    def predict(self, X, return_std=False):
        return object(), "abc"


@pytest.mark.parametrize("routing, expert, error", [
    ("distance", EmptiesTheEnsemble, IndexError),
    ("confidence", NotArrays, IndexError),
    ("distance", NotArrays, TypeError),
])
def test_hostile_experts_end_in_exceptions(routing, expert, error):
    experts = [expert(), expert(), expert()]
    model = fixed_model(routing, experts, np.zeros((3, 2)))
    for e in experts:
        e.victim = model
    with pytest.raises(error):
        model.predict(np.zeros((4, 2)))


class Stop(BaseException):
    pass


class StopsFitting(FixedSpread):
    def fit(self, X, y):
        raise Stop()


def test_exceptions_outside_exception_pass_unwrapped(data):
    X, y = data
    model = MixtureOfExpertsRegressor(StopsFitting(), n_estimators=2, split="random")
    with pytest.raises(Stop):
        model.fit(X, y)
