"""A signal handler runs Python code in the middle of brel's long native loops (they
check for signals between blocks), and it may resize the very array a loop is reading:
NumPy frees the old memory even while a buffer of it is exported.  The loop must then
stop with a clear RuntimeError instead of reading freed memory.  A handler on an
interval timer does the resizing as soon as it runs inside the call under test; each
case runs in a fresh interpreter, since the fault it guards against is a crash."""
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import dis, signal, sys
    import numpy as np
    from brel.augmentation import gaussian_augment, resample_augment, smote_augment
    from brel.metrics import fraction_of_variance_unexplained, log10_r2_score, mean_squared_log_error
    from brel.preprocessing import LogarithmScaler

    def unwrapped(f):
        # brel's native function under scikit-learn's decorators (parameter validation,
        # output wrapping), so that no Python frame sits between it and its caller.
        while hasattr(f, "__wrapped__"):
            f = f.__wrapped__
        return f

    ready = [True]  # the handler acts once this is true

    class Drawn(np.random.RandomState):
        # Tells when its last draw is made: the rows are put together after it (the
        # handler acting earlier would only change what the call starts with).
        def __init__(self, seed, last):
            super().__init__(seed)
            self.last = last

        def __getattribute__(self, name):
            method = super().__getattribute__(name)
            if name != super().__getattribute__("last"):
                return method
            def drawn(*args, **kwargs):
                out = method(*args, **kwargs)
                ready.append(True)
                return out
            return drawn

    rng = np.random.RandomState(0)
    case = sys.argv[1]
    if case in ("metric pass, targets", "metric pass, predictions", "weighted pass, weights"):
        Y = rng.lognormal(size=(4_000_000, 1))
        P = Y * rng.lognormal(0.0, 0.1, size=Y.shape)
        w = rng.uniform(0.5, 2.0, len(Y))
        victim, run = {
            "metric pass, targets": (Y, lambda: mean_squared_log_error(Y, P)),
            "metric pass, predictions": (P, lambda: log10_r2_score(Y, P)),
            "weighted pass, weights": (w, lambda: fraction_of_variance_unexplained(Y, P, sample_weight=w)),
        }[case]
    elif case.startswith("scaler"):
        S = rng.uniform(0.5, 50.0, (2_000, 2_000))
        scaler = LogarithmScaler("log10", inverted=True).fit(S)
        victim = -S if case == "scaler transform" else np.log10(S)
        method = unwrapped(getattr(LogarithmScaler, case.split()[1]))
        run = lambda: method(scaler, victim)
    else:
        victim = X = rng.normal(size=(20_000, 4) if case == "smote rows" else (1_000_000, 16))
        y = rng.normal(size=len(X))
        function, kwargs, last = {
            "row selection": (resample_augment, dict(factor=3.0, shuffle=False), "choice"),
            "gaussian rows": (gaussian_augment, dict(factor=3.0, X_std=0.1, shuffle=False), "normal"),
            "smote rows": (smote_augment, dict(factor=200.0, k_neighbors=2), None),
        }[case]
        function = unwrapped(function)
        seed = 0
        if last:
            ready, seed = [], Drawn(0, last)
        run = lambda: function(X, y, random_state=seed, **kwargs)

    # The handler acts only while brel's own function is under way (not in Python code
    # that the call runs, and not before it starts): the innermost Python frame is then
    # the one that called it, at the call.
    inner = run.__code__
    call_at = max(i.offset for i in dis.get_instructions(inner) if i.opname.startswith("CALL"))
    acted = []

    def handler(signum, frame):
        if ready and not acted and frame is not None and frame.f_code is inner and frame.f_lasti >= call_at:
            victim.resize((10,) + victim.shape[1:], refcheck=False)
            acted.append(True)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        run()
        outcome = "completed"
    except (RuntimeError, IndexError) as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(outcome if acted else "the handler never ran inside the call")
""")

CASES = ["metric pass, targets", "metric pass, predictions", "weighted pass, weights", "scaler transform",
         "scaler inverse_transform", "row selection", "gaussian rows", "smote rows"]


# What the call ends with.  A handler that happens to run at a signal check just before
# a loop (CPython's str() makes one) resizes the array before it is read: the loop then
# meets the array as it is, and the row positions drawn for the old size are out of its
# bounds, as NumPy would say.
READ_CHANGED = "RuntimeError: an array that brel reads was changed while it was being read\n"
OUT_OF_BOUNDS = "IndexError: index 985772 is out of bounds for axis 0 with size 10\n"


@pytest.mark.parametrize("case", CASES)
def test_a_handler_that_resizes_the_array_being_read_ends_the_call_with_runtime_error(case):
    done = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr[-3000:]}"
    assert done.stdout in ((READ_CHANGED, OUT_OF_BOUNDS) if case == "gaussian rows" else (READ_CHANGED,))
