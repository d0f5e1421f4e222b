"""Fixtures of the ensemble tests."""
import pickle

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


@pytest.fixture
def same_in_fresh_interpreter(run_fresh, tmp_path):
    """True when a fitted model, pickled with rows X, gives the same
    predict(X, return_std=True) in a fresh interpreter, its class found by module."""

    def check(model, X):
        expected = model.predict(X, return_std=True)
        path = tmp_path / "model.pkl"
        path.write_bytes(pickle.dumps((model, X, expected)))
        out = run_fresh(
            "import pickle, numpy as np\n"
            f"model, X, (m, s) = pickle.loads(open({str(path)!r}, 'rb').read())\n"
            "pm, ps = model.predict(X, return_std=True)\n"
            "print(type(model).__module__, np.array_equal(pm, m) and np.array_equal(ps, s))\n"
        )
        return out.split() == [type(model).__module__, "True"]

    return check
