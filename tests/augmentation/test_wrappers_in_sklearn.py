"""The augmented wrappers in scikit-learn workflows: named scorers through classes_, and
feature names recorded in fit and checked in predict, as scikit-learn's own estimators do."""
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, balanced_accuracy_score, f1_score, get_scorer
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from brel import augmentation as aug

pd = pytest.importorskip("pandas")

CLASSIFIERS = {
    "resample": lambda est: aug.ResampleAugmentedClassifier(est, factor=2.0, random_state=0),
    "gaussian": lambda est: aug.GaussianAugmentedClassifier(est, factor=2.0, X_std=0.01, random_state=0),
    "category": lambda est: aug.CategoryBalanceAugmentedClassifier(est, columns=0, random_state=0),
    "histogram": lambda est: aug.HistogramAugmentedClassifier(est, factor=2.0, target="x", random_state=0),
    "smote": lambda est: aug.SMOTEAugmentedClassifier(est, factor=2.0, random_state=0),
}
REGRESSORS = {
    "resample": lambda est: aug.ResampleAugmentedRegressor(est, factor=2.0, random_state=0),
    "gaussian": lambda est: aug.GaussianAugmentedRegressor(est, factor=2.0, X_std=0.01, random_state=0),
    "category": lambda est: aug.CategoryBalanceAugmentedRegressor(est, columns=0, random_state=0),
    "histogram": lambda est: aug.HistogramAugmentedRegressor(est, factor=2.0, random_state=0),
    "smote": lambda est: aug.SMOTEAugmentedRegressor(est, factor=2.0, random_state=0),
}
WRAPPERS = [pytest.param(make, LogisticRegression, id=f"{name}-classifier") for name, make in CLASSIFIERS.items()]
WRAPPERS += [pytest.param(make, Ridge, id=f"{name}-regressor") for name, make in REGRESSORS.items()]

METRICS = {
    "accuracy": accuracy_score,
    "balanced_accuracy": balanced_accuracy_score,
    "f1_macro": lambda y, p: f1_score(y, p, average="macro"),
}


@pytest.fixture
def data():
    """Three classes of unequal size; the first column is a small grouping code."""
    rng = np.random.RandomState(0)
    n = 90
    y = np.repeat([0, 1, 2], [50, 25, 15])
    X = np.column_stack([rng.randint(0, 3, n), rng.rand(n) + y, rng.rand(n) - y])
    return X, y


@pytest.mark.parametrize("make", CLASSIFIERS.values(), ids=CLASSIFIERS.keys())
@pytest.mark.parametrize("scoring", METRICS)
def test_named_scorers_score_predict(make, scoring, data):
    X, y = data
    scores = cross_val_score(make(LogisticRegression()), X, y, scoring=scoring, cv=3)
    assert np.all(np.isfinite(scores))
    est = make(LogisticRegression()).fit(X, y)
    assert get_scorer(scoring)(est, X, y) == pytest.approx(METRICS[scoring](y, est.predict(X)))
    in_pipeline = make_pipeline(StandardScaler(), make(LogisticRegression()))
    assert np.all(np.isfinite(cross_val_score(in_pipeline, X, y, scoring=scoring, cv=3)))


@pytest.mark.parametrize("make", CLASSIFIERS.values(), ids=CLASSIFIERS.keys())
def test_classes_keep_string_labels_and_no_probabilities(make, data):
    X, y = data
    labels = np.array(["low", "mid", "high"])[y]
    est = make(LogisticRegression()).fit(X, labels)
    assert est.classes_.tolist() == ["high", "low", "mid"]
    assert est.classes_ is est.estimator_.classes_
    assert set(est.predict(X)) <= set(labels)
    assert not hasattr(est, "predict_proba") and not hasattr(est, "decision_function")
    with pytest.raises(AttributeError):
        get_scorer("roc_auc_ovr")(est, X, labels)


class Majority(ClassifierMixin, BaseEstimator):
    """A classifier that records no classes_ of its own."""

    def fit(self, X, y):
        values, counts = np.unique(y, return_counts=True)
        self.majority_ = values[np.argmax(counts)]
        return self

    def predict(self, X):
        return np.full(len(X), self.majority_)


@pytest.mark.parametrize("make", CLASSIFIERS.values(), ids=CLASSIFIERS.keys())
def test_classes_from_the_labels_given_to_fit(make, data):
    X, y = data
    labels = np.array(["b", "c", "a"])[y]
    est = make(Majority()).fit(X, labels)
    assert not hasattr(est.estimator_, "classes_")
    np.testing.assert_array_equal(est.classes_, np.unique(labels))
    assert np.isfinite(get_scorer("balanced_accuracy")(est, X, labels))


def _frame(X):
    return pd.DataFrame(X, columns=["g", "a", "b"])


@pytest.mark.parametrize("make, inner", WRAPPERS)
def test_feature_names_recorded_and_checked(make, inner, data):
    X, y = data
    est = make(inner()).fit(_frame(X), y)
    assert est.feature_names_in_.tolist() == ["g", "a", "b"]
    reordered = _frame(X)[["a", "g", "b"]]
    with pytest.raises(ValueError, match="The feature names should match those that were passed during fit"):
        est.predict(reordered)
    renamed = _frame(X).rename(columns={"b": "c"})
    with pytest.raises(ValueError, match="Feature names unseen at fit time"):
        est.predict(renamed)
    with pytest.raises(ValueError, match="Feature names seen at fit time, yet now missing"):
        est.predict(_frame(X)[["g", "a"]])
    # A refit on a plain array forgets the names, as scikit-learn's estimators do.
    est.fit(X, y)
    assert not hasattr(est, "feature_names_in_")


@pytest.mark.parametrize("make, inner", WRAPPERS)
def test_feature_name_warnings(make, inner, data):
    X, y = data
    on_array = make(inner()).fit(X, y)
    assert not hasattr(on_array, "feature_names_in_")
    with pytest.warns(UserWarning, match="X has feature names, but .* was fitted without feature names"):
        on_array.predict(_frame(X))
    on_table = make(inner()).fit(_frame(X), y)
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        on_table.predict(X)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        on_table.predict(_frame(X))


# Every wrapper in every weight mode it accepts.
MODES = {"resample": ("passthrough", "consume"), "gaussian": ("passthrough", "consume"),
         "category": ("passthrough", "generate"), "histogram": ("passthrough", "generate"),
         "smote": ("passthrough", "consume")}
WRAPPER_MODES = [pytest.param(make, inner, mode, id=f"{name}-{kind}-{mode}")
                 for kind, makers, inner in (("classifier", CLASSIFIERS, LogisticRegression),
                                             ("regressor", REGRESSORS, Ridge))
                 for name, make in makers.items() for mode in MODES[name]]


@pytest.mark.parametrize("make, inner, mode", WRAPPER_MODES)
def test_a_table_goes_through_fit_predict_and_score_without_warnings(make, inner, mode, data):
    # The inner estimator is fitted on the same kind of X that predict hands it, so a
    # table warns nothing, and the predictions are those of the same rows as an array.
    X, y = data
    weights = np.linspace(0.5, 1.5, len(y))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        on_table = make(inner()).set_params(sample_weight_mode=mode).fit(_frame(X), y, sample_weight=weights)
        predicted = on_table.predict(_frame(X))
        score = on_table.score(_frame(X), y)
        scores = cross_val_score(make(inner()).set_params(sample_weight_mode=mode), _frame(X), y, cv=3,
                                 error_score="raise")
    on_array = make(inner()).set_params(sample_weight_mode=mode).fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(predicted, on_array.predict(X), rtol=1e-12, atol=1e-12)
    assert score == pytest.approx(on_array.score(X, y), rel=1e-12)
    assert np.all(np.isfinite(scores))


class _Recording(BaseEstimator, ClassifierMixin):
    """Records the type of the X it is given at fit and at predict."""

    def fit(self, X, y):
        self.seen_ = [type(X)]
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        self.seen_.append(type(X))
        return np.full(len(X), self.classes_[0])


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_which_kind_of_x_each_wrapper_hands_its_inner_estimator(name, data):
    # The category-balance wrappers hand on the caller's table; the others the validated
    # array, at predict as at fit (so a column transformer inside them selects by position).
    X, y = data
    wrapper = CLASSIFIERS[name](_Recording()).fit(_frame(X), y)
    wrapper.predict(_frame(X))
    kind = pd.DataFrame if name == "category" else np.ndarray
    assert wrapper.estimator_.seen_ == [kind, kind]
