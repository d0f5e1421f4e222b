"""Ctrl-C during the long native loops of category balancing: an interval timer raises
KeyboardInterrupt once the loop under test has begun, and the call must end with it
promptly, leaving the caller's arrays as they were.  The timers count the processor time
this process spends (ITIMER_PROF), and so do the bounds: another program keeping the
machine busy delays the signal and the answer alike, and changes no verdict."""
import signal
import time

import numpy as np
import pandas as pd
import pytest

import brel.augmentation._category_balance_augmentation as cb
from brel.augmentation import category_balance_augment

TICK = 0.005  # the timer's period, in processor seconds
BOUND = 1.0   # generous: the loops see a signal within milliseconds of processor time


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
            self._began.append(time.process_time())
        return getattr(np, name)


def _watch_check_random_state(began):
    """check_random_state reporting its call: grouping the keys follows it."""
    real = cb.check_random_state

    def watched(seed):
        out = real(seed)
        if not began:
            began.append(time.process_time())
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
            fired.append(time.process_time())
            signal.setitimer(signal.ITIMER_PROF, 0)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, interrupt)
    try:
        signal.setitimer(signal.ITIMER_PROF, TICK, TICK)
        with pytest.raises(KeyboardInterrupt):
            category_balance_augment(X, y, columns=0, sample_weight_mode=mode, shuffle=False,
                                     random_state=0)
        ended = time.process_time()
    except KeyboardInterrupt:  # only if it came after the call had returned
        pytest.fail("the interrupt arrived after the call had finished")
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert fired, "the call ended before the watched step"
    assert ended - began[0] < BOUND
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(y, y_before)


def _distinct_objects():
    """Three million rows of an object column of integers, each row its own group."""
    X = np.arange(3_000_000).astype(object).reshape(-1, 1)
    return X, np.zeros(len(X))


def _distinct_strings():
    """Three million rows of a table with a string column, each row its own group."""
    X = pd.DataFrame({"code": [f"c{i}" for i in range(3_000_000)]})
    return X, np.zeros(len(X))


@pytest.mark.parametrize("data, columns", [
    pytest.param(_distinct_objects, 0, id="object array"),
    pytest.param(_distinct_strings, "code", id="string column"),
])
def test_ctrl_c_is_answered_promptly_while_grouping_by_object_keys(data, columns):
    """A signal at several points of the call, spread over its length, is answered with
    KeyboardInterrupt within a fifth of the call's own undisturbed processor time each
    time (unwinding included): the loops see signals between blocks, not at their end."""
    X, y = data()

    def call():
        category_balance_augment(X, y, columns=columns, sample_weight_mode="generate")

    duration = float("inf")
    for _ in range(2):
        start = time.process_time()
        call()
        duration = min(duration, time.process_time() - start)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    latencies = []
    previous = signal.signal(signal.SIGPROF, interrupt)
    try:
        for fraction in (0.1, 0.25, 0.4, 0.55, 0.7, 0.85):
            delay = fraction * duration
            due = time.process_time() + delay
            signal.setitimer(signal.ITIMER_PROF, delay)
            try:
                call()
            except KeyboardInterrupt:
                latencies.append(time.process_time() - due)
            finally:
                signal.setitimer(signal.ITIMER_PROF, 0)
    finally:
        signal.signal(signal.SIGPROF, previous)
    assert len(latencies) >= 4, "the calls ended before the signals"
    assert max(latencies) < duration / 5, (latencies, duration)
