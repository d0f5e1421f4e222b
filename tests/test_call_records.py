"""Each native call keeps a record of the arrays it was given and made while it runs,
as the current value of a context variable.  Python code that runs inside a call may
copy the running context (asyncio's create_task and call_soon do; so do libraries that
carry request context), and the copy keeps the record of the call that was open then.
Once that call has returned, its record must hold nothing: neither the call's arrays,
which would stay alive, nor the records of the calls later run in the copy, which would
grow without bound.  Memory is measured in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import contextvars, gc, sys, weakref
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from brel.augmentation import ResampleAugmentedRegressor, resample_augment
    from brel.metrics import mean_squared_log_error

    saved = []

    class Inner(RegressorMixin, BaseEstimator):
        def fit(self, X, y, sample_weight=None):
            saved.append(contextvars.copy_context())
            return self

    X = np.random.rand(100_000, 4)
    y = np.random.rand(100_000)
    ref = weakref.ref(X)
    ResampleAugmentedRegressor(Inner(), factor=1.0).fit(X, y)
    del X
    gc.collect()
    print("released" if ref() is None else "kept")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    Xs, ys = np.random.rand(20, 3), np.random.rand(20)
    t, p = np.random.lognormal(size=20), np.random.lognormal(size=20)
    probe = {"augmentation": lambda: resample_augment(Xs, ys, factor=2.0, random_state=0),
             "metric": lambda: mean_squared_log_error(t, p)}[sys.argv[1]]
    for _ in range(2_000):
        saved[0].run(probe)
    before = rss()
    for _ in range(int(sys.argv[2])):
        saved[0].run(probe)
    print(rss() - before)
""")


# Calls run in the copy, and what they added to the finished record before it let go:
# about 72 bytes a call for the augmentation, 46 for the metric.
@pytest.mark.parametrize("probe, calls", [("augmentation", 8_000), ("metric", 16_000)])
def test_a_context_copied_inside_a_call_keeps_nothing_of_it_once_it_returns(probe, calls):
    done = subprocess.run([sys.executable, "-c", CHILD, probe, str(calls)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    released, grown = done.stdout.split()
    assert released == "released"
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer holds freed memory back (its quarantine): the process grows
        # whatever the calls keep.
        return
    # Flat: less than a third of what the records of these calls took.
    assert int(grown) < calls * 46 // 3, f"{int(grown)} bytes more after {calls} calls"
