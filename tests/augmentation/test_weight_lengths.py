"""Weights that travel with the rows they belong to must hold one entry per row: any
other length is refused before anything is drawn, by the functions and their wrappers."""
import re

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from brel.augmentation import (
    GaussianAugmentedClassifier,
    HistogramAugmentedClassifier,
    ResampleAugmentedClassifier,
    SMOTEAugmentedClassifier,
    gaussian_augment,
    histogram_augment,
    resample_augment,
)

X = np.random.RandomState(0).rand(30, 3)
y = np.repeat([0, 1], 15)

# Each case draws from `rng` and carries the weights `w` with its rows.
CASES = {
    "resample grows": lambda w, rng: resample_augment(X, y, factor=2.0, random_state=rng, sample_weight=w),
    "resample shrinks": lambda w, rng: resample_augment(X, y, factor=0.5, random_state=rng, sample_weight=w),
    "resample permutes": lambda w, rng: resample_augment(X, y, factor=1.0, random_state=rng, sample_weight=w),
    "gaussian grows": lambda w, rng: gaussian_augment(X, y, 2.0, w, X_std=0.1, random_state=rng),
    "gaussian shrinks": lambda w, rng: gaussian_augment(X, y, 0.5, w, random_state=rng),
    "gaussian permutes": lambda w, rng: gaussian_augment(X, y, 1.0, w, random_state=rng),
    "histogram grows": lambda w, rng: histogram_augment(X, y, factor=2.0, random_state=rng, sample_weight=w),
    "histogram shrinks": lambda w, rng: histogram_augment(X, y, factor=0.5, random_state=rng, sample_weight=w),
    "histogram permutes": lambda w, rng: histogram_augment(X, y, factor=1.0, random_state=rng, sample_weight=w),
    "histogram permutes in generate mode": lambda w, rng: histogram_augment(
        X, y, factor=1.0, random_state=rng, sample_weight=w, sample_weight_mode="generate"),
    "resample wrapper": lambda w, rng: ResampleAugmentedClassifier(
        LogisticRegression(), factor=2.0, random_state=rng).fit(X, y, w),
    "gaussian wrapper": lambda w, rng: GaussianAugmentedClassifier(
        LogisticRegression(), factor=2.0, X_std=0.1, random_state=rng).fit(X, y, w),
    "histogram wrapper": lambda w, rng: HistogramAugmentedClassifier(
        LogisticRegression(), factor=2.0, random_state=rng).fit(X, y, w),
    "smote classifier": lambda w, rng: SMOTEAugmentedClassifier(
        LogisticRegression(), factor=2.0, random_state=rng).fit(X, y, w),
    "smote classifier drawing by weight": lambda w, rng: SMOTEAugmentedClassifier(
        LogisticRegression(), factor=2.0, random_state=rng, sample_weight_mode="consume").fit(X, y, w),
}


def state_of(rng):
    _, keys, pos, has_gauss, cached = rng.get_state()
    return keys.tobytes(), pos, has_gauss, cached


@pytest.mark.parametrize("run", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("shape", [(29,), (35,), (35, 2), ()], ids=str)
def test_weights_of_another_length_are_refused_before_any_draw(run, shape):
    rng = np.random.RandomState(0)
    before = state_of(rng)
    weights = np.arange(1.0, np.prod(shape) + 1).reshape(shape)
    with pytest.raises(ValueError, match=f"^{re.escape(f'sample_weight should have shape (30,), got {shape}')}$"):
        run(weights, rng)
    assert state_of(rng) == before
