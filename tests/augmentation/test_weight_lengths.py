"""Weights that travel with the rows they belong to must hold one entry per row: any
other length is refused before anything is drawn, by the functions and their wrappers.
The branches that never take the weights along the rows leave the length alone."""
import re

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.neighbors import KNeighborsClassifier

from brel.augmentation import (
    GaussianAugmentedClassifier,
    HistogramAugmentedClassifier,
    ResampleAugmentedClassifier,
    SMOTEAugmentedClassifier,
    category_balance_augment,
    gaussian_augment,
    histogram_augment,
    resample_augment,
    smote_augment,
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


ONES = np.ones(30)

# Branches that do not read the weights, with the weights they hand out instead.
NOT_READ = {
    "category balance, passthrough": (
        lambda w: category_balance_augment(X, y, columns=0, random_state=0, sample_weight=w), None),
    "resample at the same size, consume": (
        lambda w: resample_augment(X, y, factor=1.0, random_state=0, sample_weight=w,
                                   sample_weight_mode="consume"), ONES),
    "smote at factor 1, consume": (
        lambda w: smote_augment(X, y, 1.0, random_state=0, sample_weight=w, sample_weight_mode="consume"), ONES),
    "smote rounding to no synthetic row, consume": (
        lambda w: smote_augment(X, y, 1.01, random_state=0, sample_weight=w, sample_weight_mode="consume"), ONES),
}


@pytest.mark.parametrize("run, handed_out", NOT_READ.values(), ids=NOT_READ.keys())
def test_weights_that_are_not_read_may_have_any_length(run, handed_out):
    _, _, weights = run(np.arange(1.0, 8.0))
    if handed_out is None:
        assert weights is None
    else:
        np.testing.assert_array_equal(weights, handed_out)


# Branches that hand the rows back as they came and the weights as given.
AS_GIVEN = {
    "resample, unshuffled": lambda w: resample_augment(X, y, factor=1.0, shuffle=False, sample_weight=w),
    "gaussian, unshuffled": lambda w: gaussian_augment(X, y, 1.0, w, shuffle=False),
    "histogram, unshuffled": lambda w: histogram_augment(X, y, factor=1.0, shuffle=False, sample_weight=w),
    "histogram in generate mode, unshuffled": lambda w: histogram_augment(
        X, y, factor=1.0, shuffle=False, sample_weight=w, sample_weight_mode="generate"),
    "smote at factor 1, unshuffled": lambda w: smote_augment(X, y, 1.0, shuffle=False, sample_weight=w),
    "smote rounding to no synthetic row": lambda w: smote_augment(X, y, 1.01, random_state=0, sample_weight=w),
}


@pytest.mark.parametrize("run", AS_GIVEN.values(), ids=AS_GIVEN.keys())
def test_rows_as_they_came_bring_the_weights_back_as_given(run):
    w = np.arange(1.0, 8.0)
    X_out, y_out, weights = run(w)
    np.testing.assert_array_equal(X_out, X)
    np.testing.assert_array_equal(y_out, y)
    np.testing.assert_array_equal(weights, w)


# Wrappers that hand such weights to the inner fit unchecked.
UNCHECKED = {
    "resample wrapper": lambda inner: ResampleAugmentedClassifier(inner, factor=1.0, shuffle=False),
    "gaussian wrapper": lambda inner: GaussianAugmentedClassifier(inner, factor=1.0, shuffle=False),
    "histogram wrapper": lambda inner: HistogramAugmentedClassifier(inner, factor=1.0, shuffle=False),
    "smote classifier at factor 1": lambda inner: SMOTEAugmentedClassifier(inner, factor=1.0, shuffle=False),
    "smote classifier at factor 1 drawing by weight": lambda inner: SMOTEAugmentedClassifier(
        inner, factor=1.0, shuffle=False, sample_weight_mode="consume"),
    "smote classifier rounding to no synthetic row": lambda inner: SMOTEAugmentedClassifier(
        inner, factor=1.01, random_state=0),
}


@pytest.mark.parametrize("make", UNCHECKED.values(), ids=UNCHECKED.keys())
def test_unchecked_weights_are_dropped_by_an_inner_fit_without_weights(make):
    weights = np.ones(7)
    # An inner fit that takes weights checks them itself ...
    with pytest.raises(ValueError, match=re.escape("sample_weight.shape == (7,), expected (30,)")):
        make(LogisticRegression()).fit(X, y, weights)
    # ... one that does not is fitted again without them: nobody looks at the length.
    est = make(KNeighborsClassifier(n_neighbors=3)).fit(X, y, weights)
    assert est.estimator_.n_samples_fit_ == 30
