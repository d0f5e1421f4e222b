"""Python code that an augmentation runs in the middle of a call (a generator's draw, a
weight's comparison, product or float()) may resize the caller's own X or y.  The rows
the call then puts together would not line up (X of one length beside y and weights of
another, or rows of zeros): the augmentation functions end with RuntimeError instead of
returning them, and the wrappers instead of fitting their inner estimator on them.  Each
case runs in a fresh interpreter, since the fault it guards against can be a crash."""
import numpy as np
import pytest
from children import run_children

from brel.augmentation import resample_augment

CHILD = """
import sys
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
import brel.augmentation as A

entry, trigger, role = sys.argv[1:4]
n = 3_000
rng = np.random.RandomState(0)
X = rng.uniform(1.0, 2.0, (n, 3))
X[:, 0] = rng.choice(4, size=n, p=[0.6, 0.25, 0.1, 0.05])
y = X[:, 0].copy() if entry.endswith("Classifier") else rng.uniform(1.0, 2.0, n)
victim = {"X": X, "y": y}[role]
changed = []


def change():
    # Once: the caller's array grows (new rows of zeros) or, for a weight, shrinks.
    if not changed:
        rows = 10 if trigger == "weight" else 2 * n + 7
        victim.resize((rows,) + victim.shape[1:], refcheck=False)
        changed.append(True)


class Draws(np.random.RandomState):
    # A generator whose first draw, of any kind, changes the caller's array once it is made.
    def _drawn(name):
        def draw(self, *args, **kwargs):
            out = getattr(np.random.RandomState, name)(self, *args, **kwargs)
            change()
            return out
        return draw
    for _name in ("choice", "randint", "rand", "normal", "permutation", "shuffle"):
        locals()[_name] = _drawn(_name)


class Weight(float):
    # A weight whose comparisons, products and conversion change the caller's array.
    def _changing(name):
        def method(self, *args):
            change()
            return getattr(float, name)(self, *args)
        return method
    for _name in ("__float__", "__lt__", "__le__", "__gt__", "__ge__", "__mul__", "__rmul__",
                  "__truediv__", "__rtruediv__", "__add__", "__radd__"):
        locals()[_name] = _changing(_name)


class Recorder(BaseEstimator):
    # The inner estimator: notes the rows it is fitted on.
    fitted_on = []

    def fit(self, X, y, sample_weight=None):
        lengths = {len(X), len(y)} | (set() if sample_weight is None else {len(sample_weight)})
        Recorder.fitted_on.append(lengths)
        return self

    def predict(self, X):
        return np.zeros(len(X))


class RecordingRegressor(RegressorMixin, Recorder):
    pass


class RecordingClassifier(ClassifierMixin, Recorder):
    pass


draws = Draws(0) if trigger == "draw" else 0
weights = np.array([Weight(1.0 + i % 3) for i in range(n)], dtype=object) if trigger == "weight" else None
mode = "generate" if trigger == "weight" else "passthrough"
calls = {
    "resample_augment": lambda: A.resample_augment(X, y, factor=2.0, random_state=draws),
    "gaussian_augment": lambda: A.gaussian_augment(X, y, factor=2.0, X_std=0.1, shuffle=False, random_state=draws),
    "smote_augment": lambda: A.smote_augment(X, y, factor=2.0, random_state=draws),
    "histogram_augment": lambda: A.histogram_augment(X, y, factor=2.0, random_state=draws, sample_weight=weights,
                                                     sample_weight_mode=mode),
    "category_balance_augment": lambda: A.category_balance_augment(
        X, y, columns=[0], random_state=draws, sample_weight=weights, sample_weight_mode=mode),
    "ResampleAugmentedRegressor": lambda: A.ResampleAugmentedRegressor(
        RecordingRegressor(), factor=2.0, random_state=draws).fit(X, y),
    "GaussianAugmentedClassifier": lambda: A.GaussianAugmentedClassifier(
        RecordingClassifier(), factor=2.0, random_state=draws).fit(X, y),
    "SMOTEAugmentedClassifier": lambda: A.SMOTEAugmentedClassifier(
        RecordingClassifier(), factor=2.0, random_state=draws).fit(X, y),
    "HistogramAugmentedRegressor": lambda: A.HistogramAugmentedRegressor(
        RecordingRegressor(), factor=2.0, random_state=draws, sample_weight_mode=mode).fit(
            X, y, sample_weight=weights),
    "CategoryBalanceAugmentedClassifier": lambda: A.CategoryBalanceAugmentedClassifier(
        RecordingClassifier(), columns=[0], random_state=draws, sample_weight_mode=mode).fit(
            X, y, sample_weight=weights),
}
try:
    out = calls[entry]()
    if isinstance(out, tuple):
        outcome = "returned rows of lengths " + str(sorted({len(a) for a in out if a is not None}))
    else:
        outcome = "fitted"
except RuntimeError as e:
    outcome = f"RuntimeError: {e}"
if not changed:
    outcome = "the array was never changed"
misaligned = [lengths for lengths in Recorder.fitted_on if len(lengths) > 1]
print(outcome)
print(f"fitted on rows that do not line up: {misaligned}" if misaligned else "never fitted on misaligned rows")
"""

FUNCTIONS = ["resample_augment", "gaussian_augment", "smote_augment", "histogram_augment", "category_balance_augment"]
WRAPPERS = ["ResampleAugmentedRegressor", "GaussianAugmentedClassifier", "SMOTEAugmentedClassifier"]
CASES = (
    [(entry, "draw", role) for entry in FUNCTIONS + WRAPPERS for role in ("X", "y")]
    + [(entry, "weight", role)
       for entry in ("histogram_augment", "category_balance_augment", "HistogramAugmentedRegressor",
                     "CategoryBalanceAugmentedClassifier")
       for role in ("X", "y")]
)


@pytest.fixture(scope="module")
def outcomes():
    return run_children(CHILD, CASES)


@pytest.mark.parametrize("case", CASES, ids=" | ".join)
def test_an_input_changed_by_python_code_the_call_runs_ends_it_with_runtime_error(case, outcomes):
    returncode, out, err = outcomes[case]
    assert returncode == 0, f"exit {returncode}: {err[-3000:]}"
    assert out == ("RuntimeError: an array that brel reads was changed while it was being read\n"
                   "never fitted on misaligned rows\n")



class _ChangesThenFails(np.random.RandomState):
    """A generator whose first draw grows the caller's X, then raises `error`."""

    def __init__(self, X, error):
        super().__init__(0)
        self.X, self.error = X, error

    def choice(self, *args, **kwargs):
        self.X.resize((2 * len(self.X), self.X.shape[1]), refcheck=False)
        raise self.error


@pytest.mark.parametrize("error", [ValueError("the draw failed"), KeyboardInterrupt()], ids=["ValueError",
                                                                                            "KeyboardInterrupt"])
def test_an_error_raised_while_an_input_changed_is_kept(error):
    # An error becomes the RuntimeError's context; an interruption goes on as it is.
    X = np.random.RandomState(0).rand(50, 3)
    with pytest.raises(BaseException) as caught:
        resample_augment(X, np.arange(50.0), factor=2.0, random_state=_ChangesThenFails(X, error))
    if isinstance(error, KeyboardInterrupt):
        assert caught.value is error
    else:
        assert caught.type is RuntimeError
        assert str(caught.value) == "an array that brel reads was changed while it was being read"
        assert caught.value.__context__ is error
