"""LinearScalingMLPRegressor.fit against scikit-learn's MLPRegressor with the same layer
sizes and seed, measured in one run with the two interleaved.

Run: python benchmarks/bench_neural_network.py   (prints the brel/peer ratio; lower is better)
"""
import time
import warnings

import numpy as np
from sklearn.neural_network import MLPRegressor

from brel.neural_network import LinearScalingMLPRegressor

N, D, ROUNDS = 20_000, 10, 5


def main():
    rng = np.random.RandomState(0)
    X = rng.rand(N, D)
    y = X @ rng.rand(D)
    ours = LinearScalingMLPRegressor(3, 64, max_iter=10, random_state=0)
    theirs = MLPRegressor(hidden_layer_sizes=(64, 32, 1), max_iter=10, random_state=0)
    best = [float("inf"), float("inf")]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(ROUNDS):
            for k, est in enumerate((ours, theirs)):
                t0 = time.perf_counter()
                est.fit(X, y)
                best[k] = min(best[k], time.perf_counter() - t0)
    assert all(np.array_equal(a, b) for a, b in zip(ours.coefs_, theirs.coefs_))
    print(f"fit on {N} x {D}, sizes {tuple(int(v) for v in ours.hidden_layer_sizes_)}, 10 epochs: "
          f"brel {best[0] * 1e3:.1f} ms  MLPRegressor {best[1] * 1e3:.1f} ms  ratio {best[0] / best[1]:.3f}")


if __name__ == "__main__":
    main()
