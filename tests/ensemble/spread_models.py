"""Small regressors that report a spread, shared by the ensemble tests.

They live at module level so that joblib's worker processes and pickle find them."""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin

# Every call of FixedSpread.predict, as (id of the expert, rows), in call order.
PREDICT_CALLS = []


class FixedSpread(RegressorMixin, BaseEstimator):
    """Predicts `mean` with standard deviation `std` for every row (per output when
    `n_outputs` is given); fitting records only the column count."""

    def __init__(self, mean=0.0, std=1.0, n_outputs=None):
        self.mean = mean
        self.std = std
        self.n_outputs = n_outputs

    def fit(self, X, y):
        self.n_features_in_ = np.asarray(X).shape[1]
        return self

    def predict(self, X, return_std=False):
        X = np.asarray(X)
        PREDICT_CALLS.append((self.mean, X.shape[0]))
        shape = (X.shape[0],) if self.n_outputs is None else (X.shape[0], self.n_outputs)
        mean = np.broadcast_to(np.asarray(self.mean, dtype=float), shape).copy()
        std = np.broadcast_to(np.asarray(self.std, dtype=float), shape).copy()
        return (mean, std) if return_std else mean


class LinearSpread(RegressorMixin, BaseEstimator):
    """Least squares whose spread grows with the distance from its training mean:
    deterministic, so experts fitted in any process predict the same bits."""

    def fit(self, X, y):
        X = np.asarray(X, dtype=float)
        A = np.column_stack([X, np.ones(len(X))])
        self.coef_ = np.linalg.lstsq(A, np.asarray(y, dtype=float), rcond=None)[0]
        self.center_ = X.mean(axis=0)
        self.n_features_in_ = X.shape[1]
        return self

    def predict(self, X, return_std=False, scale=1.0):
        X = np.asarray(X, dtype=float)
        mean = np.column_stack([X, np.ones(len(X))]) @ self.coef_
        std = scale * (0.1 + np.linalg.norm(X - self.center_, axis=1))
        if mean.ndim == 2:
            std = np.repeat(std[:, None], mean.shape[1], axis=1)
        return (mean, std) if return_std else mean


class FailingFit(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        raise ValueError("bad")

    def predict(self, X, return_std=False):
        raise AssertionError("never fitted")
