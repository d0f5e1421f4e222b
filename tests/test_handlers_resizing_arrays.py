"""A signal handler runs Python code in the middle of brel's long native loops (they
check for signals between blocks), and it may resize the very array a loop is reading:
NumPy frees the old memory even while a buffer of it is exported, and even while other
arrays view it.  The loop must then stop with a clear RuntimeError instead of reading
freed memory, and a change that leaves the memory in place (a flag) must not stop it.  A
handler on an interval timer acts the first time one of brel's own signal checks runs it
(not where the interpreter or NumPy happen to run it), so every case has one outcome
wherever the timer lands; each case runs in a fresh interpreter, since the fault it
guards against is a crash."""
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from children import run_children
from numpy.lib.stride_tricks import as_strided

from brel.augmentation import resample_augment
from brel.metrics import fraction_of_variance_unexplained, make_categorical_balanced_scorer, mean_squared_log_error
from brel.preprocessing import LogarithmScaler

# What both children start with: brel's functions without scikit-learn's decorators, a
# generator that tells when its draws of one kind have been made, and the test of where a
# handler was run from.
PRELUDE = f"import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n" + textwrap.dedent("""
    import signal
    import numpy as np
    from signal_sites import run_by_brel

    def unwrapped(f):
        # brel's native function under scikit-learn's decorators (parameter validation,
        # output wrapping), so that no Python frame sits between it and its caller.
        while hasattr(f, "__wrapped__"):
            f = f.__wrapped__
        return f

    ready = [True]  # the handler acts once this is true

    class Drawn(np.random.RandomState):
        # Tells when its draws of one kind (`last`) have been made.
        def __init__(self, seed, last):
            super().__init__(seed)
            self.last = last

        def __getattribute__(self, name):
            method = super().__getattribute__(name)
            if name != super().__getattribute__("last"):
                return method
            def drawn(*args, **kwargs):
                out = method(*args, **kwargs)
                ready.append(True)
                return out
            return drawn
""")

# The handler acts once the last draw is made: the rows are put together after it (the
# handler acting earlier would only change what the call starts with).
CHILD = PRELUDE + textwrap.dedent("""
    from brel.augmentation import gaussian_augment, resample_augment, smote_augment
    from brel.metrics import fraction_of_variance_unexplained, log10_r2_score, mean_squared_log_error
    from brel.preprocessing import LogarithmScaler

    rng = np.random.RandomState(0)
    case = sys.argv[1]
    if case in ("metric pass, targets", "metric pass, predictions", "weighted pass, weights"):
        Y = rng.lognormal(size=(4_000_000, 1))
        P = Y * rng.lognormal(0.0, 0.1, size=Y.shape)
        w = rng.uniform(0.5, 2.0, len(Y))
        victim, run = {
            "metric pass, targets": (Y, lambda: mean_squared_log_error(Y, P)),
            "metric pass, predictions": (P, lambda: log10_r2_score(Y, P)),
            "weighted pass, weights": (w, lambda: fraction_of_variance_unexplained(Y, P, sample_weight=w)),
        }[case]
    elif case.startswith("scaler"):
        S = rng.uniform(0.5, 50.0, (2_000, 2_000))
        scaler = LogarithmScaler("log10", inverted=True).fit(S)
        victim = -S if case == "scaler transform" else np.log10(S)
        method = unwrapped(getattr(LogarithmScaler, case.split()[1]))
        run = lambda: method(scaler, victim)
    else:
        victim = X = rng.normal(size=(20_000, 4) if case == "smote rows" else (1_000_000, 16))
        y = rng.normal(size=len(X))
        function, kwargs, last = {
            "row selection": (resample_augment, dict(factor=3.0, shuffle=False), "choice"),
            "gaussian rows": (gaussian_augment, dict(factor=3.0, X_std=0.1, shuffle=False), "normal"),
            "smote rows": (smote_augment, dict(factor=200.0, k_neighbors=2), None),
        }[case]
        function = unwrapped(function)
        seed = 0
        if last:
            ready, seed = [], Drawn(0, last)
        run = lambda: function(X, y, random_state=seed, **kwargs)

    # The handler acts at the first of brel's own signal checks that runs it once the
    # draws are made (native code called from `run` hands it run's frame: the stack is
    # read only then).
    inner = run.__code__
    acted = []

    def handler(signum, frame):
        if ready and not acted and frame is not None and frame.f_code is inner and run_by_brel():
            victim.resize((10,) + victim.shape[1:], refcheck=False)
            acted.append(True)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    try:
        run()
        outcome = "completed"
    except (RuntimeError, IndexError) as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(outcome if acted else "the handler never ran inside the call")
""")

CASES = ["metric pass, targets", "metric pass, predictions", "weighted pass, weights", "scaler transform",
         "scaler inverse_transform", "row selection", "gaussian rows", "smote rows"]


READ_CHANGED = "RuntimeError: an array that brel reads was changed while it was being read\n"


@pytest.mark.parametrize("case", CASES)
def test_a_handler_that_resizes_the_array_being_read_ends_the_call_with_runtime_error(case):
    done = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    assert done.stdout == READ_CHANGED


# ---------------------------------------------------------------------------------------
# The array a handler resizes is the one that owns the memory, and the caller's input may
# be that array or only a view of it: a one-dimensional target that brel reshapes, a
# slice, a Fortran-ordered table.  NumPy lets the owner be resized even while views of it
# are in use, and their buffers keep pointing at the freed memory; the guard must ask the
# owner.  Every function with a native loop over the caller's data is run with each kind
# of input, the handler resizing the owner at the first of brel's own signal checks that
# runs it: the call ends with brel's RuntimeError, never a crash, never other values.

OWNER_CHILD = PRELUDE + textwrap.dedent("""
    import brel.augmentation as A
    import brel.metrics as M
    from brel.preprocessing import LogarithmScaler
    from numpy.lib.stride_tricks import as_strided, sliding_window_view
    from sklearn.base import BaseEstimator, RegressorMixin

    function, role, layout, change = sys.argv[1:5]
    rng = np.random.RandomState(0)
    owners, inputs = {}, {}

    def add(name, shape, make):
        # The array that owns the memory (twice the rows when the input is a slice of
        # every other row of it), and the caller's input made from it.
        if layout == "sliced":
            shape = (2 * shape[0],) + shape[1:]
        owner = make(shape)
        if layout == "fortran" and owner.ndim == 2:
            owner = np.asfortranarray(owner)
        owners[name] = owner
        if layout == "memoryview":
            # An array over a memoryview of the owner: the view's base is the memoryview.
            inputs[name] = np.asarray(memoryview(owner))
        elif layout.startswith("as_strided"):
            # NumPy puts an object of its own between the new array and the owner; asking
            # for that object's __dict__ changes where it keeps its attributes.
            inputs[name] = as_strided(owner, shape=owner.shape, strides=owner.strides)
            if layout == "as_strided, __dict__ read":
                inputs[name].base.__dict__
        elif layout == "sliding window":
            # A window of one row (or item) at every position: a view of a view that
            # as_strided made.
            window = sliding_window_view(owner, (1,) + owner.shape[1:])
            inputs[name] = window[(slice(None),) + (0,) * owner.ndim + (slice(None),) * (owner.ndim - 1)]
        elif layout == "sliced":
            inputs[name] = owner[::2] if owner.ndim == 1 else owner[::2, ::-1]
        else:
            inputs[name] = owner
        return inputs[name]

    def same(a, b):
        if isinstance(a, tuple):
            return len(a) == len(b) and all(same(u, v) for u, v in zip(a, b))
        if a is None or b is None:
            return a is b
        return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)

    # The owner of a view (a slice, an array over a memoryview, a stride trick) is
    # resized only once brel's own loops are under way (after the call's last draw):
    # earlier, scikit-learn's validation or neighbour search would read the freed memory
    # behind the view, in their own code.

    if hasattr(M, function) and function != "make_categorical_balanced_scorer":
        n = 2_000_000
        shape = (n,) if layout == "1-D" else (n // 2, 2)
        y_true = add("y_true", shape, lambda s: rng.lognormal(size=s))
        y_pred = add("y_pred", shape, lambda s: rng.lognormal(size=s))
        w = add("sample_weight", shape[:1], lambda s: rng.uniform(0.5, 2.0, s))
        metric = unwrapped(getattr(M, function))
        run = lambda: metric(y_true, y_pred, sample_weight=w)
        expected = metric(y_true.copy(), y_pred.copy(), sample_weight=w.copy())
    elif function == "LogarithmScaler":
        # The negated scaler takes the blocked pass over the caller's array.
        forward = role == "transform"
        X = add("X", (2_000, 2_000), lambda s: -rng.uniform(0.5, 50.0, s) if forward else rng.uniform(-1.0, 1.0, s))
        scaler = LogarithmScaler("log10", inverted=True).fit(-rng.uniform(0.5, 50.0, (10, 2_000)))
        method = unwrapped(getattr(LogarithmScaler, role))
        role = "X"
        run = lambda: method(scaler, X)
        expected = method(scaler, X.copy())
    elif function == "make_categorical_balanced_scorer":
        def table(s):
            t = rng.normal(size=s)
            t[:, 0] = rng.randint(0, 50, s[0])
            return t
        X = add("X", (1_000_000, 3), table)
        class Mean(RegressorMixin, BaseEstimator):
            def predict(self, X):
                return np.full(len(X), 0.5)
        scorer = M.make_categorical_balanced_scorer(M.fraction_of_variance_unexplained, columns=[0])
        y = rng.normal(size=len(X))
        run = lambda: scorer(Mean(), X, y)
        expected = scorer(Mean(), X.copy(), y)
    else:
        rows = {"smote_augment": 50_000, "category_balance_augment": 300_000}.get(function, 600_000)
        def table(s):
            t = rng.normal(size=s)
            if function == "category_balance_augment":
                t[:, 0] = rng.choice(6, size=s[0], p=[0.5, 0.2, 0.15, 0.1, 0.04, 0.01])
            return t
        X = add("X", (rows, 6), table)
        y = add("y", (rows,), lambda s: rng.normal(size=s))
        kwargs, last = {
            "resample_augment": (dict(factor=3.0), "choice"),
            "gaussian_augment": (dict(factor=3.0, X_std=0.1), "normal"),
            "histogram_augment": (dict(factor=2.0), "choice"),
            "smote_augment": (dict(factor=40.0, k_neighbors=2), "rand"),
            "category_balance_augment": (dict(columns=[0]), None),
        }[function]
        augment = unwrapped(getattr(A, function))
        seed = 0
        views = layout in ("sliced", "memoryview", "as_strided", "sliding window")
        if views:
            ready = []
            if last:
                seed = Drawn(0, last)
            else:
                # Category balancing takes its own path for a plain RandomState: it is
                # ready once it has asked for its generator, after validation.
                module = sys.modules[augment.__module__]
                check_random_state = module.check_random_state
                def checked(seed):
                    ready.append(True)
                    return check_random_state(seed)
                module.check_random_state = checked
        run = lambda: augment(X, y, random_state=seed, shuffle=False, **kwargs)
        expected = augment(X.copy(), y.copy(), random_state=0, shuffle=False, **kwargs)
        if views:
            ready.clear()

    victim = owners[role]
    inner = run.__code__
    acted = []

    def handler(signum, frame):
        if acted or not ready or frame is None or frame.f_code is not inner or not run_by_brel():
            return
        if change == "resize":
            victim.resize((10,) + victim.shape[1:], refcheck=False)
        else:
            # Leaves the memory, item type, shape and strides as they were.
            victim.flags.writeable = False
        acted.append(True)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    try:
        outcome = "undisturbed" if same(run(), expected) else "OTHER VALUES"
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(outcome if acted else "the handler never ran inside the call")
""")

METRICS = ["mean_squared_log_error", "log_r2_score", "root_mean_squared_log10_error", "mean_absolute_log10_error",
           "mean_absolute_percentage_log_error", "log10_fraction_of_variance_unexplained",
           "fraction_of_variance_unexplained"]
AUGMENTS = ["resample_augment", "gaussian_augment", "histogram_augment", "smote_augment"]
STRIDED = ["as_strided", "sliding window"]
OWNER_CASES = [case + ("resize",) for case in (
    [(f, "y_true", layout) for f in METRICS for layout in ("1-D", "2-D", "sliced", "fortran")]
    + [("mean_squared_log_error", role, layout) for role in ("y_pred", "sample_weight") for layout in ("1-D", "sliced")]
    + [("mean_squared_log_error", "y_true", "memoryview"), ("resample_augment", "y", "memoryview")]
    + [(f, "X", layout) for f in AUGMENTS for layout in ("2-D", "sliced", "fortran")]
    + [(f, "y", layout) for f in AUGMENTS for layout in ("1-D", "sliced")]
    + [("category_balance_augment", "X", layout) for layout in ("2-D", "sliced", "fortran")]
    + [("category_balance_augment", "y", layout) for layout in ("1-D", "sliced")]
    + [("make_categorical_balanced_scorer", "X", layout) for layout in ("2-D", "sliced", "fortran")]
    + [("LogarithmScaler", method, layout) for method in ("transform", "inverse_transform")
       for layout in ("2-D", "sliced", "fortran")]
    # Arrays that NumPy's stride tricks make: their chain of bases passes through an
    # object that is not an array.
    + [(f, "y_true", layout) for f in ("mean_squared_log_error", "log10_fraction_of_variance_unexplained")
       for layout in STRIDED]
    + [("mean_squared_log_error", "y_true", "as_strided, __dict__ read")]
    + [(f, "X", layout) for f in AUGMENTS + ["category_balance_augment", "make_categorical_balanced_scorer"]
       for layout in STRIDED]
    + [("resample_augment", "y", layout) for layout in STRIDED]
    + [("LogarithmScaler", method, layout) for method in ("transform", "inverse_transform") for layout in STRIDED]
)]
# A handler that only makes the owner read-only changes nothing a loop reads: the call
# gives its undisturbed result.
FLAG_CASES = [case + ("read-only",) for case in (
    [("mean_squared_log_error", "y_true", layout) for layout in ("1-D", "2-D", "sliced", "fortran")]
    + [("log10_fraction_of_variance_unexplained", "sample_weight", layout) for layout in ("1-D", "sliced")]
    + [(f, "X", "sliced") for f in AUGMENTS + ["category_balance_augment"]]
    + [("smote_augment", "y", "1-D"), ("make_categorical_balanced_scorer", "X", "fortran")]
    + [("LogarithmScaler", method, "sliced") for method in ("transform", "inverse_transform")]
    + [(f, "X", layout) for f in ("resample_augment", "smote_augment") for layout in STRIDED]
)]


@pytest.fixture(scope="module")
def owner_outcomes():
    return run_children(OWNER_CHILD, OWNER_CASES + FLAG_CASES)


@pytest.mark.parametrize("case", OWNER_CASES, ids=lambda case: " | ".join(case[:3]))
def test_a_handler_that_resizes_the_owner_of_the_memory_ends_the_call_with_runtime_error(case, owner_outcomes):
    returncode, out, err = owner_outcomes[case]
    assert returncode == 0, f"exit {returncode}: {err[-3000:]}"
    assert out == READ_CHANGED


@pytest.mark.parametrize("case", FLAG_CASES, ids=lambda case: " | ".join(case[:3]))
def test_a_handler_that_makes_the_owner_read_only_leaves_the_result_as_it_was(case, owner_outcomes):
    returncode, out, err = owner_outcomes[case]
    assert returncode == 0, f"exit {returncode}: {err[-3000:]}"
    assert out.strip() == "undisturbed"


def test_another_thread_making_an_input_read_only_leaves_the_result_as_it_was():
    rng = np.random.RandomState(0)
    Y = rng.lognormal(size=(4_000_000, 1))
    P = Y * rng.lognormal(0.0, 0.1, size=Y.shape)
    expected = mean_squared_log_error(Y.copy(), P.copy())
    flip = threading.Thread(target=lambda: (time.sleep(0.01), setattr(Y.flags, "writeable", False)))
    flip.start()
    try:
        assert mean_squared_log_error(Y, P) == expected
    finally:
        flip.join()
    assert not Y.flags.writeable


# ---------------------------------------------------------------------------------------
# Python code that runs inside a per-item loop, not only a signal handler, may resize the
# owner of an input: here the __hash__ of a key of a class defined in Python, while the
# keys (a view of that owner) are grouped.  The loop sees Ctrl-C once per block of keys,
# but after such code it rechecks the inputs before reading on.
ITEM_CHILD = textwrap.dedent("""
    import numpy as np
    from brel.metrics._balanced_scorer import _compute_balancing_weights

    calls = []

    class Key:
        def __init__(self, g):
            self.g = g
        def __hash__(self):
            calls.append(True)
            if len(calls) == 1000:
                owner.resize((10,), refcheck=False)
            return hash(self.g)
        def __eq__(self, other):
            return isinstance(other, Key) and other.g == self.g

    owner = np.empty(400_000, dtype=object)
    owner[:] = [(Key(i % 7),) for i in range(len(owner))]
    try:
        _compute_balancing_weights(owner[::2], 1.0, "sum_to_n")
        print("completed")
    except RuntimeError as e:
        print(f"RuntimeError: {e}")
""")


def test_a_key_whose_hash_resizes_the_owner_of_the_keys_ends_the_call_with_runtime_error():
    done = subprocess.run([sys.executable, "-c", ITEM_CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    assert done.stdout == READ_CHANGED


# ---------------------------------------------------------------------------------------
# The memory behind a view can be gone before brel reads it: the owner was resized before
# the call ("before"), or took new memory from a pickled state, freeing its own
# ("replaced"), or was resized by Python code the call runs before it reads the view
# ("callback"): the estimator's predict inside a balanced scorer, the conversion of a
# grouping column's position while the columns are resolved, or a generator's noise draw.  The call refuses the view
# with RuntimeError instead of reading (or handing NumPy) freed memory.
STALE_CHILD = textwrap.dedent("""
import sys
import numpy as np
from numpy.lib.stride_tricks import as_strided, sliding_window_view
from sklearn.base import BaseEstimator, RegressorMixin
import brel.augmentation as A
import brel.metrics as M
from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups
from brel.preprocessing import LogarithmScaler

entry, layout, when = sys.argv[1:4]
rng = np.random.RandomState(0)
owner = rng.uniform(1.0, 2.0, (400_000, 3))
owner[:, 0] = np.arange(len(owner)) % 5
if entry == "gaussian_augment":
    # An integer table takes the path that stacks the input with the noisy rows.
    owner = (owner * 10).astype(np.int64)
views = {
    "sliced": lambda: owner[::2],
    "reversed": lambda: owner[::-1],
    "columns": lambda: owner[:, 1:],
    "Fortran slice": lambda: np.asfortranarray(owner)[1:],
    "memoryview": lambda: np.asarray(memoryview(owner)),
    "as_strided": lambda: as_strided(owner, shape=owner.shape, strides=owner.strides),
    "sliding window": lambda: sliding_window_view(owner, (1, 3))[:, 0, 0, :],
}
X = views[layout]()
if layout == "Fortran slice":
    owner = X.base
y = rng.uniform(1.0, 2.0, len(X))

def resize():
    if when == "replaced":
        # The owner takes new memory from a pickled state (it then views a bytes object)
        # and frees its own.
        owner.__setstate__(np.full(owner.shape, 7, owner.dtype).__reduce__()[2])
    else:
        owner.resize((10,) + owner.shape[1:], refcheck=False)

class Resizing(RegressorMixin, BaseEstimator):
    # An estimator whose predict frees the memory behind the X it was given.
    def predict(self, X):
        resize()
        return np.zeros(len(X))

class Column:
    # A column position whose conversion frees the memory behind X.
    def __index__(self):
        resize()
        return 0

class Draws(np.random.RandomState):
    # A generator whose noise draw frees the memory behind X.
    def normal(self, *args, **kwargs):
        resize()
        return super().normal(*args, **kwargs)

class Constant(RegressorMixin, BaseEstimator):
    def predict(self, X):
        return np.full(len(X), 1.5)

calls = {
    "mean_squared_log_error": lambda: M.mean_squared_log_error(X, X),
    "log10_fraction_of_variance_unexplained": lambda: M.log10_fraction_of_variance_unexplained(X[:, 1], y),
    "resample_augment": lambda: A.resample_augment(X, y, random_state=0),
    "category_balance_augment": lambda: A.category_balance_augment(X, y, columns=[Column() if when == "callback" else 0]),
    "LogarithmScaler": lambda: LogarithmScaler().fit_transform(X),
    "scorer": lambda: M.make_categorical_balanced_scorer(M.fraction_of_variance_unexplained, columns=[0])(
        Resizing() if when == "callback" else Constant(), X, y),
    "scorer, column": lambda: M.make_categorical_balanced_scorer(M.fraction_of_variance_unexplained, columns=[Column()])(
        Constant(), X, y),
    "_resolve_columns_and_groups": lambda: _resolve_columns_and_groups(X, [Column()]),
    "gaussian_augment": lambda: A.gaussian_augment(X, y, factor=2.0, X_std=0.1, random_state=Draws(0)),
}
if when in ("before", "replaced"):
    resize()
try:
    calls[entry]()
    print("completed")
except RuntimeError as e:
    print(f"RuntimeError: {e}")
""")

STALE_LAYOUTS = ["sliced", "reversed", "columns", "Fortran slice", "memoryview", "as_strided", "sliding window"]
STALE_CASES = (
    [(entry, layout, "before")
     for entry in ("mean_squared_log_error", "log10_fraction_of_variance_unexplained", "resample_augment",
                   "category_balance_augment", "LogarithmScaler", "scorer")
     for layout in ("sliced", "Fortran slice", "as_strided", "sliding window")]
    + [(entry, layout, "callback")
       for entry in ("scorer", "scorer, column", "_resolve_columns_and_groups", "category_balance_augment",
                     "gaussian_augment")
       for layout in STALE_LAYOUTS]
    + [(entry, layout, "replaced")
       for entry in ("mean_squared_log_error", "resample_augment", "LogarithmScaler", "scorer")
       for layout in ("sliced", "Fortran slice", "memoryview", "as_strided")]
)


@pytest.fixture(scope="module")
def stale_outcomes():
    return run_children(STALE_CHILD, STALE_CASES)


@pytest.mark.parametrize("case", STALE_CASES, ids=" | ".join)
def test_a_view_whose_memory_is_gone_is_refused_before_it_is_read(case, stale_outcomes):
    returncode, out, err = stale_outcomes[case]
    assert returncode == 0, f"exit {returncode}: {err[-3000:]}"
    assert out == READ_CHANGED


# ---------------------------------------------------------------------------------------
# Memory that no array owns (a bytes object's, a file mapping's, another library's) cannot
# be moved by a resize, and a view may reach past the array it was made from, into more of
# that memory: the call reads it as it reads a copy.
def _beyond_its_array(kind, tmp_path):
    data = np.arange(1.0, 25.0)
    if kind == "bytes":
        start = np.frombuffer(data.tobytes(), count=6, offset=32)
    elif kind == "memmap":
        data.tofile(tmp_path / "data.bin")
        start = np.memmap(tmp_path / "data.bin", dtype=float, mode="r")[4:10]
    elif kind == "DLPack":
        start = np.from_dlpack(np.frombuffer(data.tobytes(), count=6, offset=32))
    else:
        class Exporter:
            def __init__(self, a):
                self.__array_interface__ = a.__array_interface__
                self.kept = a
        start = np.asarray(Exporter(np.frombuffer(data.tobytes(), count=6, offset=32)))
    # Items 4..19 of the same memory, as 8 rows of 2.
    return as_strided(start, shape=(8, 2), strides=(16, 8))


BEYOND_CALLS = {
    "metric": lambda v: mean_squared_log_error(v, v[::-1]),
    "resample": lambda v: resample_augment(v, v[:, 0], random_state=0)[0],
    "scaler": lambda v: LogarithmScaler("log10").fit(v).transform(v),
    "scorer": lambda v: make_categorical_balanced_scorer(fraction_of_variance_unexplained, columns=[0])(
        _Mean(), v, v[:, 1]),
}


class _Mean:
    def predict(self, X):
        return np.full(len(X), 10.0)


@pytest.mark.parametrize("kind", ["bytes", "memmap", "DLPack", "array interface"])
@pytest.mark.parametrize("call", list(BEYOND_CALLS))
def test_a_view_past_its_array_into_memory_no_array_owns_is_read(kind, call, tmp_path):
    v = _beyond_its_array(kind, tmp_path)
    assert v[0, 0] == 5.0 and v[-1, -1] == 20.0
    got, expected = BEYOND_CALLS[call](v), BEYOND_CALLS[call](v.copy())
    np.testing.assert_array_equal(got, expected)


# A view that reaches past the buffer it was made from (the end of a bytes object, the
# end of a file mapping), or into a file mapping closed since, views no memory at all:
# it is refused, not read.
PAST_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from numpy.lib.stride_tricks import as_strided
    import brel.augmentation as A
    import brel.metrics as M
    from brel.preprocessing import LogarithmScaler

    kind, call, path = sys.argv[1:4]
    data = np.arange(1.0, 25.0)
    if kind == "bytes, past its end":
        start = np.frombuffer(data[:10].tobytes(), count=6, offset=32)
    elif kind == "bytearray, past its end":
        start = np.frombuffer(bytearray(data[:10].tobytes()), count=6, offset=32)
    else:
        data.tofile(path)
        # A mapping of the 80 bytes up to the end of the array.
        start = np.memmap(path, dtype=float, mode="r", offset=32, shape=(6,))
    # Items 4..19 from the start of the memory, as 8 rows of 2.
    v = as_strided(start, shape=(8, 2), strides=(16, 8))
    if kind == "closed mapping":
        v = start.reshape(3, 2)
        start._mmap.close()

    class Mean:
        def predict(self, X):
            return np.full(len(X), 10.0)

    calls = {
        "metric": lambda: M.mean_squared_log_error(v, v),
        "resample": lambda: A.resample_augment(v, np.ones(len(v)), random_state=0),
        "scaler": lambda: LogarithmScaler("log10").fit_transform(v),
        "scorer": lambda: M.make_categorical_balanced_scorer(M.fraction_of_variance_unexplained, columns=[0])(
            Mean(), v, np.ones(len(v))),
    }
    try:
        calls[call]()
        print("completed")
    except RuntimeError as e:
        print(f"RuntimeError: {e}")
""")


@pytest.mark.parametrize("kind", ["bytes, past its end", "bytearray, past its end", "mapping, past its end",
                                  "closed mapping"])
@pytest.mark.parametrize("call", list(BEYOND_CALLS))
def test_a_view_past_its_buffer_or_into_a_closed_mapping_is_refused(kind, call, tmp_path):
    done = subprocess.run([sys.executable, "-c", PAST_CHILD, kind, call, str(tmp_path / "data.bin")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    assert done.stdout == READ_CHANGED
