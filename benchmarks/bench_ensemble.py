"""The ensembles against the same work done with scikit-learn, measured interleaved in
one run on 20,000 x 10 rows with BayesianRidge experts:

- MixtureOfExpertsRegressor fit (random split, 10 experts, sampling_factor 2.0) against
  BaggingRegressor with 10 estimators on samples of the same size;
- confidence-routing predict against the experts' own predict(return_std=True) calls;
- VotingRegressor.predict against scikit-learn's VotingRegressor.predict on the same
  fitted members;
- the distance routing's cost per row (one-row predict calls) beside one expert's
  one-row predict.

Run: python benchmarks/bench_ensemble.py   (prints brel/peer ratios; lower is better;
BLAS is held to one thread while it runs)
"""
import time

import numpy as np
from sklearn.ensemble import BaggingRegressor
from sklearn.ensemble import VotingRegressor as SkVotingRegressor
from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge
from threadpoolctl import threadpool_limits

from brel.ensemble import MixtureOfExpertsRegressor, VotingRegressor

N, D, EXPERTS, ROUNDS = 20_000, 10, 10, 7


def interleaved(pairs, rounds=ROUNDS):
    """Best time of each callable, the callables taking turns in every round."""
    best = {name: float("inf") for name in pairs}
    for _ in range(rounds):
        for name, fn in pairs.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def line(title, brel_time, peer_time, target):
    ratio = brel_time / peer_time
    print(f"  {title:58s} {brel_time * 1e3:9.2f} ms {peer_time * 1e3:9.2f} ms  {ratio:5.2f}x  (target <= {target})")


def main():
    # One BLAS thread: the experts' matrix products then cost the same on both sides
    # of every pair, however busy the machine is.
    with threadpool_limits(limits=1):
        run()


def run():
    rng = np.random.RandomState(0)
    X = rng.rand(N, D)
    y = X @ rng.randn(D) + 0.1 * rng.randn(N)
    print(f"Ensembles on {N} x {D} rows (best of {ROUNDS}, interleaved); brel / peer:")

    moe = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=EXPERTS, split="random",
                                    sampling_factor=2.0, random_state=0)
    n_samples = moe._get_n_samples(X)
    bagging = BaggingRegressor(BayesianRidge(), n_estimators=EXPERTS, max_samples=n_samples,
                               bootstrap=True, random_state=0)
    t = interleaved({"moe": lambda: moe.fit(X, y), "bagging": lambda: bagging.fit(X, y)})
    line(f"fit, random split ({EXPERTS} experts x {n_samples} rows) vs Bagging", t["moe"], t["bagging"], 1.2)

    moe.set_params(routing="confidence")

    def experts_directly():
        return [e.predict(X, return_std=True) for e in moe.estimators_]

    t = interleaved({"moe": lambda: moe.predict(X, return_std=True), "direct": experts_directly}, rounds=15)
    line("predict, confidence routing vs the experts' own calls", t["moe"], t["direct"], 1.2)

    members = [("bayes", BayesianRidge().fit(X, y)), ("ridge", Ridge().fit(X, y)),
               ("ols", LinearRegression().fit(X, y))]
    ours = VotingRegressor(members).assume_fitted()
    theirs = SkVotingRegressor(members).fit(X, y)
    theirs.estimators_ = [m for _, m in members]
    assert np.array_equal(ours.predict(X), theirs.predict(X))
    t = interleaved({"ours": lambda: ours.predict(X), "theirs": lambda: theirs.predict(X)}, rounds=21)
    line("VotingRegressor.predict vs scikit-learn's", t["ours"], t["theirs"], 1.1)

    rows = 500
    moe.set_params(routing="distance")
    expert = moe.estimators_[0]
    one_row = X[:1]
    t = interleaved({"moe": lambda: moe.predict(X[:rows]),
                     "expert": lambda: [expert.predict(one_row, return_std=True) for _ in range(rows)]})
    k = moe.n_active
    per_row, per_call = t["moe"] / rows, t["expert"] / rows
    print(f"  distance routing: {per_row * 1e6:.1f} us per row ({k} one-row calls + aggregation); "
          f"one expert's one-row predict(return_std=True): {per_call * 1e6:.1f} us; "
          f"ratio per row {per_row / per_call:.2f}x, per one-row call {per_row / (k * per_call):.2f}x")


if __name__ == "__main__":
    main()
