"""Green threads (greenlet, and gevent or eventlet on top of it) suspend a native call in
the middle, when Python code it runs switches away, and run other calls on the same
thread and the same stack memory; calls then end in any order.  brel's calls must give
the results they give one after another, and its guard against an allocator that hands
one buffer out twice must hold in each green thread.  A failure here can be a crash, so
every scenario runs in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("greenlet")

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer does not follow greenlet's stack switching (its shadow of the stack goes stale)")

COMMON = textwrap.dedent("""
    import greenlet
    import numpy as np
    from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
    from sklearn.linear_model import Ridge

    hub = greenlet.getcurrent()
    switching = False

    def pause():
        # Hand over to the next green thread, as a green-thread library does at I/O.
        if switching:
            hub.switch()

    def run_interleaved(tasks):
        # Round robin over the green threads until every one has ended.
        threads = [greenlet.greenlet(task) for task in tasks]
        results = [None] * len(threads)
        while any(not g.dead for g in threads):
            for k, g in enumerate(threads):
                if not g.dead:
                    value = g.switch()
                    if g.dead:
                        results[k] = value
        return results

    def same(a, b):
        if isinstance(a, (tuple, list)):
            return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
        if a is None or b is None:
            return a is b
        if isinstance(a, str):
            return a == b
        a, b = np.asarray(a), np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")

    def check(tasks, rounds=2):
        global switching
        switching = False
        want = [task() for task in tasks]
        switching = True
        for _ in range(rounds):
            got = run_interleaved(tasks)
            bad = [k for k, (a, b) in enumerate(zip(got, want)) if not same(a, b)]
            assert not bad, f"tasks {bad} gave other results when interleaved"
        switching = False
        print("ok", flush=True)
""")

INTERLEAVED = COMMON + textwrap.dedent("""
    from brel.augmentation import (category_balance_augment, CategoryBalanceAugmentedRegressor,
                                   HistogramAugmentedRegressor, ResampleAugmentedRegressor,
                                   SMOTEAugmentedRegressor)
    from brel.ensemble import VotingRegressor
    from brel.metrics import fraction_of_variance_unexplained, log10_r2_score, mean_squared_log_error
    from brel.preprocessing import LogarithmScaler

    class Key:
        # A grouping key whose hash switches to the other green threads.
        def __init__(self, v):
            self.v = v
        def __hash__(self):
            pause()
            return hash(self.v)
        def __eq__(self, other):
            return isinstance(other, Key) and self.v == other.v

    class Inner(RegressorMixin, BaseEstimator):
        # An inner model that does I/O while it fits.
        def fit(self, X, y, sample_weight=None):
            pause()
            self.m_ = Ridge().fit(X, y, sample_weight=sample_weight)
            pause()
            return self
        def predict(self, X):
            pause()
            return self.m_.predict(X)

    class NoWeights(RegressorMixin, BaseEstimator):
        # fit takes no weights: the wrappers call it again without them, after its TypeError.
        def fit(self, X, y):
            pause()
            self.m_ = Ridge().fit(X, y)
            return self
        def predict(self, X):
            return self.m_.predict(X)

    class PausingScaler(LogarithmScaler):
        def _forward(self, Z):
            pause()
            return super()._forward(Z)

    def failing_scale(p):
        pause()
        raise RuntimeError("no scale")

    rs = np.random.RandomState(0)
    X = np.c_[rs.randint(0, 4, 200), rs.rand(200, 3)]
    y = rs.rand(200) + 1
    Xo = X.astype(object)
    Xo[:, 0] = [Key(v) for v in X[:, 0]]

    def grouping(i):
        a = category_balance_augment(Xo, y, columns=[0], random_state=i)
        b = category_balance_augment(Xo, y, columns=[0], sample_weight_mode="generate")
        return a[1], b[2]

    def wrappers(i):
        m = CategoryBalanceAugmentedRegressor(Inner(), columns=[0], random_state=i).fit(X, y)
        r = ResampleAugmentedRegressor(NoWeights(), factor=1.5, random_state=i).fit(X, y, sample_weight=y)
        s = SMOTEAugmentedRegressor(Inner(), factor=2.0, random_state=i).fit(X, y)
        h = HistogramAugmentedRegressor(NoWeights(), factor=1.0, random_state=i).fit(X, y)
        return m.predict(X), r.predict(X), s.predict(X), h.predict(X)

    def voting(i):
        members = [("a", Inner().fit(X, y)), ("b", Inner().fit(X, y * (i + 1)))]
        v = VotingRegressor(members).assume_fitted()
        try:
            v.predict(X, scale_func=failing_scale)
        except ValueError as e:
            message = str(e)
        return v.predict(X, return_std=True), message

    def metrics(i):
        out = []
        for k in range(3):
            out.append(mean_squared_log_error(y, y * (1.1 + k + i)))
            out.append(log10_r2_score(y, y * (1.2 + k)))
            out.append(fraction_of_variance_unexplained(y, y[::-1], sample_weight=y))
            pause()
        return out

    def scaler(i):
        s = PausingScaler("log10", vmin=0.5).fit(X[:, 1:] + 1)
        return s.transform(X[:, 1:] + i), s.inverse_transform(X[:, 1:])

    check([lambda f=f, i=i: f(i) for i in range(3) for f in (grouping, wrappers, voting, metrics, scaler)])

    # Green threads nested in deep Python stacks and started from inside a native call.
    def nested(i, depth=0):
        return nested(i, depth + 1) if depth < 30 else (metrics(i), grouping(i))

    class Spawning(Key):
        def __hash__(self):
            if switching and self.v == 0.0:
                inner = greenlet.greenlet(lambda: (metrics(7), wrappers(7)))
                inner.switch()
                while not inner.dead:
                    pause()
                    inner.switch()
            return super().__hash__()

    Xs = X.astype(object)
    Xs[:, 0] = [Spawning(v) for v in X[:, 0]]
    check([lambda: nested(0), lambda: category_balance_augment(Xs, y, columns=[0], random_state=3),
           lambda: nested(1), lambda: wrappers(2)])
""")

POOLED = COMMON + textwrap.dedent("""
    import types
    from brel.augmentation import SMOTEAugmentedClassifier
    from brel.augmentation import _category_balance_augmentation as cb, _gaussian_augmentation as ga
    from brel.metrics import _balanced_scorer as bs

    real_empty, real_ones = np.empty, np.ones
    pool = {}

    def pooling(make):
        def made(shape, dtype=float, order="C", **kwargs):
            # Hands out one array per shape and dtype to every caller, every time.
            shape = (int(shape),) if np.ndim(shape) == 0 else tuple(shape)
            key = (make, shape, np.dtype(dtype))
            if key not in pool:
                pool[key] = make(shape, dtype)
            return pool[key]
        return made

    pooled_empty, pooled_ones = pooling(real_empty), pooling(real_ones)
    pooled_np = types.SimpleNamespace(**{**{a: getattr(np, a) for a in dir(np) if not a.startswith("__")},
                                         "empty": pooled_empty, "ones": pooled_ones})

    class Records(ClassifierMixin, BaseEstimator):
        # Keeps copies of what its fit was given, switching away in between.
        def fit(self, X, y, sample_weight=None):
            pause()
            self.seen_ = (X.copy(), y.copy(), None if sample_weight is None else sample_weight.copy())
            pause()
            self.classes_ = np.unique(y)
            return self
        def predict(self, X):
            return np.zeros(len(X))

    rs = np.random.RandomState(0)
    X = rs.normal(size=(300, 4))
    labels = (rs.rand(300) < 0.3).astype(float)
    w = rs.uniform(0.1, 2.0, 300)
    Xg = np.c_[np.repeat([0.0, 1.0, 2.0], [200, 70, 30]), X]
    fitted = Ridge().fit(Xg, labels)

    def paused_mse(y_true, y_pred, sample_weight=None):
        # A score that does I/O while it holds the balancing weights it was given.
        pause()
        return float(np.average((y_true - y_pred) ** 2, weights=sample_weight))

    scorer = bs.make_categorical_balanced_scorer(paused_mse, columns=0)

    def balanced(i):
        # Groups of other sizes in each green thread, whose scores all hold their weights
        # at once: every green thread is handed the first one's buffer.
        Xi = Xg.copy()
        Xi[:, 0] = np.repeat([0.0, 1.0, 2.0], [100 + 50 * i, 150 - 40 * i, 50 - 10 * i])
        return scorer(fitted, Xi, labels)

    def smote(i):
        m = SMOTEAugmentedClassifier(Records(), factor=1.0, shuffle=True, random_state=i)
        return m.fit(X, labels * (i % 2), sample_weight=w * (i + 1)).estimator_.seen_

    def weights(i):
        # Rows of another number in each green thread: the allocator's buffer for them is
        # handed out once, and is then the caller's.
        n = 250 - 10 * i
        pause()
        return cb.category_balance_augment(Xg[:n], labels[:n], columns=0, sample_weight_mode="generate",
                                           sample_weight=w[:n] * (i + 1))[2]

    def gaussian(i):
        a = ga.gaussian_augment(X, labels, factor=3.0, X_std=0.1, y_std=0.1, random_state=i)
        pause()
        b = ga.gaussian_augment(X, labels, factor=3.0, X_std=0.1, y_std=0.1, random_state=i + 10)
        return a, b

    tasks = [lambda f=f, i=i: f(i) for i in range(3) for f in (smote, weights, gaussian, balanced)]
    switching = False
    want = [task() for task in tasks]
    cb.np, bs.np = pooled_np, pooled_np
    switching = True
    got = run_interleaved(tasks)
    cb.np, bs.np = np, np
    bad = [k for k, (a, b) in enumerate(zip(got, want)) if not same(a, b)]
    assert not bad, f"tasks {bad} gave other results with a pooling numpy.empty and numpy.ones"
    print("ok", flush=True)
""")


def run_child(source):
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    return done.stdout


def test_interleaved_green_threads_give_the_results_of_calls_one_after_another():
    # Grouping keys, inner estimators, a scaler's _forward and a failing scale_func all
    # switch away in the middle of brel's calls, which then end out of order.
    assert run_child(INTERLEAVED).split() == ["ok", "ok"]


def test_a_pooling_numpy_empty_is_guarded_against_in_every_green_thread():
    # Each green thread's arrays are its own, even when the allocator hands the buffer of
    # one suspended call to the calls of another.
    assert run_child(POOLED).split() == ["ok"]
