"""Timings of brel.metrics against scikit-learn and NumPy doing the same work.

Log-space metrics on 10,000,000 values (and on 1,000 values): brel's
``mean_squared_log_error`` (unweighted and weighted) against scikit-learn's
``mean_squared_log_error``, and against two bare ``np.log1p`` passes (one per input,
the least any implementation must compute); ``log10_r2_score`` against scikit-learn's
``r2_score`` on ``np.log10`` values.

Balanced scorer: the balancing weights of 1,000,000 rows in 100 groups, from the group
keys (``_compute_balancing_weights``) and from the table (group resolution included),
against pandas ``groupby(...).transform("size")``, which computes the group sizes only.

Object keys, an input that is a view against its copy: the resolution of the grouping
column of a 1,000,000-row table of strings (``_resolve_columns_and_groups``, which
``make_categorical_balanced_scorer`` runs on every call), of two such columns, and a
whole scorer call, each given a table that is a view of a larger array's memory (whose
owner the call rechecks at its signal checks) against the same call on a copy of that
table; and the resolution of the copy with another thread inside a native call given a
view, against the same with no other thread.

Grouping columns copied: the copy of the grouping columns of a 1,000,000-row table that
``_resolve_columns_and_groups`` makes (of 3 columns of a C-ordered table of 3 and of 20,
of a Fortran-ordered table, of a view of every other row, of 1- and 8-byte integers and
4-byte floats, of 1 and 2 object columns), against NumPy's ``X[:, columns]``.  The
resolution is stopped right after the copy: with the module's ``object`` bound to a name
that is no dtype, making the key array (its next step) raises TypeError.

Peers and brel are timed interleaved; each line prints brel / peer measured in this run.
The log-space metrics and the balancing weights take the best wall time of several
rounds; the object keys and the column copies take the median CPU time of 11 and 21
rounds.

Against another build of brel: with ``BREL_BASELINE`` set to a directory
that holds another build of the extension (``build/dev`` of an older checkout, made with
``make dev-build``), the resolution of the grouping column of a 1,000,000-row numeric
table and a whole scorer call on it, and the object-key work above (the resolution of
the table of strings and of its view, of the two-column table and of its view, a scorer
call on the table and on its view), the column copies above, and
``category_balance_augment(..., sample_weight_mode="generate")`` grouping by 1 and 2
object columns and by the 3 columns of a Fortran-ordered table, are timed in this build
and in that one, side by side: each build runs in an interpreter of its own, the two
alike, and they time one round in turn.  Each line prints this build / that build, the
median CPU time of 9 rounds in each interpreter.
"""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
from sklearn.metrics import mean_squared_log_error as sk_msle
from sklearn.metrics import r2_score

from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups
from brel.metrics import log10_r2_score, mean_squared_log_error
from brel.metrics._balanced_scorer import _compute_balancing_weights

ROUNDS = 7


def median(times):
    return sorted(times)[len(times) // 2]


def interleaved(ours, peer, rounds=ROUNDS, inner=1, clock=time.perf_counter, pick=min):
    """The time of each per call, alternating the two so both see the same machine load:
    the best of the rounds, or what `pick` takes from them (a median, for CPU times).

    `ours` and `peer` may be pairs (setup, work): the setup runs before the clock starts
    and what it returns is called after the clock has stopped."""
    times_ours, times_peer = [], []
    for _ in range(rounds):
        for run, times in ((ours, times_ours), (peer, times_peer)):
            setup, work = run if isinstance(run, tuple) else (None, run)
            done = setup() if setup else None
            t0 = clock()
            for _ in range(inner):
                work()
            times.append((clock() - t0) / inner)
            if done:
                done()
    return pick(times_ours), pick(times_peer)


def report(label, ours, peer, **kwargs):
    t_ours, t_peer = interleaved(ours, peer, **kwargs)
    print(f"{label:<62} brel {t_ours * 1e3:9.3f} ms   peer {t_peer * 1e3:9.3f} ms   ratio {t_ours / t_peer:5.2f}")


# The key-building work, the same in this interpreter and in those that time two builds
# side by side.
KEY_WORK = textwrap.dedent("""
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups
    from brel.metrics import fraction_of_variance_unexplained, make_categorical_balanced_scorer, mean_squared_log_error

    class Constant(RegressorMixin, BaseEstimator):
        def predict(self, X):
            return np.full(len(X), 1.5)

    rng = np.random.RandomState(1)
    n = 1_000_000
    sizes = 0.97 ** np.arange(100)
    key_table = np.column_stack([rng.choice(100, size=n, p=sizes / sizes.sum()), rng.rand(n)])
    key_target = rng.lognormal(size=n)
    key_scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns=[0])

    # Tables of strings, 50 labels: each view is the first 1,000,000 rows of an array
    # twice as long (the same layout as its copy, so that only the memory's owner sets
    # the two apart), each owned table a copy of its view.
    labels = np.array([f"label {i:02d}" for i in range(50)], dtype=object)
    object_column = labels[rng.randint(0, 50, size=(2 * n, 1))]
    object_view = object_column[:n]
    object_table = object_view.copy()
    object_pairs = labels[rng.randint(0, 50, size=(2 * n, 2))]
    object_pairs_view = object_pairs[:n]
    object_pairs_table = object_pairs_view.copy()
    object_scorer = make_categorical_balanced_scorer(fraction_of_variance_unexplained, columns=[0])

    KEY_WORK = {
        "resolution": lambda: _resolve_columns_and_groups(key_table, [0]),
        "scorer": lambda: key_scorer(Constant(), key_table, key_target),
        "object column resolution": lambda: _resolve_columns_and_groups(object_table, [0]),
        "object column resolution, view": lambda: _resolve_columns_and_groups(object_view, [0]),
        "two object columns resolution": lambda: _resolve_columns_and_groups(object_pairs_table, [0, 1]),
        "two object columns resolution, view": lambda: _resolve_columns_and_groups(object_pairs_view, [0, 1]),
        "object column scorer": lambda: object_scorer(Constant(), object_table, key_target),
        "object column scorer, view": lambda: object_scorer(Constant(), object_view, key_target),
    }
""")

# The column copy under the resolution, and category balancing that runs it: the same in
# this interpreter and in those that time two builds side by side.
COLUMN_WORK = textwrap.dedent("""
    import numpy as np
    import brel.augmentation._category_balance_augmentation as cb
    from brel.augmentation import category_balance_augment

    rng = np.random.RandomState(2)
    n = 1_000_000
    codes = rng.randint(0, 5, (n, 20)).astype(float)
    labels = np.array([f"label {i:02d}" for i in range(50)], dtype=object)
    label_table = labels[rng.randint(0, 50, size=(n, 3))]
    COLUMN_TABLES = {  # name: (table, grouping columns)
        "C order, 3 columns of 3": (np.ascontiguousarray(codes[:, :3]), [0, 1, 2]),
        "C order, 3 columns of 20": (codes, [1, 7, 15]),
        "Fortran order, 3 columns of 3": (np.asfortranarray(codes[:, :3]), [0, 1, 2]),
        "every other row, 3 columns of 6": (rng.randint(0, 5, (2 * n, 6)).astype(float)[::2], [0, 2, 5]),
        "int64, C order, 1 column of 8": (codes[:, :8].astype(np.int64), [3]),
        "int8, C order, 2 columns of 4": (codes[:, :4].astype(np.int8), [0, 3]),
        "float32, Fortran order, 2 columns of 4": (np.asfortranarray(codes[:, :4], dtype=np.float32), [2, 1]),
        "object, 1 column of 1": (label_table[:, :1].copy(), [0]),
        "object, 2 columns of 3": (label_table, [0, 2]),
    }

    def copy_columns(X, columns):
        # The resolution up to the copy of the columns: with the module's `object` bound
        # to a name that is no dtype, making the key array (the step after the copy)
        # raises TypeError.
        cb.object = "no dtype"
        try:
            cb._resolve_columns_and_groups(X, columns)
        except TypeError:
            return
        finally:
            del cb.object
        raise AssertionError("the resolution went on past the column copy")

    fortran_codes = np.asfortranarray(codes[:, :3])
    target = rng.lognormal(size=n)
    COLUMN_WORK = {f"column copy, {name}": (lambda X=X, c=c: copy_columns(X, c))
                   for name, (X, c) in COLUMN_TABLES.items()}
    COLUMN_WORK.update({
        "category_balance_augment generate, 1 object column": lambda: category_balance_augment(
            label_table, target, columns=[0], sample_weight_mode="generate"),
        "category_balance_augment generate, 2 object columns": lambda: category_balance_augment(
            label_table, target, columns=[0, 2], sample_weight_mode="generate"),
        "category_balance_augment generate, Fortran order, 3 columns": lambda: category_balance_augment(
            fortran_codes, target, columns=[0, 1, 2], sample_weight_mode="generate"),
    })
""")

# An interpreter that times one round of the named work per line read, after it has told
# which brel it imported.
WORK_SERVER = KEY_WORK + COLUMN_WORK + textwrap.dedent("""
    import sys, time
    import brel
    print(brel.__file__, flush=True)
    for line in sys.stdin:
        name = line.strip()
        work = KEY_WORK[name] if name in KEY_WORK else COLUMN_WORK[name]
        t0 = time.process_time()
        work()
        print(time.process_time() - t0, flush=True)
""")


def key_work():
    """The names KEY_WORK and COLUMN_WORK define, made in this interpreter."""
    work = {}
    exec(KEY_WORK + COLUMN_WORK, work)
    return work


def against_baseline(baseline, work, rounds=9):
    """The shared work in this build and in the build at `baseline`, interleaved, in CPU
    time, so that other work on the machine weighs little.  Each build runs in an
    interpreter of its own, both made alike: what an interpreter ran before (its imports,
    the memory it has handed back) weighs on the time of the next call, NumPy's
    allocations above all."""
    paths = [os.environ.get("PYTHONPATH", "")]
    paths.append(os.pathsep.join([baseline] + paths))
    servers = [subprocess.Popen([sys.executable, "-c", WORK_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ, PYTHONPATH=path)) for path in paths]
    ours, theirs = (server.stdout.readline().strip() for server in servers)
    print(f"key building, column copies and category balancing, 1e6 rows: {ours} against {theirs}")

    def timed(server, name):
        server.stdin.write(name + "\n")
        server.stdin.flush()
        return float(server.stdout.readline())

    try:
        for name in list(work["KEY_WORK"]) + list(work["COLUMN_WORK"]):
            times = [[], []]
            for _ in range(rounds):
                for server, t in zip(servers, times):
                    t.append(timed(server, name))
            t_ours, t_theirs = (median(t) for t in times)
            print(f"{name + ' (median of ' + str(rounds) + ' rounds)':<62} brel {t_ours * 1e3:9.3f} ms   "
                  f"baseline {t_theirs * 1e3:9.3f} ms   ratio {t_ours / t_theirs:5.2f}")
    finally:
        for server in servers:
            server.stdin.close()
            server.wait()


def call_given_view_elsewhere(work):
    """Starts a thread that stays inside a native call given a view until the function
    returned is called: a scorer call on the first rows of the view of strings, held in
    its estimator's predict (made from inside the scorer's call), which waits without
    holding the interpreter lock."""
    entered, leave = threading.Event(), threading.Event()

    class Held(work["Constant"]):
        def predict(self, X):
            entered.set()
            leave.wait()
            return super().predict(X)

    rows = 1_000
    thread = threading.Thread(target=work["object_scorer"],
                              args=(Held(), work["object_view"][:rows], work["key_target"][:rows]))
    thread.start()
    entered.wait()

    def done():
        leave.set()
        thread.join()

    return done


def object_keys(work):
    """Object keys in this build: the call given a view against the same call given a copy,
    and a call given a copy with another thread inside a call given a view against the
    same with no other thread."""
    keys = work["KEY_WORK"]
    print("object keys, 1e6 rows, 50 labels (CPU time, median of 11 rounds)")
    cpu = dict(rounds=11, clock=time.process_time, pick=median)
    report("one column resolution, view vs owned table",
           keys["object column resolution, view"], keys["object column resolution"], **cpu)
    report("two columns resolution, view vs owned table",
           keys["two object columns resolution, view"], keys["two object columns resolution"], **cpu)
    report("scorer call, view vs owned table",
           keys["object column scorer, view"], keys["object column scorer"], **cpu)
    # Only this thread's CPU time is taken: the threads share the interpreter lock, and
    # whatever the other one runs (its call up to where it waits, and after) is not
    # this thread's work.
    report("one column resolution, other thread in a view call vs none",
           (lambda: call_given_view_elsewhere(work), keys["object column resolution"]),
           keys["object column resolution"], rounds=11, clock=time.thread_time, pick=median)


def column_copies(work):
    """The grouping columns' copy under the resolution against NumPy's indexing."""
    print("grouping columns copied, 1e6 rows (CPU time, median of 21 rounds)")
    for name, (X, columns) in work["COLUMN_TABLES"].items():
        report(f"{name} vs X[:, columns]", work["COLUMN_WORK"][f"column copy, {name}"],
               lambda: X[:, columns], rounds=21, clock=time.process_time, pick=median)


def metric_data(n, seed=0):
    rng = np.random.RandomState(seed)
    y_true = rng.lognormal(1.0, 1.0, size=n)
    y_pred = y_true * rng.lognormal(0.0, 0.2, size=n)
    return y_true, y_pred, rng.rand(n)


def main():
    t, p, w = metric_data(10_000_000)
    print("log-space metrics, 1e7 values")
    report("mean_squared_log_error vs scikit-learn", lambda: mean_squared_log_error(t, p), lambda: sk_msle(t, p))
    report("mean_squared_log_error weighted vs scikit-learn",
           lambda: mean_squared_log_error(t, p, sample_weight=w), lambda: sk_msle(t, p, sample_weight=w))
    report("log10_r2_score vs scikit-learn r2_score on np.log10 values",
           lambda: log10_r2_score(t, p), lambda: r2_score(np.log10(t), np.log10(p)))
    report("mean_squared_log_error vs two bare np.log1p passes",
           lambda: mean_squared_log_error(t, p), lambda: (np.log1p(t), np.log1p(p)))

    t, p, w = metric_data(1_000)
    print("log-space metrics, 1e3 values")
    report("mean_squared_log_error vs scikit-learn", lambda: mean_squared_log_error(t, p), lambda: sk_msle(t, p),
           inner=200)
    report("log10_r2_score vs scikit-learn r2_score on np.log10 values",
           lambda: log10_r2_score(t, p), lambda: r2_score(np.log10(t), np.log10(p)), inner=200)

    n = 1_000_000
    rng = np.random.RandomState(1)
    sizes = 0.97 ** np.arange(100)
    groups = rng.choice(100, size=n, p=sizes / sizes.sum())
    table = pd.DataFrame({"g": groups, "x": rng.rand(n)})
    keys = _resolve_columns_and_groups(table, "g")[2]
    print("balancing weights, 1e6 rows, 100 groups")
    report("weights from group keys vs pandas transform('size')",
           lambda: _compute_balancing_weights(keys, 1.0), lambda: table.groupby("g")["g"].transform("size"),
           rounds=5)
    report("weights from the table (resolution + weights) vs pandas",
           lambda: _compute_balancing_weights(_resolve_columns_and_groups(table, "g")[2], 1.0),
           lambda: table.groupby("g")["g"].transform("size"), rounds=5)

    work = key_work()
    object_keys(work)
    column_copies(work)

    baseline = os.environ.get("BREL_BASELINE")
    if baseline:
        against_baseline(baseline, work)


if __name__ == "__main__":
    main()
