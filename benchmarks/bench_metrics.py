"""Timings of brel.metrics against scikit-learn and NumPy doing the same work.

Log-space metrics on 10,000,000 values (and on 1,000 values): brel's
``mean_squared_log_error`` (unweighted and weighted) against scikit-learn's
``mean_squared_log_error``, and against two bare ``np.log1p`` passes (one per input,
the least any implementation must compute); ``log10_r2_score`` against scikit-learn's
``r2_score`` on ``np.log10`` values.

Balanced scorer: the balancing weights of 1,000,000 rows in 100 groups, from the group
keys (``_compute_balancing_weights``) and from the table (group resolution included),
against pandas ``groupby(...).transform("size")``, which computes the group sizes only.

Peers and brel are timed interleaved, best of several rounds; each line prints
brel / peer measured in this run.

Key building against another build of brel: with ``BREL_BASELINE`` set to a directory
that holds another build of the extension (``build/dev`` of an older checkout, made with
``make dev-build``), the resolution of the grouping column of a 1,000,000-row numeric
table (``_resolve_columns_and_groups``, which ``make_categorical_balanced_scorer`` runs
on every call) and a whole scorer call are timed in this build and in that one, side by
side: the other build runs in a second interpreter that times one round whenever this
one has timed its own.
"""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
from sklearn.metrics import mean_squared_log_error as sk_msle
from sklearn.metrics import r2_score

from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups
from brel.metrics import log10_r2_score, mean_squared_log_error
from brel.metrics._balanced_scorer import _compute_balancing_weights

ROUNDS = 7


def interleaved(ours, peer, rounds=ROUNDS, inner=1):
    """Best time of each, alternating the two so both see the same machine load."""
    best_ours = best_peer = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(inner):
            ours()
        t1 = time.perf_counter()
        for _ in range(inner):
            peer()
        t2 = time.perf_counter()
        best_ours = min(best_ours, (t1 - t0) / inner)
        best_peer = min(best_peer, (t2 - t1) / inner)
    return best_ours, best_peer


def report(label, ours, peer, **kwargs):
    t_ours, t_peer = interleaved(ours, peer, **kwargs)
    print(f"{label:<62} brel {t_ours * 1e3:9.3f} ms   peer {t_peer * 1e3:9.3f} ms   ratio {t_ours / t_peer:5.2f}")


# The key-building work, the same in this interpreter and in the baseline's.
KEY_WORK = textwrap.dedent("""
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from brel.augmentation._category_balance_augmentation import _resolve_columns_and_groups
    from brel.metrics import make_categorical_balanced_scorer, mean_squared_log_error

    class Constant(RegressorMixin, BaseEstimator):
        def predict(self, X):
            return np.full(len(X), 1.5)

    rng = np.random.RandomState(1)
    n = 1_000_000
    sizes = 0.97 ** np.arange(100)
    key_table = np.column_stack([rng.choice(100, size=n, p=sizes / sizes.sum()), rng.rand(n)])
    key_target = rng.lognormal(size=n)
    key_scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns=[0])
    KEY_WORK = {
        "resolution": lambda: _resolve_columns_and_groups(key_table, [0]),
        "scorer": lambda: key_scorer(Constant(), key_table, key_target),
    }
""")

# The baseline's interpreter: times one round of the named work per line read.
BASELINE_SERVER = KEY_WORK + textwrap.dedent("""
    import sys, time
    for line in sys.stdin:
        work = KEY_WORK[line.strip()]
        t0 = time.perf_counter()
        work()
        print(time.perf_counter() - t0, flush=True)
""")


def against_baseline(baseline, rounds=9):
    """Key building in this build and in the build at `baseline`, interleaved."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([baseline, os.environ.get("PYTHONPATH", "")]))
    server = subprocess.Popen([sys.executable, "-c", BASELINE_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    work = {}
    exec(KEY_WORK, work)
    print(f"key building, 1e6 rows, against the build in {baseline}")
    try:
        for name, run in work["KEY_WORK"].items():
            ours, theirs = [], []
            for _ in range(rounds):
                t0 = time.perf_counter()
                run()
                ours.append(time.perf_counter() - t0)
                server.stdin.write(name + "\n")
                server.stdin.flush()
                theirs.append(float(server.stdout.readline()))
            t_ours, t_theirs = sorted(ours)[rounds // 2], sorted(theirs)[rounds // 2]
            print(f"{name + ' (median of ' + str(rounds) + ' rounds)':<62} brel {t_ours * 1e3:9.3f} ms   "
                  f"baseline {t_theirs * 1e3:9.3f} ms   ratio {t_ours / t_theirs:5.2f}")
    finally:
        server.stdin.close()
        server.wait()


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

    baseline = os.environ.get("BREL_BASELINE")
    if baseline:
        against_baseline(baseline)


if __name__ == "__main__":
    main()
