"""Arrays that native code writes into, handed out by a hostile `numpy.empty` (or
`numpy.ones`): the wrong size, reversed rows, Fortran order, read-only, float32, or the
same array for every call (a pooling allocator, which hands one buffer out twice: to
two arrays of one call, to the caller and then to brel, or to two calls).  Every native
writer must give the result it gives with NumPy's own functions, without writing
outside an array or into one the caller never sees.  A writer can crash the interpreter
when it goes wrong, so each set of cases runs in a fresh process; a crash fails the
writer that caused it, and the process is started again for the writers after it."""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
import sys, types
import numpy as np
import brel.metrics as M
from brel.augmentation import (_category_balance_augmentation as cb, _gaussian_augmentation as ga,
                               _histogram_augmentation as hi, _resample_augmentation as rs,
                               _smote_augmentation as sm)
from brel.metrics import _balanced_scorer as bs
from brel.preprocessing import LogarithmScaler, _logarithm_scaler as ls
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LinearRegression

real = {"empty": np.empty, "ones": np.ones}
cache = {}

def hostile(kind, name):
    make = real[name]
    def made(shape, dtype=float, order="C", **kwargs):
        shape = (int(shape),) if np.ndim(shape) == 0 else tuple(shape)
        if kind == "one element":
            return make(1, dtype)
        if kind == "one row short":
            return make((max(shape[0] - 1, 0),) + shape[1:], dtype)
        if kind == "reversed rows":
            return make(shape, dtype)[::-1]
        if kind == "fortran order":
            return make(shape, dtype, order="F")
        if kind == "read-only":
            a = make(shape, dtype)
            a.flags.writeable = False
            return a
        if kind == "float32":
            return make(shape, np.float32)
        if kind == "one array for every call":
            key = (name, shape, np.dtype(dtype))
            if key not in cache:
                cache[key] = make(shape, dtype)
            return cache[key]
        raise AssertionError(kind)
    return made

rng = np.random.RandomState(0)
y = rng.uniform(0.1, 10.0, 100_000)
Y = rng.uniform(0.1, 10.0, (100_000, 3))
Y_const = Y.copy()
Y_const[:, 1] = 2.0
X = rng.normal(size=(300, 4))
yx = rng.normal(size=300)
groups = np.repeat([0.0, 1.0, 2.0], [200, 70, 30])[:, None]
S = rng.uniform(0.5, 50.0, (2000, 50))
draws = rng.randint(0, 300, 750)

class FixedDraws(np.random.RandomState):
    # A generator whose choice() hands back the same positions: NumPy's own generator
    # writes into what numpy.empty gives it, which only NumPy can mend.
    def choice(self, *args, **kwargs):
        return draws

keys = np.empty(300, dtype=object)
for i, g in enumerate(groups[:, 0]):
    keys[i] = (g,)

class OwnDraws(np.random.RandomState):
    # NumPy's generator draws into what numpy.empty gives it: this one draws while
    # numpy.empty is NumPy's own, so that only brel meets the replaced function.
    def __getattribute__(self, name):
        method = super().__getattribute__(name)
        if name.startswith("_") or not callable(method):
            return method
        def drawn(*args, **kwargs):
            replaced, np.empty = np.empty, real["empty"]
            try:
                return method(*args, **kwargs)
            finally:
                np.empty = replaced
        return drawn

class Records(ClassifierMixin, BaseEstimator):
    # An inner classifier that keeps what its fit was given.
    def fit(self, X, y, sample_weight=None):
        self.seen_ = (X, y, sample_weight)
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.zeros(len(X))

def pooled_column_keys():
    # Group keys of an object column that came from the same allocator as the keys.
    column = cb.np.empty(300, dtype=object)
    column[:] = groups[:, 0]
    keys = cb._resolve_columns_and_groups(column, 0)[2]
    return np.array([k[0] for k in keys]), column.astype(float)

wx = rng.uniform(0.1, 2.0, 300)
labels = (rng.rand(300) < 0.3).astype(float)
Xg = np.hstack([groups, X])
fitted = LinearRegression().fit(Xg, yx)
balanced = bs.make_categorical_balanced_scorer(M.fraction_of_variance_unexplained, columns=0)

# name: (where the hostile functions go: None for NumPy itself, else the module whose
# `np` is rebound to a namespace holding them; the call)
WRITERS = {
    "mean_squared_log_error": (None, lambda: M.mean_squared_log_error(y, y * 1.5)),
    "log10_r2_score multi-output": (None, lambda: M.log10_r2_score(Y, Y * 1.5, multioutput="raw_values")),
    "fraction_of_variance_unexplained": (None, lambda: M.fraction_of_variance_unexplained(y, y * 1.5)),
    "fraction_of_variance_unexplained multi-output": (
        None, lambda: M.fraction_of_variance_unexplained(Y, Y * 1.5, multioutput="raw_values")),
    "fraction_of_variance_unexplained constant output": (
        None, lambda: M.fraction_of_variance_unexplained(Y_const, Y * 1.5, multioutput="raw_values")),
    "scaler transform": (ls, lambda: LogarithmScaler("log10", inverted=True).fit(S).transform(-S)),
    "scaler inverse_transform": (
        ls, lambda: LogarithmScaler("log", inverted=True, vmin=1.0).fit(S).inverse_transform(S / 10)),
    "gaussian_augment": (ga, lambda: ga.gaussian_augment(X, yx, factor=3.0, X_std=0.1, y_std=0.1, random_state=0)),
    "smote_augment": (sm, lambda: sm.smote_augment(X, yx, factor=3.0, random_state=0)),
    "histogram_augment": (hi, lambda: hi.histogram_augment(X, yx, factor=2.0, target="xy", random_state=0)),
    "histogram_augment, empty y": (hi, lambda: hi.histogram_augment(X, yx[:0], factor=2.0, random_state=0)),
    "category_balance_augment": (
        cb, lambda: cb.category_balance_augment(np.hstack([groups, X]), yx, columns=0, random_state=0)),
    "category_balance_augment weights": (
        cb, lambda: cb.category_balance_augment(np.hstack([groups, X]), yx, columns=0,
                                                sample_weight_mode="generate")),
    "balancing weights": (bs, lambda: bs._compute_balancing_weights(keys, 1.0, "sum_to_n")),
    "row selection": (None, lambda: rs.resample_augment(X, yx, factor=2.5, shuffle=False, random_state=FixedDraws(0),
                                                        sample_weight=np.arange(300.0))),
    # Two temporaries of one call, two results of two calls, and a caller's array that
    # came from the same allocator as the one the algorithm makes.
    "SMOTE classifier, shuffled labels and weights": (
        None, lambda: sm.SMOTEAugmentedClassifier(Records(), factor=1.0, shuffle=True, random_state=OwnDraws(0))
        .fit(X, labels, sample_weight=wx).estimator_.seen_),
    "scaler, two calls": (
        ls, lambda: (lambda s: (s.transform(-S), s.transform(-2 * S)))(LogarithmScaler("log10", inverted=True).fit(S))),
    "gaussian_augment, two calls": (
        ga, lambda: (ga.gaussian_augment(X, yx, factor=3.0, X_std=0.1, y_std=0.1, random_state=0),
                     ga.gaussian_augment(X, yx, factor=3.0, X_std=0.1, y_std=0.1, random_state=1))),
    "category_balance_augment weights, caller's from the same allocator": (
        cb, lambda: cb.category_balance_augment(Xg, yx, columns=0, sample_weight_mode="generate",
                                                sample_weight=cb.np.ones(300))),
    "balanced scorer, caller's weights from the same allocator": (
        bs, lambda: balanced(fitted, Xg, yx, sample_weight=bs.np.ones(300))),
    "group keys, caller's column from the same allocator": (cb, pooled_column_keys),
}

def same(a, b):
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(map(same, a, b))
    if a is None or b is None:
        return a is b
    return (type(a) is type(b) and np.shape(a) == np.shape(b) and np.asarray(a).dtype == np.asarray(b).dtype
            and np.array_equal(a, b, equal_nan=True))

kind = sys.argv[1]
for name in sys.argv[2:]:
    module, run = WRITERS[name]
    want = run()
    patched = {f: hostile(kind, f) for f in real}
    if module is None:
        saved = [(np, f, getattr(np, f)) for f in patched]
        for f, fn in patched.items():
            setattr(np, f, fn)
    else:
        saved = [(module, "np", module.np)]
        module.np = types.SimpleNamespace(**{**{a: getattr(np, a) for a in dir(np) if not a.startswith("__")},
                                             **patched})
    try:
        got = run()
        status = "same" if same(got, want) else "DIFFERENT"
    except Exception as e:
        status = f"raised {type(e).__name__}: {e}"
    finally:
        for owner, attr, value in saved:
            setattr(owner, attr, value)
    cache.clear()
    print(f"{name}\\t{status}", flush=True)
""")

WRITERS = [
    "mean_squared_log_error",
    "log10_r2_score multi-output",
    "fraction_of_variance_unexplained",
    "fraction_of_variance_unexplained multi-output",
    "fraction_of_variance_unexplained constant output",
    "scaler transform",
    "scaler inverse_transform",
    "gaussian_augment",
    "smote_augment",
    "histogram_augment",
    "histogram_augment, empty y",
    "category_balance_augment",
    "category_balance_augment weights",
    "balancing weights",
    "row selection",
]
POOL = "one array for every call"
KINDS = ["one element", "one row short", "reversed rows", "fortran order", "read-only", "float32", POOL]
# Writers that only a pooling allocator can lead astray (some hand the allocator's
# arrays to brel as inputs, which the other kinds would spoil first).
POOLED_WRITERS = [
    "SMOTE classifier, shuffled labels and weights",
    "scaler, two calls",
    "gaussian_augment, two calls",
    "category_balance_augment weights, caller's from the same allocator",
    "balanced scorer, caller's weights from the same allocator",
    "group keys, caller's column from the same allocator",
]


def run_writers(kind, writers):
    """Outcome of every writer under one hostile kind: the child's verdict, or the crash."""
    outcomes, remaining = {}, list(writers)
    while remaining:
        try:
            done = subprocess.run([sys.executable, "-c", CHILD, kind, *remaining], capture_output=True,
                                  text=True, timeout=180)
            stdout, failure = done.stdout, done.returncode and f"crashed (exit {done.returncode}): {done.stderr[-2000:]}"
        except subprocess.TimeoutExpired as e:  # a corrupted heap can also hang the process
            stdout, failure = (e.stdout or b"").decode(), "hung"
        for line in stdout.splitlines():
            name, _, status = line.partition("\t")
            outcomes[name] = status
        remaining = [name for name in remaining if name not in outcomes]
        if not failure or not remaining:
            break
        outcomes[remaining.pop(0)] = failure
    return outcomes


@pytest.fixture(scope="module")
def outcome():
    runs = {}

    def get(kind, writer, writers=tuple(WRITERS)):
        if (kind, writers) not in runs:
            runs[kind, writers] = run_writers(kind, writers)
        return runs[kind, writers].get(writer, "not run")

    return get


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("kind", KINDS)
def test_hostile_empty_gives_the_result_of_numpys_own(outcome, kind, writer):
    assert outcome(kind, writer) == "same"


@pytest.mark.parametrize("writer", POOLED_WRITERS)
def test_pooling_empty_gives_the_result_of_numpys_own(outcome, writer):
    assert outcome(POOL, writer, tuple(POOLED_WRITERS)) == "same"

