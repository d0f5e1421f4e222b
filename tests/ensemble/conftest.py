"""Fixtures of the ensemble tests."""
import numpy as np
import pytest

from spread_models import PREDICT_CALLS


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(120, 3)
    y = X @ np.array([1.0, -2.0, 0.5]) + 0.01 * rng.randn(120)
    return X, y


@pytest.fixture
def predict_calls():
    PREDICT_CALLS.clear()
    yield PREDICT_CALLS
    PREDICT_CALLS.clear()
