"""LogarithmScaler against the same NumPy calls made by a FunctionTransformer (or by one
ufunc call), measured in one run with the contenders interleaved.

Run: python benchmarks/bench_preprocessing.py   (prints brel/peer ratios; lower is better)
"""
import time

import numpy as np
from sklearn.preprocessing import FunctionTransformer

from brel.preprocessing import LogarithmScaler

N, D, ROUNDS = 1_000_000, 10, 7


def interleaved(contenders, rounds=ROUNDS):
    """Best time of each callable, taking turns so that drifts hit all alike."""
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for k, fn in enumerate(contenders):
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def main():
    rng = np.random.RandomState(0)
    X = rng.uniform(-5.0, 100.0, size=(N, D))
    cases = [
        (
            'mode="log", inverted=True, vmin=1e-3',
            LogarithmScaler("log", inverted=True, vmin=1e-3),
            FunctionTransformer(lambda Z: np.log(np.clip(-Z, 1e-3, None))),
            X,
        ),
        (
            'mode="log1p", eps=0.5',
            LogarithmScaler("log1p", eps=0.5),
            FunctionTransformer(lambda Z: np.log1p(np.clip(Z, -0.5, None))),
            X,
        ),
        (
            'mode="log10" (plain)',
            LogarithmScaler("log10"),
            FunctionTransformer(np.log10),
            np.abs(X) + 1.0,
        ),
        (
            'inverse, mode="log", inverted=True',
            None,
            None,
            rng.uniform(-5.0, 5.0, size=(N, D)),
        ),
    ]
    print(f"X: {N} x {D} float64, best of {ROUNDS} interleaved rounds")
    for label, scaler, peer, data in cases:
        if scaler is None:
            scaler = LogarithmScaler("log", inverted=True).fit(data)
            ours, theirs = interleaved(
                [lambda: scaler.inverse_transform(data), lambda: -np.exp(data)]
            )
            print(f"  {label:40s} brel {ours * 1e3:7.2f} ms  -np.exp {theirs * 1e3:7.2f} ms"
                  f"  ratio {ours / theirs:.2f}")
            continue
        scaler.fit(data)
        peer.fit(data)
        np.testing.assert_allclose(scaler.transform(data), peer.transform(data), rtol=1e-15)
        ours, theirs = interleaved([lambda: scaler.transform(data), lambda: peer.transform(data)])
        name = "FunctionTransformer" if "plain" not in label else "np.log10"
        print(f"  {label:40s} brel {ours * 1e3:7.2f} ms  {name} {theirs * 1e3:7.2f} ms"
              f"  ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
