"""Ctrl-C during the long native loops of category balancing: an interval timer raises
KeyboardInterrupt once the loop under test has begun, and the call must end with it
promptly, leaving the caller's arrays as they were."""
import signal
import time

import numpy as np
import pytest

import brel.augmentation._category_balance_augmentation as cb
from brel.augmentation import category_balance_augment

TICK = 0.005  # the timer's period
BOUND = 1.0   # generous: the loops see a signal within milliseconds


def _equal_groups():
    """Three million groups of two rows each: nothing is drawn, so the per-group loop
    only slices the groups' positions and joins them."""
    X = np.repeat(np.arange(3_000_000, dtype=float), 2).reshape(-1, 1)
    return X, np.arange(len(X), dtype=float)


def _object_keys():
    """A million rows of an object column, each its own group: the keys are built and
    indexed as the interpreter would, element by element."""
    X = np.arange(1_000_000, dtype=float).reshape(-1, 1).astype(object)
    return X, np.arange(len(X), dtype=float)


class _WatchedNumPy:
    """The module's `np` reporting the first lookup of `concatenate` (the per-group
    loop's joiner takes it right before the loop)."""

    def __init__(self, began):
        self._began = began

    def __getattr__(self, name):
        if name == "concatenate" and not self._began:
            self._began.append(time.perf_counter())
        return getattr(np, name)


def _watch_check_random_state(began):
    """check_random_state reporting its call: grouping the keys follows it."""
    real = cb.check_random_state

    def watched(seed):
        out = real(seed)
        if not began:
            began.append(time.perf_counter())
        return out

    return watched


@pytest.mark.parametrize("data, mode, name, watch", [
    pytest.param(_equal_groups, "passthrough", "np", _WatchedNumPy, id="per-group loop and join"),
    pytest.param(_object_keys, "generate", "check_random_state", _watch_check_random_state,
                 id="key index and weights"),
])
def test_ctrl_c_ends_category_balancing_with_millions_of_groups(data, mode, name, watch, monkeypatch):
    X, y = data()
    X_before, y_before = X.copy(), y.copy()
    began, fired = [], []
    monkeypatch.setattr(cb, name, watch(began))

    def interrupt(signum, frame):
        # Ticks before the watched step pass by; the first one after it stops the timer
        # and raises, once.
        if began and not fired:
            fired.append(time.perf_counter())
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, TICK, TICK)
        with pytest.raises(KeyboardInterrupt):
            category_balance_augment(X, y, columns=0, sample_weight_mode=mode, shuffle=False,
                                     random_state=0)
        ended = time.perf_counter()
    except KeyboardInterrupt:  # only if it came after the call had returned
        pytest.fail("the interrupt arrived after the call had finished")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired, "the call ended before the watched step"
    assert ended - began[0] < BOUND
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(y, y_before)
