"""UnwrapMetaEstimatorMixin.unwrap on fitted, unfitted and nested wrappers."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import Ridge

from brel.augmentation import (
    GaussianAugmentedClassifier,
    ResampleAugmentedRegressor,
    UnwrapMetaEstimatorMixin,
)


@pytest.fixture
def data():
    rng = np.random.RandomState(1)
    X = rng.rand(20, 2)
    return X, X.sum(axis=1)


def test_mixin_shape():
    assert UnwrapMetaEstimatorMixin.__bases__ == (object,)
    assert UnwrapMetaEstimatorMixin._unwrappable is True
    names = [n for n in vars(UnwrapMetaEstimatorMixin) if not n.startswith("__")]
    assert names == ["_unwrappable", "unwrap"]
    import inspect

    assert str(inspect.signature(UnwrapMetaEstimatorMixin.unwrap)) == "(self, deep=True)"


def test_unwrap_returns_the_fitted_inner_estimator(data):
    wrapper = ResampleAugmentedRegressor(Ridge(), factor=1.5, random_state=0).fit(*data)
    assert wrapper.unwrap() is wrapper.estimator_
    assert wrapper.unwrap(deep=False) is wrapper.estimator_


def test_nested_wrappers(data):
    outer = ResampleAugmentedRegressor(
        ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0), factor=2.0, random_state=0
    ).fit(*data)
    inner_clone = outer.estimator_
    assert isinstance(inner_clone, ResampleAugmentedRegressor)
    assert outer.unwrap(deep=False) is inner_clone
    assert outer.unwrap() is inner_clone.estimator_
    assert isinstance(outer.unwrap(), Ridge)
    # any true value descends
    assert outer.unwrap(deep="yes") is inner_clone.estimator_


@pytest.mark.parametrize("flag", [1, np.bool_(True), False])
def test_descends_only_when_flag_is_true_itself(data, flag):
    outer = ResampleAugmentedRegressor(
        ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0), factor=2.0, random_state=0
    ).fit(*data)
    outer.estimator_._unwrappable = flag
    assert outer.unwrap() is outer.estimator_


def test_unfitted_wrapper_reports_missing_fit_first():
    wrapper = ResampleAugmentedRegressor(Ridge())
    wrapper._unwrappable = False
    with pytest.raises(NotFittedError):
        wrapper.unwrap()


@pytest.mark.parametrize("flag", [False, 0])
def test_not_unwrappable(data, flag):
    class Sub(ResampleAugmentedRegressor):
        _unwrappable = flag

    wrapper = Sub(Ridge(), factor=1.0).fit(*data)
    with pytest.raises(ValueError, match="^Sub is not unwrappable$"):
        wrapper.unwrap()


def test_fit_failed_before_estimator_(data):
    X, y = data
    wrapper = GaussianAugmentedClassifier(Ridge(), sample_weight_mode="bad")
    with pytest.raises(ValueError):
        wrapper.fit(X, (y > 1).astype(int))
    assert wrapper.n_features_in_ == 2
    with pytest.raises(AttributeError, match="^GaussianAugmentedClassifier has no fitted estimator to unwrap$"):
        wrapper.unwrap()


def test_nested_unfitted_inner_raises_from_inside(data):
    outer = ResampleAugmentedRegressor(ResampleAugmentedRegressor(Ridge()), factor=1.0).fit(*data)
    del outer.estimator_.estimator_
    with pytest.raises(AttributeError, match="has no fitted estimator to unwrap"):
        outer.unwrap()


@pytest.mark.parametrize("deep", [True, 1, "yes", [0]])
def test_nested_call_receives_deep_true_by_keyword(data, deep):
    calls = []

    class Inner:
        _unwrappable = True

        def unwrap(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "innermost"

    wrapper = ResampleAugmentedRegressor(Ridge(), factor=1.0).fit(*data)
    wrapper.estimator_ = Inner()
    assert wrapper.unwrap(deep) == "innermost"
    assert calls == [((), {"deep": True})] and calls[0][1]["deep"] is True
    assert wrapper.unwrap(deep=0) is wrapper.estimator_ and len(calls) == 1
