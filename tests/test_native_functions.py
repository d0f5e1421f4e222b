"""Native functions and classes behave like their Python counterparts for
introspection, binding, pickling and scikit-learn's machinery."""
import copy
import inspect
import pickle
import sys
import types

import numpy as np
import pytest
from sklearn import clone, config_context
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils._param_validation import InvalidParameterError

import brel.augmentation as aug
from brel.augmentation import _gaussian_augmentation as gmod
from brel.augmentation import _resample_augmentation as rmod

WRAPPERS = [
    aug.ResampleAugmentedRegressor,
    aug.ResampleAugmentedClassifier,
    aug.GaussianAugmentedRegressor,
    aug.GaussianAugmentedClassifier,
]


@pytest.fixture
def data():
    rng = np.random.RandomState(0)
    X = rng.rand(30, 3)
    return X, X @ [1.0, 2.0, 3.0]


@pytest.mark.parametrize("cls", WRAPPERS)
def test_class_shape(cls):
    from sklearn.base import ClassifierMixin

    first = RegressorMixin if cls.__name__.endswith("Regressor") else ClassifierMixin
    assert cls.__bases__ == (first, aug.UnwrapMetaEstimatorMixin, BaseEstimator)
    assert cls.__doc__ is None
    # Names the interpreter, abc and scikit-learn's hooks add are not part of the body.
    added = {"__abstractmethods__", "_abc_impl", "__slotnames__"}
    body = [k for k in vars(cls) if k not in added and not k.startswith("set_")
            and (k == "__init__" or not k.startswith("__"))]
    assert body == ["_parameter_constraints", "__init__", "fit", "predict"]
    assert cls.__qualname__ == cls.__name__
    assert cls.__module__ in (rmod.__name__, gmod.__name__)
    assert type(cls) is type(BaseEstimator)


def test_function_attributes():
    f = aug.ResampleAugmentedRegressor.fit
    assert f.__name__ == "fit" and f.__qualname__ == "ResampleAugmentedRegressor.fit"
    assert f.__module__ == rmod.__name__ and f.__doc__ is None
    f.__dict__["marker"] = 1
    assert f.marker == 1
    del f.__dict__["marker"]
    assert inspect.isfunction(f) and callable(f)
    assert f.__globals__ is vars(rmod)
    assert "ResampleAugmentedRegressor.fit" in repr(f)


def test_signatures_are_exact():
    sig = inspect.signature(aug.ResampleAugmentedRegressor.__init__)
    assert str(sig) == (
        "(self, estimator, factor: float = 10.0, shuffle: bool = True, random_state=None, "
        "sample_weight_mode: str = 'passthrough', store_augmented: bool = False)"
    )
    assert aug.ResampleAugmentedRegressor.__init__.__annotations__ == {
        "factor": float, "shuffle": bool, "sample_weight_mode": str, "store_augmented": bool,
    }
    assert str(inspect.signature(aug.resample_augment)) == (
        "(X, y, *, factor: float = 10.0, shuffle: bool = True, random_state=None, "
        "sample_weight=None, sample_weight_mode: str = 'passthrough')"
    )
    assert str(inspect.signature(aug.gaussian_augment)) == (
        "(X, y, factor=10.0, sample_weight=None, sample_weight_mode='passthrough', X_std=None, "
        "y_std=None, rel_std=False, shuffle=True, random_state=None)"
    )
    assert str(inspect.signature(aug.GaussianAugmentedClassifier.fit)) == (
        "(self, X, y, sample_weight=None, **fit_params)"
    )
    assert aug.gaussian_augment.__annotations__ == {}
    assert str(inspect.signature(aug.GaussianAugmentedClassifier)) == (
        "(estimator, factor=10.0, sample_weight_mode='passthrough', X_std=None, rel_std=False, "
        "shuffle=True, random_state=None, store_augmented=False)"
    )
    # The defaults in the signature are the objects the call uses.
    default = inspect.signature(aug.ResampleAugmentedRegressor).parameters["sample_weight_mode"].default
    assert aug.ResampleAugmentedRegressor(Ridge()).sample_weight_mode is default


def test_binding_like_python_functions():
    est = aug.ResampleAugmentedRegressor(Ridge())
    bound = est.fit
    assert isinstance(bound, types.MethodType) and bound.__self__ is est
    assert bound.__func__ is aug.ResampleAugmentedRegressor.fit
    assert aug.ResampleAugmentedRegressor.__dict__["fit"] is aug.ResampleAugmentedRegressor.fit


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: aug.ResampleAugmentedRegressor(), "missing 1 required positional argument: 'estimator'"),
        (lambda: aug.ResampleAugmentedRegressor(Ridge(), 1, 2, 3, 4, 5, 6),
         "takes from 2 to 7 positional arguments but 8 were given"),
        (lambda: aug.ResampleAugmentedRegressor(Ridge(), estimator=Ridge()),
         "got multiple values for argument 'estimator'"),
        (lambda: aug.GaussianAugmentedClassifier(Ridge(), y_std=1.0),
         "got an unexpected keyword argument 'y_std'"),
        (lambda: aug.ResampleAugmentedRegressor(Ridge()).fit(), "missing 2 required positional arguments: 'X' and 'y'"),
        (lambda: aug.gaussian_augment(), "missing 2 required positional arguments: 'X' and 'y'"),
        (lambda: rmod.resample_augment.__wrapped__([[1.0]], [1.0], 2.0), "takes 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_argument_error_names_the_qualified_function():
    with pytest.raises(TypeError) as info:
        aug.ResampleAugmentedRegressor(Ridge()).fit([[1.0]])
    assert str(info.value) == "ResampleAugmentedRegressor.fit() missing 1 required positional argument: 'y'"


@pytest.mark.parametrize("cls", WRAPPERS)
def test_get_params_clone_repr_deepcopy(cls):
    inner = Ridge(alpha=2.0)
    est = cls(inner, factor=3.0, random_state=7)
    params = est.get_params(deep=False)
    assert params["estimator"] is inner and params["factor"] == 3.0
    assert est.get_params()["estimator__alpha"] == 2.0
    est.set_params(estimator__alpha=5.0, factor=1.5)
    assert inner.alpha == 5.0 and est.factor == 1.5
    twin = clone(est)
    assert twin.get_params(deep=False).keys() == params.keys() and twin.estimator is not inner
    text = " ".join(repr(est).split())
    assert text == f"{cls.__name__}(estimator=Ridge(alpha=5.0), factor=1.5, random_state=7)"
    deep = copy.deepcopy(est)
    assert deep.estimator is not inner and deep.factor == 1.5


@pytest.mark.parametrize("cls", WRAPPERS)
def test_pickle_and_joblib_roundtrip(cls, data, tmp_path):
    import joblib

    X, y = data
    if cls.__name__.endswith("Classifier"):
        y = (y > y.mean()).astype(int)
    est = cls(LinearRegression() if cls.__name__.endswith("Regressor") else
              __import__("sklearn.linear_model", fromlist=["LogisticRegression"]).LogisticRegression(),
              factor=2.0, random_state=0).fit(X, y)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.predict(X), est.predict(X))
    joblib.dump(est, tmp_path / "m.joblib")
    np.testing.assert_array_equal(joblib.load(tmp_path / "m.joblib").predict(X), est.predict(X))
    # Methods and module functions pickle by reference.
    assert pickle.loads(pickle.dumps(cls.fit)) is cls.fit
    assert pickle.loads(pickle.dumps(aug.gaussian_augment)) is aug.gaussian_augment


def test_validate_params_on_a_native_function():
    wrapped = aug.resample_augment.__wrapped__
    assert wrapped._skl_parameter_constraints["factor"][0].closed == "neither"
    with pytest.raises(InvalidParameterError, match=r"The 'factor' parameter of resample_augment must be"):
        aug.resample_augment([[1.0]], [1.0], factor=-1.0)
    with pytest.raises(InvalidParameterError, match=r"'shuffle' parameter of resample_augment"):
        aug.resample_augment([[1.0]], [1.0], shuffle="yes")
    with config_context(skip_parameter_validation=True):
        X, y, w = aug.resample_augment([[1.0], [2.0]], [1.0, 2.0], factor=1, shuffle=0)
    assert X.tolist() == [[1.0], [2.0]]


def test_metadata_requests_match_a_python_class():
    class PythonTwin(RegressorMixin, aug.UnwrapMetaEstimatorMixin, BaseEstimator):
        def __init__(self, estimator):
            self.estimator = estimator

        def fit(self, X, y, sample_weight=None):
            return self

        def predict(self, X):
            return X

    for cls in (aug.ResampleAugmentedRegressor, aug.GaussianAugmentedRegressor):
        for method in ("fit", "predict", "score"):
            name = f"set_{method}_request"
            assert hasattr(cls, name) == hasattr(PythonTwin, name), (cls, name)
        native = cls(Ridge())._get_metadata_request()
        python = PythonTwin(Ridge())._get_metadata_request()
        assert repr(native.fit) == repr(python.fit)
        assert repr(native.score) == repr(python.score)


def test_metadata_routing_in_a_pipeline(data):
    X, y = data
    w = np.linspace(1.0, 2.0, len(y))
    seen = {}

    class Recorder(Ridge):
        def fit(self, X, y, sample_weight=None):
            seen["weights"] = sample_weight
            return super().fit(X, y, sample_weight=sample_weight)

    with config_context(enable_metadata_routing=True):
        wrapper = aug.ResampleAugmentedRegressor(Recorder(), factor=1.0, shuffle=False)
        wrapper.set_fit_request(sample_weight=True)
        pipe = Pipeline([("scale", StandardScaler().set_fit_request(sample_weight=False)),
                         ("model", wrapper)])
        pipe.fit(X, y, sample_weight=w)
        assert seen["weights"] is w
        with pytest.raises(Exception, match="sample_weight"):
            Pipeline([("model", aug.ResampleAugmentedRegressor(Ridge()))]).fit(X, y, sample_weight=w)


def test_module_names_are_looked_up_at_call_time(monkeypatch, data):
    X, y = data
    calls = []
    real = rmod.check_random_state

    def spy(seed):
        calls.append(seed)
        return real(seed)

    monkeypatch.setattr(rmod, "check_random_state", spy)
    aug.resample_augment(X, y, factor=2.0, random_state=3)
    assert calls == [3]

    # The wrappers call the augmentation function by its module-level name.
    monkeypatch.setattr(gmod, "gaussian_augment", lambda X, y, **kw: (X[:5], y[:5], None))
    est = aug.GaussianAugmentedRegressor(Ridge(), store_augmented=True).fit(X, y)
    assert est.augmented_X_.shape == (5, 3)

    monkeypatch.delattr(rmod, "clone")
    with pytest.raises(NameError, match="name 'clone' is not defined"):
        aug.ResampleAugmentedRegressor(Ridge()).fit(X, y)


def test_module_namespaces_bind_their_imports_in_order(run_fresh):
    out = run_fresh(
        "import brel.augmentation._resample_augmentation as r, brel.augmentation._gaussian_augmentation as g\n"
        "import brel.augmentation._meta_estimator_mixins as m\n"
        "for mod in (r, g, m): print(' '.join(n for n in vars(mod) if not n.startswith('__')))\n"
        "print(r.np is __import__('numpy'))"
    )
    imports = ("np BaseEstimator ClassifierMixin RegressorMixin clone Interval Real StrOptions "
               "validate_params _check_feature_names check_array check_is_fitted check_random_state check_X_y "
               "UnwrapMetaEstimatorMixin")
    assert out.splitlines() == [
        imports + " resample_augment ResampleAugmentedRegressor ResampleAugmentedClassifier",
        imports + " gaussian_augment GaussianAugmentedRegressor GaussianAugmentedClassifier",
        "check_is_fitted UnwrapMetaEstimatorMixin",
        "True",
    ]


@pytest.mark.parametrize("name", ["\udc80", "a\x00b", "caf\u00e9"])
def test_unexpected_keyword_is_reported_as_spelled(name):
    with pytest.raises(TypeError) as info:
        aug.gaussian_augment([[1.0]], [1.0], **{name: 1})
    assert str(info.value) == f"gaussian_augment() got an unexpected keyword argument '{name}'"


@pytest.mark.parametrize(
    "result, exc, message",
    [
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (3.5, TypeError, "cannot unpack non-iterable float object"),
        ((1, 2), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((1, 2, 3, 4), ValueError, "too many values to unpack (expected 3, got 4)"
         if sys.version_info >= (3, 14) else "too many values to unpack (expected 3)"),
        (iter(range(4)), ValueError, "too many values to unpack (expected 3)"),
    ],
)
def test_unpacking_the_augmentation_result(monkeypatch, data, result, exc, message):
    X, y = data
    monkeypatch.setattr(rmod, "resample_augment", lambda X, y, **kw: result)
    with pytest.raises(exc) as info:
        aug.ResampleAugmentedRegressor(Ridge()).fit(X, y)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "cls, module, function, order",
    [
        (aug.ResampleAugmentedRegressor, rmod, "resample_augment",
         ["factor", "shuffle", "random_state", "sample_weight_mode"]),
        (aug.ResampleAugmentedClassifier, rmod, "resample_augment",
         ["factor", "shuffle", "random_state", "sample_weight_mode"]),
        (aug.GaussianAugmentedRegressor, gmod, "gaussian_augment",
         ["factor", "sample_weight_mode", "X_std", "y_std", "rel_std", "shuffle", "random_state"]),
        (aug.GaussianAugmentedClassifier, gmod, "gaussian_augment",
         ["factor", "sample_weight_mode", "X_std", "rel_std", "shuffle", "random_state"]),
    ],
)
def test_fit_reads_each_parameter_once_in_keyword_order(monkeypatch, data, cls, module, function, order):
    X, y = data
    if cls.__name__.endswith("Classifier"):
        y = (y > y.mean()).astype(int)
    reads = []

    class Spy(cls):
        def __getattribute__(self, name):
            if name in order:
                reads.append(name)
            return super().__getattribute__(name)

    real = getattr(module, function)

    def augment(*args, **kwargs):
        reads.append("call")
        return real(*args, **kwargs)

    monkeypatch.setattr(module, function, augment)
    Spy(Ridge(), factor=2.0, random_state=0).fit(X, y)
    assert reads == order + ["call"]


def test_annotations_reach_a_decorated_function_the_lazy_way_too():
    """From 3.14 on functools.wraps copies __annotate__ rather than __annotations__."""
    native = aug.resample_augment.__wrapped__
    expected = {"factor": float, "shuffle": bool, "sample_weight_mode": str}
    assert native.__annotate__(1) == expected and native.__annotate__(3) == expected
    assert native.__annotate__(4) == {"factor": "float", "shuffle": "bool", "sample_weight_mode": "str"}
    with pytest.raises(NotImplementedError):
        native.__annotate__(2)
    assert aug.gaussian_augment.__annotate__(1) == {}
    assert aug.resample_augment.__annotations__ == expected


def test_annotate_survives_annotations_that_change_the_dict(run_fresh):
    """The string form runs repr() on annotation objects; one that empties the
    annotations dict while it is being read must not leave freed keys behind."""
    out = run_fresh(
        """
import gc
from brel.augmentation import _resample_augmentation as mod
native = mod.resample_augment.__wrapped__
annotations = native.__annotations__

class Clearing:
    def __repr__(self):
        annotations.clear()
        gc.collect()
        return "Clearing()"

saved = dict(annotations)
annotations.clear()
annotations["a" * 40] = Clearing()
annotations["b" * 40] = Clearing()
print(sorted(native.__annotate__(4).items()))
"""
    )
    assert out.strip() == repr(sorted({"a" * 40: "Clearing()", "b" * 40: "Clearing()"}.items()))


def _described(constraints):
    from sklearn.utils._param_validation import Interval, StrOptions

    return {
        name: [c.options if isinstance(c, StrOptions) else str(c) if isinstance(c, Interval) else c
               for c in entries]
        for name, entries in constraints.items()
    }


POSITIVE = "a float in the range (0.0, inf)"
NON_NEGATIVE = "a float in the range [0.0, inf)"


@pytest.mark.parametrize(
    "cls, expected",
    [
        (aug.ResampleAugmentedRegressor, {
            "estimator": [BaseEstimator], "factor": [POSITIVE], "shuffle": ["boolean"],
            "random_state": ["random_state"], "sample_weight_mode": [{"passthrough", "consume"}],
            "store_augmented": ["boolean"]}),
        (aug.GaussianAugmentedRegressor, {
            "estimator": [BaseEstimator], "factor": [POSITIVE],
            "sample_weight_mode": [{"consume", "passthrough"}], "X_std": [NON_NEGATIVE, None],
            "y_std": [NON_NEGATIVE, None], "rel_std": ["boolean"], "shuffle": ["boolean"],
            "random_state": ["random_state"], "store_augmented": ["boolean"]}),
        (aug.GaussianAugmentedClassifier, {
            "estimator": [BaseEstimator], "factor": [POSITIVE],
            "sample_weight_mode": [{"consume", "passthrough"}], "X_std": [NON_NEGATIVE, None],
            "rel_std": ["boolean"], "shuffle": ["boolean"], "random_state": ["random_state"],
            "store_augmented": ["boolean"]}),
    ],
)
def test_declared_parameter_constraints(cls, expected):
    described = _described(cls._parameter_constraints)
    assert list(described) == list(expected) and described == expected
    # Declared for scikit-learn's tooling, which can use them; the estimator itself does not.
    cls(Ridge())._validate_params()
    with pytest.raises(InvalidParameterError, match="'factor' parameter"):
        cls(Ridge(), factor=0.0)._validate_params()


def test_resample_classifier_declares_the_same_constraints():
    assert _described(aug.ResampleAugmentedClassifier._parameter_constraints) == _described(
        aug.ResampleAugmentedRegressor._parameter_constraints)
    assert list(aug.ResampleAugmentedClassifier._parameter_constraints) == list(
        aug.ResampleAugmentedRegressor._parameter_constraints)
    d = _described(aug.resample_augment.__wrapped__._skl_parameter_constraints)
    assert list(d.items()) == [("X", ["array-like"]), ("y", ["array-like"]), ("factor", [POSITIVE]),
                               ("shuffle", ["boolean"]), ("random_state", ["random_state"])]
