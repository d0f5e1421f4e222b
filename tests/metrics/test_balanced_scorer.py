"""make_categorical_balanced_scorer: balancing weights, response methods, keywords,
sign, and use as a scikit-learn scorer (cross-validation, grid search in processes)."""
import inspect
import math
import pathlib
import pickle
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score

from brel.metrics import make_categorical_balanced_scorer, mean_squared_log_error
from brel.metrics import _balanced_scorer as bs


def keys_of(labels):
    keys = np.empty(len(labels), dtype=object)
    for i, label in enumerate(labels):
        keys[i] = (label,)
    return keys


GROUPS = ["a"] * 6 + ["b"] * 2 + ["c"]


@pytest.mark.parametrize("strength, normalize, expected", [
    (1.0, "sum_to_n", (0.5, 1.5, 3.0)),
    (0.5, "sum_to_n", (0.75, 1.125, 2.25)),
    (2.0, "sum_to_n", (0.3, 1.8, 3.6)),
    (0.1, "sum_to_n", (1.0, 1.0, 1.0)),
    (1.0, None, (1.0, 3.0, 6.0)),
    (2.0, "unscaled", (1.0, 6.0, 12.0)),
])
def test_balancing_weights(strength, normalize, expected):
    w = bs._compute_balancing_weights(keys_of(GROUPS), strength, normalize)
    np.testing.assert_allclose(w, np.repeat(expected, [6, 2, 1]), rtol=1e-15)
    assert w.dtype == np.float64


def test_balancing_weights_edge_cases():
    assert bs._compute_balancing_weights(keys_of([]), 1.0).shape == (0,)
    np.testing.assert_array_equal(bs._compute_balancing_weights(keys_of([1, 1.0, True, 2]), 1.0),
                                  [2 / 3, 2 / 3, 2 / 3, 2.0])
    with pytest.raises(TypeError, match="unhashable"):
        bs._compute_balancing_weights(keys_of([[1], [2]]), 1.0)
    with pytest.raises(ValueError, match="NaN"):
        bs._compute_balancing_weights(keys_of(GROUPS), float("nan"))
    with pytest.raises(OverflowError):
        bs._compute_balancing_weights(keys_of(GROUPS), float("inf"))
    with pytest.raises(ValueError, match="could not convert"):
        bs._compute_balancing_weights(keys_of(GROUPS), "strong")


class Recorder:
    """A metric that records what it receives."""

    def __init__(self):
        self.calls = []

    def __call__(self, y_true, y_pred, **kwargs):
        self.calls.append((y_true, y_pred, kwargs))
        return 2.5


@pytest.fixture
def table():
    X = pd.DataFrame({"g": GROUPS, "x": np.arange(9.0)})
    return X, np.arange(9.0) + 1.0


def fitted(X, y):
    return LinearRegression().fit(X[["x"]], y)


class OnX:
    """An estimator that predicts from the numeric column only."""

    def __init__(self, model):
        self.model = model

    def predict(self, X):
        return self.model.predict(X[["x"]])


def test_scorer_passes_weights_and_sign(table):
    X, y = table
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns="g")
    assert scorer(OnX(fitted(X, y)), X, y) == 2.5
    y_true, y_pred, kwargs = rec.calls[0]
    assert y_true is y and list(kwargs) == ["sample_weight"]
    np.testing.assert_allclose(kwargs["sample_weight"], np.repeat([0.5, 1.5, 3.0], [6, 2, 1]))
    assert make_categorical_balanced_scorer(rec, columns=["g"], greater_is_better=False)(OnX(fitted(X, y)), X, y) == -2.5
    assert make_categorical_balanced_scorer(rec, columns=0, greater_is_better=1)(OnX(fitted(X, y)), X, y) == 2.5


def test_keywords_and_user_weights(table):
    X, y = table
    rec = Recorder()
    scorer = make_categorical_balanced_scorer(rec, columns="g", normalize_weights=None, alpha=1, beta=2)
    scorer(OnX(fitted(X, y)), X, y, sample_weight=[2.0] * 9, gamma=3)
    _, _, kwargs = rec.calls[0]
    assert list(kwargs) == ["sample_weight", "alpha", "beta", "gamma"]
    np.testing.assert_allclose(kwargs["sample_weight"], np.repeat([2.0, 6.0, 12.0], [6, 2, 1]))
    scorer(OnX(fitted(X, y)), X, y, sample_weight=None)
    np.testing.assert_allclose(rec.calls[1][2]["sample_weight"], np.repeat([1.0, 3.0, 6.0], [6, 2, 1]))
    for bad, shape in [(np.ones((9, 1)), r"\(9, 1\)"), (3.0, r"\(\)")]:
        with pytest.raises(ValueError, match=rf"^user sample_weight shape {shape} does not match \(n_samples,\) \(9,\)$"):
            scorer(OnX(fitted(X, y)), X, y, sample_weight=bad)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'alpha'"):
        scorer(OnX(fitted(X, y)), X, y, alpha=5)
    twice = make_categorical_balanced_scorer(rec, columns="g", sample_weight=1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'sample_weight'"):
        twice(OnX(fitted(X, y)), X, y)
    assert len(rec.calls) == 2


class Methods:
    def __init__(self, *names):
        for name in names:
            setattr(self, name, lambda X, name=name: name)

    def predict(self, X):
        return "predict"


@pytest.mark.parametrize("response_method, names, used", [
    (None, ["predict_proba"], "predict"),
    ("predict_proba", ["predict_proba"], "predict_proba"),
    ("predict_proba", [], "predict"),
    (["decision_function", "predict_proba"], ["predict_proba"], "predict_proba"),
    (("a", "b"), [], "predict"),
])
def test_response_methods(response_method, names, used):
    rec = Recorder()
    X = np.zeros((3, 1))
    make_categorical_balanced_scorer(rec, response_method=response_method, columns=0)(Methods(*names), X, [1, 2, 3])
    assert rec.calls[0][1] == used


def test_errors(table):
    X, y = table
    for kwargs in [{}, {"columns": None, "greater_is_better": object()}]:
        with pytest.raises(ValueError, match="^columns must be specified to make_categorical_balanced_scorer$"):
            make_categorical_balanced_scorer(mean_squared_log_error, **kwargs)
    with pytest.raises(IndexError, match="columns index out of bounds"):
        make_categorical_balanced_scorer(Recorder(), columns=5)(OnX(fitted(X, y)), X, y)
    with pytest.raises(KeyError):
        make_categorical_balanced_scorer(Recorder(), columns="nope")(OnX(fitted(X, y)), X, y)
    with pytest.raises(TypeError):
        make_categorical_balanced_scorer(Recorder(), response_method=3, columns=0)(Methods(), X, y)
    # An unfitted estimator is not rejected: its own predict fails.
    with pytest.raises(Exception, match="not fitted"):
        make_categorical_balanced_scorer(Recorder(), columns="g")(LinearRegression(), X, y)


def test_nan_and_none_form_their_own_groups():
    X = pd.DataFrame({"g": [1.0, 1.0, 1.0, np.nan, np.nan, 2.0], "h": ["a", "a", "a", None, "b", "b"]})
    rec = Recorder()
    est = Methods()
    make_categorical_balanced_scorer(rec, columns="g", normalize_weights=None)(est, X, np.ones(6))
    np.testing.assert_array_equal(rec.calls[0][2]["sample_weight"], [1, 1, 1, 1.5, 1.5, 3])
    make_categorical_balanced_scorer(rec, columns="h", normalize_weights=None)(est, X, np.ones(6))
    np.testing.assert_array_equal(rec.calls[1][2]["sample_weight"], [1, 1, 1, 3, 1.5, 1.5])


def test_surface():
    sig = inspect.signature(make_categorical_balanced_scorer)
    assert list(sig.parameters) == ["score_func", "response_method", "greater_is_better", "columns",
                                    "balance_strength", "normalize_weights", "kwargs"]
    assert make_categorical_balanced_scorer.__annotations__ == {"balance_strength": "float",
                                                                "normalize_weights": "str"}
    scorer = make_categorical_balanced_scorer(mean_squared_log_error, columns="g")
    assert scorer.__name__ == "scorer"
    assert scorer.__qualname__ == "make_categorical_balanced_scorer.<locals>.scorer"
    assert list(inspect.signature(scorer).parameters) == ["estimator", "X", "y_true", "score_kwargs"]
    assert bs._compute_balancing_weights.__annotations__ == {"balance_strength": "float", "normalize": "str"}


@pytest.fixture
def regression_table():
    rng = np.random.RandomState(0)
    n = 240
    region = rng.choice(["north", "south", "east"], size=n, p=[0.7, 0.2, 0.1])
    X = pd.DataFrame({"x1": rng.rand(n), "x2": rng.rand(n), "code": (region == "north").astype(float)})
    y = np.exp(X.x1 * 2 + X.x2) + (region == "east") * 3 + 10
    return X, y.to_numpy()


def test_cross_validation_and_grid_search(regression_table):
    X, y = regression_table
    scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns="code")
    scores = cross_val_score(Ridge(), X, y, scoring=scorer, cv=KFold(4))
    assert scores.shape == (4,) and np.all(scores < 0)
    by_position = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns=2)
    np.testing.assert_allclose(cross_val_score(Ridge(), X, y, scoring=by_position, cv=KFold(4)), scores)
    search = GridSearchCV(Ridge(), {"alpha": [0.01, 1.0, 100.0]}, scoring=scorer, cv=KFold(3), n_jobs=2).fit(X, y)
    serial = GridSearchCV(Ridge(), {"alpha": [0.01, 1.0, 100.0]}, scoring=scorer, cv=KFold(3)).fit(X, y)
    np.testing.assert_allclose(search.cv_results_["mean_test_score"], serial.cv_results_["mean_test_score"])
    assert search.best_params_ == serial.best_params_


def test_pickles_in_a_fresh_process(regression_table, run_fresh):
    scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns=["code"],
                                              balance_strength=0.5)
    X, y = regression_table
    est = Ridge().fit(X, y)
    expected = scorer(est, X, y)
    blob = pickle.dumps((scorer, est, X, y))
    out = run_fresh(f"import pickle; s, e, X, y = pickle.loads({blob!r}); print(repr(s(e, X, y)))")
    assert float(out) == expected
    clone = pickle.loads(pickle.dumps(scorer))
    assert clone.__qualname__ == scorer.__qualname__ and clone(est, X, y) == expected


def reference_weights(keys, balance_strength, normalize="sum_to_n"):
    """The balancing rule written out with a dictionary of Python keys."""
    groups = {}
    for i, k in enumerate(keys):
        groups.setdefault(k, []).append(i)
    n = len(keys)
    if not groups:
        return np.ones(n)
    n_max = max(len(rows) for rows in groups.values())
    target = int(np.ceil(n_max * float(balance_strength)))
    w = np.ones(n)
    for rows in groups.values():
        if len(rows) < n_max:
            factor = max(len(rows), target) / len(rows)
            if factor > 1.0:
                w[rows] = factor
    if normalize == "sum_to_n":
        s = float(w.sum())
        if s > 0 and np.isfinite(s):
            w *= n / s
    return w


SENTINEL = object()
NAN = float("nan")
KEY_SETS = {
    "numbers of every kind": [1, 1.0, True, np.int64(1), np.float64(1.0), 2, 2.0, -0.0, 0, 0.0, False, 3, 3],
    "strings": ["a", np.str_("a"), "b", "b", "b", "c", "é", "é"],
    "None and a sentinel": [None, None, SENTINEL, SENTINEL, SENTINEL, 1, "x"],
    "pairs": [(1, "a"), (1, "a"), (1, "b"), (1.0, "a"), (2, None), (2, None), (2, None)],
    "large integers": [2**60, 2**60 + 1, 2**60, 7],
    "one NaN object": [NAN, NAN, 1.0, 1.0, 1.0],
    "distinct NaN objects": [float("nan"), float("nan"), 1.0],
    "floats": list(np.round(np.random.RandomState(0).rand(300), 1)),
}


@pytest.mark.parametrize("name", KEY_SETS)
@pytest.mark.parametrize("strength, normalize", [(1.0, "sum_to_n"), (0.5, None), (3.0, "sum_to_n")])
def test_weights_follow_python_key_equality(name, strength, normalize):
    values = KEY_SETS[name]
    keys = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        keys[i] = v if isinstance(v, tuple) else (v,)
    np.testing.assert_array_equal(bs._compute_balancing_weights(keys, strength, normalize),
                                  reference_weights(list(keys), strength, normalize))
    # Keys that are not an object array take the same rule.
    np.testing.assert_array_equal(bs._compute_balancing_weights(list(keys), strength, normalize),
                                  reference_weights(list(keys), strength, normalize))


def far_pair_keys(n=3_000_000, second=2_000_000):
    """Tuple keys of uneven groups; rows 0 and `second` alone share the key ("pair",)."""
    keys = np.empty(n, dtype=object)
    for i in range(n):
        keys[i] = ((i * i) % 1009,)
    keys[0] = keys[second] = ("pair",)
    return keys


# The handlers below act the first time one of brel's own signal checks runs them (the
# grouping sees signals between blocks of keys), whatever the timer's period and the
# machine's load.
ACT_AT_BREL_CHECKS = textwrap.dedent(f"""
    import signal
    import sys
    sys.path.insert(0, {str(pathlib.Path(__file__).parents[1])!r})
    from signal_sites import run_by_brel

    def act_at_a_brel_check(act):
        # Calls act() at the first of brel's signal checks that runs the handler, until
        # it returns true.
        done = []
        def handler(signum, frame):
            if not done and run_by_brel() and act():
                done.append(True)
                signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
""")


# A handler that rewrites a row of the keys while they are grouped: the weights are those
# of the keys as the grouping read them (the row was read before the first check); one
# that resizes the keys array, which frees what the grouping reads, ends the call with
# RuntimeError.
@pytest.mark.parametrize("change, outcome", [
    pytest.param("keys[0] = 'a'", "weights of the keys as they were", id="rewrites the first row of a group"),
    pytest.param("keys.resize(2 * len(keys), refcheck=False)",
                 "RuntimeError: an array that brel reads was changed while it was being read", id="moves the array"),
])
def test_signal_handler_changing_the_keys_while_they_are_grouped(change, outcome, run_fresh, tmp_path):
    out = run_fresh(textwrap.dedent(inspect.getsource(far_pair_keys)) + ACT_AT_BREL_CHECKS + textwrap.dedent(f"""
        import numpy as np
        from brel.metrics._balanced_scorer import _compute_balancing_weights

        keys = far_pair_keys()
        def change():
            {change}
            return True
        act_at_a_brel_check(change)
        try:
            np.save({str(tmp_path / "w.npy")!r}, _compute_balancing_weights(keys, 1.0, None))
            print("weights of the keys as they were")
        except RuntimeError as e:
            print(f"RuntimeError: {{e}}")
    """))
    assert out == outcome + "\n"
    if outcome.startswith("weights"):
        expected = reference_weights(list(far_pair_keys()), 1.0, None)
        np.testing.assert_array_equal(np.load(tmp_path / "w.npy"), expected)


def test_signal_handler_rewriting_the_index_of_keys_grouped_by_the_dictionary(run_fresh):
    out = run_fresh(ACT_AT_BREL_CHECKS + textwrap.dedent("""
        import gc
        from brel.metrics._balanced_scorer import _compute_balancing_weights

        class Label:
            pass

        label = Label()
        keys = [(label,) if i % 2 else (i,) for i in range(400_000)]  # a list of keys
        def rewrite():
            # The grouping's index, once it holds the label's key.
            for d in gc.get_objects():
                if type(d) is dict and (label,) in d:
                    d[(label,)] = 10**9
                    return True
            return False
        act_at_a_brel_check(rewrite)
        try:
            _compute_balancing_weights(keys, 1.0)
        except RuntimeError as e:
            print(e)
    """))
    assert out == "the key index changed during grouping\n"
