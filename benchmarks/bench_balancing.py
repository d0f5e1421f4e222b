"""Timings of the balancing augmentations against the same work done with pandas and NumPy.

category_balance_augment: 1,000,000 rows grouped by one integer column (100 groups of
skewed sizes), against pandas ``groupby(...).indices`` plus NumPy draws and indexing
that select the same rows.

histogram_augment: 1,000,000 x 10 rows, against the NumPy expressions of the
inverse-histogram weighting and resampling run directly.

Prints the best of several repeats and the ratio brel / peer measured in this run.
"""

import time

import numpy as np
import pandas as pd

from brel.augmentation import category_balance_augment, histogram_augment

REPEATS = 5


def best_of(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# ---------------------------------------------------------------- category balance


def category_data(n=1_000_000, n_groups=100, seed=0):
    rng = np.random.RandomState(seed)
    # Skewed group sizes: geometric-like decay, the largest group ~5 % of the rows.
    weights = 0.97 ** np.arange(n_groups)
    weights /= weights.sum()
    groups = rng.choice(n_groups, size=n, p=weights)
    features = rng.normal(size=(n, 4))
    return groups, features, rng.normal(size=n)


def peer_category(X, y, group_column, seed):
    """pandas groups + NumPy draws, the same selection as category_balance_augment."""
    rng = np.random.RandomState(seed)
    indices = pd.Series(group_column).groupby(group_column, sort=False).indices
    n_max = max(len(v) for v in indices.values())
    pieces = []
    for idxs in indices.values():
        add = n_max - len(idxs)
        pieces.append(idxs)
        if add > 0:
            pieces.append(rng.choice(idxs, size=add, replace=True))
    aug = np.concatenate(pieces)
    order = rng.permutation(len(aug))
    rows = aug[order]
    return X[rows], y[rows]


def peer_category_weights(group_column):
    """pandas groups + NumPy: the balancing weights of 'generate' mode."""
    indices = pd.Series(group_column).groupby(group_column, sort=False).indices
    n_max = max(len(v) for v in indices.values())
    w = np.ones(len(group_column))
    for idxs in indices.values():
        if len(idxs) < n_max:
            w[idxs] = n_max / len(idxs)
    return w


def bench_category():
    groups, features, y = category_data()
    cases = {
        "int64 table": np.column_stack([groups, (features * 1000).astype(np.int64)]),
        "float64 table": np.column_stack([groups.astype(np.float64), features]),
    }
    print("category_balance_augment: 1,000,000 rows, 100 skewed groups")
    for name, X in cases.items():
        col = X[:, 0]
        X_b, y_b, _ = category_balance_augment(X, y, columns=0, random_state=0)
        X_p, y_p = peer_category(X, y, col, 0)
        same = np.array_equal(X_b, X_p) and np.array_equal(y_b, y_p)
        t_brel = best_of(lambda: category_balance_augment(X, y, columns=0, random_state=0))
        t_peer = best_of(lambda: peer_category(X, y, col, 0))
        print(f"  {name:14s} rows out {X_b.shape[0]:>9,d}  brel {t_brel * 1e3:8.1f} ms"
              f"  pandas+numpy {t_peer * 1e3:8.1f} ms  ratio {t_brel / t_peer:5.2f}  same rows: {same}")
        # The grouping alone: 'generate' mode draws nothing and copies no rows.
        w_b = category_balance_augment(X, y, columns=0, sample_weight_mode="generate")[2]
        same = np.array_equal(w_b, peer_category_weights(col))
        t_brel = best_of(lambda: category_balance_augment(X, y, columns=0, sample_weight_mode="generate"))
        t_peer = best_of(lambda: peer_category_weights(col))
        print(f"  {name:14s} weights only          brel {t_brel * 1e3:8.1f} ms"
              f"  pandas+numpy {t_peer * 1e3:8.1f} ms  ratio {t_brel / t_peer:5.2f}  same weights: {same}")


# ---------------------------------------------------------------- histogram


def peer_histogram(X, y, factor, target, seed):
    """The inverse-histogram weighting and the growing resample, as NumPy expressions."""
    rng = np.random.RandomState(seed)
    n = X.shape[0]
    n_target = max(1, int(round(n * float(factor))))
    columns = []
    if target in ("x", "xy"):
        columns += [X[:, j] for j in range(X.shape[1])]
    if target in ("y", "xy"):
        columns.append(y)
    vectors = []
    for values in columns:
        hist, edges = np.histogram(values, bins="auto")
        idx = np.clip(np.searchsorted(edges, values, side="right") - 1, 0, len(hist) - 1)
        vectors.append((1.0 / (hist.astype(float) + 1.0))[idx])
    W = np.vstack(vectors)
    agg = np.exp(np.mean(np.log(np.maximum(W, 1e-12)), axis=0))
    p = agg / float(np.sum(agg))
    extra = rng.choice(np.arange(n), size=n_target - n, replace=True, p=p)
    X_c = np.vstack([X, X[extra]])
    y_c = np.concatenate([y, y[extra]])
    order = np.arange(len(y_c))
    rng.shuffle(order)
    return X_c[order], y_c[order]


def bench_histogram():
    rng = np.random.RandomState(1)
    X = rng.normal(size=(1_000_000, 10))
    y = rng.lognormal(sigma=1.0, size=1_000_000)
    print("histogram_augment: 1,000,000 x 10")
    for target, factor in (("y", 2.0), ("xy", 2.0), ("y", 10.0)):
        X_b, y_b, _ = histogram_augment(X, y, factor=factor, target=target, random_state=0)
        X_p, y_p = peer_histogram(X, y, factor, target, 0)
        same = np.array_equal(X_b, X_p) and np.array_equal(y_b, y_p)
        t_brel = best_of(lambda: histogram_augment(X, y, factor=factor, target=target, random_state=0), 3)
        t_peer = best_of(lambda: peer_histogram(X, y, factor, target, 0), 3)
        print(f"  target={target:2s} factor={factor:4.1f}  brel {t_brel * 1e3:8.1f} ms"
              f"  numpy {t_peer * 1e3:8.1f} ms  ratio {t_brel / t_peer:5.2f}  same rows: {same}")


if __name__ == "__main__":
    bench_category()
    bench_histogram()
