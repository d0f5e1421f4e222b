"""Native loops against hostile input: row selection against NumPy's indexing, positions
rewritten between draws, rebound module names handing out wrong buffers, runaway loops
and deep recursion.  Cases that could crash the interpreter run in a fresh process, so a
crash fails one test."""
import contextlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from signal_sites import run_by_brel
from sklearn.linear_model import LogisticRegression, Ridge

from brel.augmentation import (
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
    resample_augment,
)


def run_isolated(source, timeout=120):
    """Run source in a fresh interpreter; fail on a crash or a non-zero exit."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


class FixedDraws(np.random.RandomState):
    """A generator whose choice() returns the given positions, as they are."""

    def __init__(self, positions):
        super().__init__(0)
        self.positions = positions

    def choice(self, *args, **kwargs):
        return self.positions


def select(array, positions):
    """array[positions] as resample_augment's weight passthrough selects it (the data
    have as many rows as the array, so their selection raises as the array's would)."""
    X, y = np.zeros((len(array), 1)), np.zeros(len(array))
    return resample_augment(X, y, factor=2.0, shuffle=False, random_state=FixedDraws(positions),
                            sample_weight=array)[2]


def assert_same_selection(got, want):
    assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape
    assert got.flags.c_contiguous and got.flags.owndata
    assert got.tobytes() == want.tobytes()


# ---- row selection ----

DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16",
          "M8[s]", "m8[ns]", "S5", "U3", [("a", "i4"), ("b", "f8")], [("p", "u1"), ("q", "f4", (2,))]]


def sample(dtype, shape):
    rng = np.random.RandomState(1)
    raw = rng.randint(0, 256, size=int(np.prod(shape)) * np.dtype(dtype).itemsize).astype(np.uint8)
    return raw.view(dtype).reshape(shape)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(7,), (7, 3), (7, 2, 3)])
def test_row_copy_matches_numpy_for_every_fixed_size_dtype(dtype, shape):
    A = sample(dtype, shape)
    idx = np.array([6, 0, -1, 3, 3, -7, 2])
    assert_same_selection(select(A, idx), A[idx])


@pytest.mark.parametrize(
    "make",
    [
        lambda A: A[::2],                         # strided rows
        lambda A: A[:, ::2],                      # strided items inside a row
        lambda A: np.asfortranarray(A),
        lambda A: A[::-1],                        # negative row stride
        lambda A: A.T.copy().T,                   # Fortran through a transpose
        lambda A: A[:, :0],                       # rows of no bytes
    ],
    ids=["rows", "items", "fortran", "reversed", "transposed", "empty-rows"],
)
def test_row_copy_of_non_contiguous_layouts(make):
    A = make(np.arange(60.0).reshape(10, 6))
    idx = np.array([1, 4, 0, -2, 4])
    assert_same_selection(select(A, idx), A[idx])


@pytest.mark.parametrize(
    "A",
    [np.arange(10, dtype=">f8"),                                         # byte-swapped
     np.frombuffer(b"\0" + np.arange(10.0).tobytes(), dtype="f8", offset=1),  # unaligned
     np.array([1, "a", None, 2.5, (1,)], dtype=object)],
    ids=["byte-swapped", "unaligned", "object"],
)
def test_row_copy_leaves_other_arrays_to_numpy(A):
    idx = np.array([4, 0, -1, 2])
    got, want = select(A, idx), A[idx]
    assert got.dtype == want.dtype and got.shape == want.shape
    assert list(got) == list(want)


@pytest.mark.parametrize("position", [7, -8, 2**62, -(2**63)])
@pytest.mark.parametrize("shape", [(7,), (7, 0)])
def test_row_copy_out_of_range_raises_numpys_index_error(position, shape):
    A = np.zeros(shape)
    idx = np.array([0, 1, position, 2])
    with pytest.raises(IndexError) as caught:
        A[idx]
    with pytest.raises(IndexError, match=f"^{caught.value}$"):
        select(A, idx)


@pytest.mark.parametrize("shape", [(5,), (5, 3), (1, 0, 2)])
def test_row_copy_of_no_positions(shape):
    A = np.ones(shape, dtype="i2")
    idx = np.array([], dtype=np.intp)
    assert_same_selection(select(A, idx), A[idx])


@pytest.mark.parametrize("dtype", ["f8", "i4", "U2", "M8[D]"])
def test_resampled_rows_match_numpy_indexing(dtype):
    X = np.arange(40.0).reshape(10, 4)
    y = sample(dtype, (10, 2))
    X_res, y_res, _ = resample_augment(X, y, factor=2.5, random_state=3)
    rng = np.random.RandomState(3)
    idx = rng.choice(10, size=25, replace=True)[rng.permutation(25)]
    assert_same_selection(X_res, X[idx])
    assert_same_selection(y_res, y[idx])


# ---- positions rewritten while the data are being assembled ----

REWRITING_GENERATOR = """
import numpy as np
from sklearn.linear_model import LogisticRegression
from brel.augmentation import SMOTEAugmentedClassifier, smote_augment

class Rewriting(np.random.RandomState):
    # Keeps every array of positions it hands out and rewrites them all on the next rand().
    def __init__(self):
        super().__init__(0)
        self.handed = []
    def randint(self, *args, **kwargs):
        out = super().randint(*args, **kwargs)
        self.handed.append(out)
        return out
    def rand(self, *args):
        for positions in self.handed:
            positions[:] = 10**12
        return super().rand(*args)

rng = np.random.RandomState(0)
X, y = rng.normal(size=(60, 3)), np.repeat([0, 1, 2], 20)
for run in [lambda: SMOTEAugmentedClassifier(LogisticRegression(), factor=3.0, random_state=Rewriting()).fit(X, y),
            lambda: smote_augment(X, X[:, 0], factor=3.0, random_state=Rewriting())]:
    try:
        run()
    except IndexError as e:
        print("IndexError", e)
    else:
        print("fitted")
"""


def test_positions_rewritten_after_the_draw_are_checked_where_read():
    out = run_isolated(REWRITING_GENERATOR)
    assert out.splitlines() == ["IndexError index 1000000000000 is out of bounds for axis 0 with size 20",
                                "IndexError index 1000000000000 is out of bounds for axis 0 with size 60"]


# ---- rebound module names that hand out buffers of the wrong shape ----

SHORT_BUFFERS = """
import types
import numpy as np
from brel.augmentation import (_category_balance_augmentation as cb, _gaussian_augmentation as ga,
                               _histogram_augmentation as hi, _smote_augmentation as sm)

def short(make):
    # np.empty / np.ones whose result has a single row, whatever was asked for.
    def shortened(shape, *args, **kwargs):
        shape = (shape,) if np.ndim(shape) == 0 else tuple(shape)
        return make((1,) + shape[1:], *args, **kwargs)
    return shortened

short_np = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np) if not name.startswith("__")})
short_np.empty, short_np.ones = short(np.empty), short(np.ones)

rng = np.random.RandomState(0)
X, y = rng.normal(size=(200, 4)), rng.normal(size=200)
groups = np.repeat([0.0, 1.0, 2.0], [150, 40, 10])[:, None]
cases = {
    "gaussian": (ga, lambda: ga.gaussian_augment(X, y, factor=3.0, X_std=0.1, y_std=0.1, random_state=0)),
    "smote": (sm, lambda: sm.smote_augment(X, y, factor=3.0, random_state=0)),
    "histogram": (hi, lambda: hi.histogram_augment(X, y, factor=2.0, target="xy", random_state=0)),
    "category": (cb, lambda: cb.category_balance_augment(np.hstack([groups, X[:, :1]]), y, columns=0,
                                                          random_state=0)),
    "category-weights": (cb, lambda: cb.category_balance_augment(np.hstack([groups, X[:, :1]]), y, columns=0,
                                                                  sample_weight_mode="generate")),
}
for name, (module, run) in cases.items():
    want = run()
    module.np = short_np
    try:
        got = run()
    except Exception as e:  # a short buffer may also be reported as an error
        print(name, "raised", type(e).__name__)
    else:
        same = all(a is b is None or np.array_equal(np.asarray(a), np.asarray(b)) for a, b in zip(got, want))
        print(name, "same" if same else "DIFFERENT")
    finally:
        module.np = np
"""


def test_rebound_numpy_handing_out_short_buffers():
    lines = run_isolated(SHORT_BUFFERS).splitlines()
    assert len(lines) == 5
    # The loops that can fall back to NumPy give the same result; none writes past a buffer.
    assert lines[:3] == ["gaussian same", "smote same", "histogram same"]
    for line in lines[3:]:
        assert line.endswith(("same", "raised RuntimeError", "raised IndexError", "raised ValueError"))


# ---- runaway loops ----

NEVER_EQUAL_LABELS = """
import time
import numpy as np
from sklearn.dummy import DummyClassifier
from brel.augmentation import SMOTEAugmentedClassifier

class Label:
    # Orders like its number; neither equal nor unequal to anything, itself included.
    def __init__(self, n): self.n = n
    def __eq__(self, other): return False
    def __ne__(self, other): return False
    def __lt__(self, other): return self.n < other.n
    def __hash__(self): return self.n

X = np.arange(20.0).reshape(10, 2)
y = np.array([Label(i % 2) for i in range(10)], dtype=object)
start = time.process_time()
est = SMOTEAugmentedClassifier(DummyClassifier(), factor=1e9, random_state=0, store_augmented=True).fit(X, y)
print(est.augmented_X_.shape, time.process_time() - start < 10)
"""


def test_quota_shortfall_of_a_huge_factor_is_handed_out_at_once():
    assert run_isolated(NEVER_EQUAL_LABELS, timeout=60).split() == ["(10,", "2)", "True"]


def unit_walk_quotas(counts, n_total, total):
    """The quota walk one unit at a time: a shortfall by descending remainder, an excess
    from the classes with a unit left, by ascending remainder."""
    quota = [max(0, int(round(n_total * (c / total)))) for c in counts]
    remainder = [n_total * (c / total) - q for c, q in zip(counts, quota)]
    delta = n_total - sum(quota)
    if delta > 0:
        order = sorted(range(len(counts)), key=lambda i: remainder[i], reverse=True)
        for i in range(delta):
            quota[order[i % len(order)]] += 1
    elif delta < 0:
        order = sorted(range(len(counts)), key=lambda i: remainder[i])
        i = 0
        while delta < 0:
            if quota[order[i]] > 0:
                quota[order[i]] -= 1
                delta += 1
            i = (i + 1) % len(order)
    return quota


@pytest.mark.parametrize(
    "counts, claimed_rows, factor",
    [((30, 20, 10), 1000, 1.5),    # counts short of the row count: a large shortfall
     ((30, 20, 10), 7, 2.5),       # counts beyond it: an excess over several rounds
     ((40, 3, 3, 2), 5, 4.0),      # an excess that empties the small classes first
     ((12, 12, 12), 36, 1.5)],
)
def test_quotas_match_the_unit_walk(monkeypatch, counts, claimed_rows, factor):
    from brel.augmentation import _smote_augmentation as module

    rng = np.random.RandomState(0)
    y = np.repeat(np.arange(len(counts)), counts)
    X = rng.normal(size=(len(y), 2)) + y[:, None]
    monkeypatch.setattr(module, "_num_samples", lambda X: claimed_rows)
    est = SMOTEAugmentedClassifier(LogisticRegression(), factor=factor, random_state=0, shuffle=False,
                                   store_augmented=True).fit(X, y)
    made = np.bincount(est.augmented_y_, minlength=len(counts)) - np.array(counts)
    n_total = int(round(claimed_rows * (factor - 1.0)))
    assert list(made) == unit_walk_quotas(counts, n_total, float(claimed_rows))


# ---- weight modes ----

@pytest.mark.parametrize("mode", ["bogus", "generate", None])
@pytest.mark.parametrize("weights", [None, np.ones(40)])
def test_smote_classifier_rejects_unknown_weight_modes_like_the_regressor(mode, weights):
    X = np.random.RandomState(0).normal(size=(40, 3))
    y = np.repeat([0, 1], 20)
    message = r"^sample_weight_mode must be one of \{'passthrough','consume'\}$"
    with pytest.raises(ValueError, match=message):
        SMOTEAugmentedRegressor(Ridge(), sample_weight_mode=mode).fit(X, y.astype(float), weights)
    with pytest.raises(ValueError, match=message):
        SMOTEAugmentedClassifier(LogisticRegression(), sample_weight_mode=mode).fit(X, y, weights)
    # The factor is checked first, as in the regressor.
    with pytest.raises(ValueError, match="^factor must be >= 1.0"):
        SMOTEAugmentedClassifier(LogisticRegression(), factor=0.5, sample_weight_mode=mode).fit(X, y, weights)


# ---- recursion through wrappers ----

SELF_WRAPPING = """
import numpy as np
from sklearn.linear_model import Ridge
from brel.augmentation import GaussianAugmentedRegressor

X, y = np.random.RandomState(0).normal(size=(20, 2)), np.arange(20.0)
m = GaussianAugmentedRegressor(Ridge(), factor=1.0).fit(X, y)
m.estimator_ = m
for call in [lambda: m.unwrap(deep=True), lambda: m.predict(X)]:
    try:
        call()
    except RecursionError:
        print("RecursionError")
"""

NESTED_WRAPPERS = """
import numpy as np
from sklearn.linear_model import Ridge
from brel.augmentation import GaussianAugmentedRegressor

X, y = np.random.RandomState(0).normal(size=(20, 2)), np.arange(20.0)
inner = Ridge().fit(X, y)
for _ in range(20000):
    outer = GaussianAugmentedRegressor(inner)
    outer.estimator_, outer.n_features_in_ = inner, 2
    inner = outer
for call in [lambda: inner.unwrap(deep=True), lambda: inner.predict(X)]:
    try:
        print(type(call()).__name__)
    except RecursionError:
        print("RecursionError")
"""


def test_a_wrapper_that_wraps_itself_ends_in_recursion_error():
    assert run_isolated(SELF_WRAPPING).split() == ["RecursionError", "RecursionError"]


def test_deeply_nested_wrappers_do_not_crash():
    out = run_isolated(NESTED_WRAPPERS).split()
    assert out[0] in ("Ridge", "RecursionError") and out[1] in ("ndarray", "RecursionError")



class _Interrupted(Exception):
    pass


def _long_metric():
    from brel.metrics import mean_squared_log_error

    values = np.linspace(1.0, 2.0, 20_000_000)
    return values, lambda: mean_squared_log_error(values, values[::-1])


def _long_linear_metric():
    from brel.metrics import fraction_of_variance_unexplained

    values = np.linspace(1.0, 2.0, 20_000_000)
    return values, lambda: fraction_of_variance_unexplained(values, values[::-1])


def _long_transform():
    from brel.preprocessing import LogarithmScaler

    X = np.linspace(1.0, 2.0, 20_000_000).reshape(-1, 10)
    scaler = LogarithmScaler("log1p", eps=0.5).fit(X)  # clipped: the blocked pass
    native = LogarithmScaler.transform.__wrapped__  # without scikit-learn's output wrapper
    return X, lambda: native(scaler, X)


@contextlib.contextmanager
def _ticking(handler, tick):
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, tick, tick)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("make_call", [_long_metric, _long_linear_metric, _long_transform])
def test_long_native_passes_see_signals(make_call):
    """A signal that arrives during a long native pass is handled inside it, between two
    blocks: a handler that rewrites the input there changes the rows still to come (the
    result is neither that of the input nor that of the rewritten input), and a handler
    that raises ends the pass at once with its exception.  The handlers act at brel's own
    signal checks only, and the pass's time is processor time, so that neither where the
    timer lands nor the machine's load changes the verdict."""
    data, call = make_call()
    original = data.copy()
    whole = call()
    data[...] = 7.0
    start, start_cpu = time.perf_counter(), time.process_time()
    rewritten = call()
    took, took_cpu = time.perf_counter() - start, time.process_time() - start_cpu
    tick = max(0.001, took / 40)
    data[...] = original

    def rewrite(signum, frame):
        if run_by_brel():
            signal.setitimer(signal.ITIMER_REAL, 0)
            data[...] = 7.0

    with _ticking(rewrite, tick):
        mixed = call()
    assert not np.array_equal(mixed, whole) and not np.array_equal(mixed, rewritten)

    data[...] = original
    raised = []

    def interrupt(signum, frame):
        if not raised and run_by_brel():
            signal.setitimer(signal.ITIMER_REAL, 0)
            raised.append(time.process_time())
            raise _Interrupted

    with _ticking(interrupt, tick):
        with pytest.raises(_Interrupted):
            call()
    assert time.process_time() - raised[0] < took_cpu / 4
