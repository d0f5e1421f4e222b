"""SMOTE augmentation against its peers, all measured in one run on 100,000 x 20 data:

- SMOTEAugmentedClassifier's synthesis (fit with an inner classifier that does nothing)
  against imbalanced-learn's SMOTE.fit_resample asked for the same synthetic rows per class;
- smote_augment against the same steps written directly with NumPy and scikit-learn.

Run: python benchmarks/bench_smote.py   (needs imbalanced-learn; prints brel/peer ratios,
lower is better)
"""
import time

import numpy as np
from imblearn.over_sampling import SMOTE
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import make_classification
from sklearn.neighbors import NearestNeighbors
from sklearn.utils import check_consistent_length
from sklearn.utils.validation import _num_samples, check_array, check_random_state

import brel.augmentation._smote_augmentation as smote_module
from brel.augmentation import SMOTEAugmentedClassifier, smote_augment

N, D, REPEATS = 100_000, 20, 5


def best_pair(ours, peer, repeats=REPEATS):
    """Minimum time of each callable, the two run alternately so that both see the same
    machine load."""
    t_ours, t_peer = [], []
    for _ in range(repeats):
        for fn, times in ((ours, t_ours), (peer, t_peer)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return min(t_ours), min(t_peer)


class NoFit(ClassifierMixin, BaseEstimator):
    """Inner classifier whose fit costs nothing, so only the synthesis is timed."""

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(len(X))


def numpy_smote(X, y, factor, k_neighbors, seed, shuffle=True, neighbors=NearestNeighbors):
    """smote_augment's steps (no weights) written directly."""
    X = check_array(X, accept_sparse=False, ensure_2d=True)
    y = check_array(y, ensure_2d=False)
    y_was_1d = y.ndim == 1
    if y_was_1d:
        y = y.reshape(-1, 1)
    check_consistent_length(X, y)
    n = _num_samples(X)
    n_synthetic = int(round(n * (factor - 1.0)))
    k = min(k_neighbors, n - 1)
    rng = check_random_state(seed)
    nn = neighbors(n_neighbors=k + 1, metric="minkowski", metric_params=None).fit(X)
    neighbors = nn.kneighbors(X)[1][:, 1:]
    base = rng.randint(0, n, size=n_synthetic)
    partner = neighbors[base, rng.randint(0, k, size=n_synthetic)]
    alpha = rng.rand(n_synthetic)
    X_syn = X[base] + alpha[:, np.newaxis] * (X[partner] - X[base])
    y_syn = y[base] + alpha[:, np.newaxis] * (y[partner] - y[base])
    X_out, y_out = np.vstack([X, X_syn]), np.vstack([y, y_syn])
    if shuffle:
        idx = rng.permutation(y_out.shape[0])
        X_out, y_out = X_out[idx], y_out[idx]
    return X_out, y_out.reshape(-1) if y_was_1d else y_out, None


class CachedNeighbors(NearestNeighbors):
    """Neighbour search answered from a cache, to time everything around it."""

    cache = {}

    def fit(self, X, y=None):
        self._key = (X.shape, float(X[0, 0]), float(X[-1, -1]))
        if self._key not in self.cache:
            found = NearestNeighbors(n_neighbors=self.n_neighbors).fit(X).kneighbors(X)
            self.cache[self._key] = found
        return self

    def kneighbors(self, X=None, n_neighbors=None, return_distance=True):
        return self.cache[self._key]


def main():
    X, y = make_classification(n_samples=N, n_features=D, n_informative=10, weights=[0.9, 0.1],
                               random_state=0)
    rows = []

    # Classifier synthesis against imbalanced-learn, same synthetic rows per class.
    factor = 2.0
    counts = np.bincount(y)
    model = SMOTEAugmentedClassifier(NoFit(), factor=factor, random_state=0, shuffle=False,
                                     store_augmented=True).fit(X, y)
    made = np.bincount(model.augmented_y_) - counts
    peer = SMOTE(sampling_strategy={c: int(counts[c] + made[c]) for c in range(2)}, k_neighbors=5,
                 random_state=0)
    X_peer, y_peer = peer.fit_resample(X, y)
    assert X_peer.shape == model.augmented_X_.shape and np.array_equal(np.bincount(y_peer), np.bincount(model.augmented_y_))
    for shuffle in (False, True):
        ours = SMOTEAugmentedClassifier(NoFit(), factor=factor, random_state=0, shuffle=shuffle)
        t_ours, t_peer = best_pair(lambda: ours.fit(X, y), lambda: peer.fit_resample(X, y))
        rows.append((f"SMOTEAugmentedClassifier.fit, shuffle={shuffle} / SMOTE.fit_resample", t_ours, t_peer))

    # smote_augment against the same steps written with NumPy and scikit-learn.
    Xr = np.random.RandomState(1).rand(N, D)
    yr = Xr @ np.arange(D) / D
    got = smote_augment(Xr, yr, factor=2.0, random_state=3)
    want = numpy_smote(Xr, yr, 2.0, 5, 3)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    t_ours, t_peer = best_pair(lambda: smote_augment(Xr, yr, factor=2.0, random_state=3),
                               lambda: numpy_smote(Xr, yr, 2.0, 5, 3))
    rows.append(("smote_augment / NumPy + scikit-learn steps", t_ours, t_peer))

    # The same with the neighbour search taken out of both (answered from a cache).
    smote_module.NearestNeighbors = CachedNeighbors
    try:
        smote_augment(Xr, yr, factor=2.0, random_state=3)  # fills the cache
        t_ours, t_peer = best_pair(lambda: smote_augment(Xr, yr, factor=2.0, random_state=3),
                                   lambda: numpy_smote(Xr, yr, 2.0, 5, 3, neighbors=CachedNeighbors),
                                   repeats=9)
        rows.append(("  (neighbour search cached in both)", t_ours, t_peer))
    finally:
        smote_module.NearestNeighbors = NearestNeighbors

    print(f"{'case':66s} {'brel s':>9s} {'peer s':>9s} {'ratio':>7s}")
    for name, t_ours, t_peer in rows:
        print(f"{name:66s} {t_ours:9.4f} {t_peer:9.4f} {t_ours / t_peer:7.3f}")


if __name__ == "__main__":
    main()
