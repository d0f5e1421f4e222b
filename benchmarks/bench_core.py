"""Resample and Gaussian augmentation and the row copy under them against the same
results computed with plain NumPy calls, and the cost of `import brel`, all measured in
one run (interleaved).

Run: python benchmarks/bench_core.py   (prints brel/peer ratios; lower is better)
"""
import subprocess
import sys
import time

import numpy as np

from brel.augmentation import gaussian_augment, resample_augment

N, D, REPEATS = 1_000_000, 20, 5


def race(*fns, repeats=REPEATS):
    """Best time of each function, the runs interleaved so that all see the same machine."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, t in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [min(t) for t in times]


def numpy_resample(X, y, factor, seed):
    rng = np.random.RandomState(seed)
    n = X.shape[0]
    y = y.reshape(-1, 1)
    n_target = int(round(n * factor))
    idx = rng.choice(n, size=n_target, replace=n_target > n, p=None)
    idx = idx[rng.permutation(n_target)]
    return X[idx], y[idx].reshape(-1), None


class FixedDraws(np.random.RandomState):
    """A generator whose choice() returns the given positions (to time one row copy)."""

    def __init__(self, positions):
        super().__init__(0)
        self.positions = positions

    def choice(self, *args, **kwargs):
        return self.positions


def numpy_gaussian(X, y, factor, X_std, seed):
    rng = np.random.RandomState(seed)
    n = X.shape[0]
    y = y.reshape(-1, 1)
    n_new = max(1, int(round(n * factor))) - n
    idx = rng.randint(0, n, size=n_new)
    Xa, ya = X[idx].copy(), y[idx].copy()
    Xa = Xa.astype(np.float64)
    Xa += rng.normal(0, X_std, Xa.shape)
    Xc, yc = np.vstack([X, Xa]), np.vstack([y, ya])
    perm = rng.permutation(len(Xc))
    return Xc[perm], yc[perm].reshape(-1), None


def import_time(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(7)]
    return min(runs)


def process_time(source, runs=7):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.check_call([sys.executable, "-c", source])
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rng = np.random.RandomState(0)
    X = rng.rand(N, D)
    y = rng.rand(N)
    rows = []

    for dtype in ("float64", "int32"):
        Xd = X if dtype == "float64" else (X * 1000).astype(np.int32)
        for factor in (0.5, 2.0):
            ours = resample_augment(Xd, y, factor=factor, random_state=1)
            peer = numpy_resample(Xd, y, factor, 1)
            assert np.array_equal(ours[0], peer[0]) and np.array_equal(ours[1], peer[1])
            t_ours, t_peer = race(lambda: resample_augment(Xd, y, factor=factor, random_state=1),
                                  lambda: numpy_resample(Xd, y, factor, 1))
            rows.append((f"resample_augment {dtype} factor={factor}", t_ours, t_peer))

    ours = gaussian_augment(X, y, factor=2.0, X_std=0.1, random_state=1)
    peer = numpy_gaussian(X, y, 2.0, 0.1, 1)
    assert np.array_equal(ours[0], peer[0]) and np.array_equal(ours[1], peer[1])
    t_ours, t_peer = race(lambda: gaussian_augment(X, y, factor=2.0, X_std=0.1, random_state=1),
                          lambda: numpy_gaussian(X, y, 2.0, 0.1, 1))
    rows.append(("gaussian_augment factor=2 X_std=0.1", t_ours, t_peer))

    # The row copy alone: the rows of X travel as passthrough weights of a one-column
    # data set, and the run without them is subtracted.
    idx = rng.randint(0, N, size=2 * N)
    narrow, target = X[:, :1].copy(), y.copy()
    draws = FixedDraws(idx)
    copy = resample_augment(narrow, target, factor=2.0, shuffle=False, random_state=draws, sample_weight=X)[2]
    assert np.array_equal(copy, X[idx])
    t_with, t_without, t_peer = race(
        lambda: resample_augment(narrow, target, factor=2.0, shuffle=False, random_state=draws, sample_weight=X),
        lambda: resample_augment(narrow, target, factor=2.0, shuffle=False, random_state=draws),
        lambda: X[idx], repeats=2 * REPEATS)
    rows.append(("row copy X[idx] (2,000,000 of 1,000,000 x 20)", t_with - t_without, t_peer))

    print(f"{'case':48s} {'brel s':>9s} {'numpy s':>9s} {'ratio':>7s}")
    for name, a, b in rows:
        print(f"{name:48s} {a:9.4f} {b:9.4f} {a / b:7.3f}")

    p_empty, p_numpy, p_brel = (process_time(s) for s in ("pass", "import numpy", "import brel"))
    print(f"python -c: empty {p_empty * 1e3:.1f} ms, 'import numpy' {p_numpy * 1e3:.1f} ms, "
          f"'import brel' {p_brel * 1e3:.1f} ms (brel adds {(p_brel - p_empty) * 1e3:.1f} ms)")
    t_numpy = import_time("numpy")
    t_brel = import_time("brel")
    t_aug = import_time("brel.augmentation")
    print(f"import numpy {t_numpy * 1e3:.1f} ms; import brel {t_brel * 1e3:.1f} ms "
          f"(adds {(t_brel) * 1e3:.1f} ms, imports no dependency); "
          f"import brel.augmentation {t_aug * 1e3:.1f} ms (loads numpy and scikit-learn)")


if __name__ == "__main__":
    main()
