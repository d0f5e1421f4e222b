"""A short tour of brel on data sets that ship with scikit-learn."""
import sys
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.compose import make_column_transformer
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import balanced_accuracy_score
from sklearn.model_selection import KFold, cross_val_score, train_test_split
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from threadpoolctl import threadpool_limits

import brel
from brel.augmentation import (
    CategoryBalanceAugmentedClassifier,
    GaussianAugmentedRegressor,
    HistogramAugmentedRegressor,
    ResampleAugmentedRegressor,
    SMOTEAugmentedClassifier,
    SMOTEAugmentedRegressor,
)


def report(title, model, X, y, cv):
    scores = cross_val_score(model, X, y, cv=cv, scoring="r2")
    print(f"  {title:52s} R2 = {scores.mean():.3f} +- {scores.std():.3f}")


def augmentation_core():
    X, y = load_diabetes(return_X_y=True)
    cv = KFold(5, shuffle=True, random_state=0)
    print(f"Diabetes regression ({X.shape[0]} rows, {X.shape[1]} features), 5-fold cross-validated:")
    for name, base in (("Ridge", Ridge(alpha=0.1)), ("KNeighbors", KNeighborsRegressor(15))):
        report(f"{name}", base, X, y, cv)
        report(f"{name} + resampling (factor 3)",
               ResampleAugmentedRegressor(base, factor=3.0, random_state=0), X, y, cv)
        report(f"{name} + Gaussian jitter (factor 3, X_std 0.01)",
               GaussianAugmentedRegressor(base, factor=3.0, X_std=0.01, random_state=0), X, y, cv)
    model = GaussianAugmentedRegressor(Ridge(alpha=0.1), factor=3.0, X_std=0.01, random_state=0).fit(X, y)
    print(f"  unwrap() hands out the fitted inner model: {model.unwrap()!r}")


def balancing():
    rng = np.random.RandomState(0)
    X = pd.DataFrame({"region": rng.choice(["north", "south", "east"], 300, p=[0.8, 0.15, 0.05]),
                      "income": rng.normal(50, 10, 300)})
    y = (X["income"] > 50).astype(int)
    inner = make_pipeline(make_column_transformer((OneHotEncoder(), ["region"]), remainder="passthrough"),
                          LogisticRegression())
    clf = CategoryBalanceAugmentedClassifier(inner, columns="region", random_state=0,
                                             store_augmented=True).fit(X, y)
    print("Category balance on a table with an imbalanced 'region' column:")
    print(f"  rows per region before {X['region'].value_counts().to_dict()}")
    print(f"  rows per region after  {clf.augmented_X_['region'].value_counts().to_dict()}")

    Xr = rng.normal(size=(500, 3))
    y_skewed = np.exp(Xr[:, 0] + 0.3 * rng.normal(size=500))  # long right tail
    reg = HistogramAugmentedRegressor(Ridge(), factor=3.0, random_state=0, store_augmented=True).fit(Xr, y_skewed)
    top = np.quantile(y_skewed, 0.9)
    print("Histogram augmentation of a skewed target (rare values drawn more often):")
    print(f"  share of top-decile targets: input {np.mean(y_skewed > top):.2f}, "
          f"augmented {np.mean(reg.augmented_y_ > top):.2f}")


def smote_augmentation():
    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5, stratify=y, random_state=0)
    keep = (y_train == 1) | (np.arange(len(y_train)) % 6 == 0)  # keep one malignant row in six
    X_train, y_train = X_train[keep], y_train[keep]
    print(f"Breast cancer, imbalanced training split ({np.bincount(y_train).tolist()} rows per class):")
    for name, clf in (("LogisticRegression", LogisticRegression()),
                      ("LogisticRegression + SMOTE (factor 3)",
                       SMOTEAugmentedClassifier(LogisticRegression(), factor=3.0, random_state=0))):
        model = make_pipeline(StandardScaler(), clf).fit(X_train, y_train)
        score = balanced_accuracy_score(y_test, model.predict(X_test))
        print(f"  {name:52s} balanced accuracy = {score:.3f}")
    X, y = load_diabetes(return_X_y=True)
    cv = KFold(5, shuffle=True, random_state=0)
    print("Diabetes regression with SMOTE-synthesised rows:")
    for name, reg in (("KNeighbors", KNeighborsRegressor(15)),
                      ("KNeighbors + SMOTE (factor 3)",
                       SMOTEAugmentedRegressor(KNeighborsRegressor(15), factor=3.0, random_state=0))):
        report(name, reg, X, y, cv)


def ensembles():
    from sklearn.linear_model import BayesianRidge
    from sklearn.metrics import r2_score

    from brel.ensemble import MixtureOfExpertsRegressor, VotingRegressor

    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    print("Diabetes regression with ensembles that report a spread:")
    for routing in ("confidence", "distance"):
        moe = MixtureOfExpertsRegressor(BayesianRidge(), n_estimators=6, n_clusters=3, routing=routing,
                                        random_state=0).fit(X_train, y_train)
        mean, std = moe.predict(X_test, return_std=True)
        print(f"  mixture of 6 BayesianRidge experts, {routing:10s} routing: "
              f"R2 = {r2_score(y_test, mean):.3f}, mean spread {std.mean():.1f}")
    members = [("ridge", Ridge(alpha=0.1).fit(X_train, y_train)),
               ("bayes", BayesianRidge().fit(X_train, y_train))]
    voting = VotingRegressor(members).assume_fitted()  # adopts the fitted members, no refit
    voting.add_models([("knn", KNeighborsRegressor(15).fit(X_train, y_train))])
    mean, std = voting.predict(X_test, return_std=True)
    print(f"  voting over {len(voting.estimators_)} adopted members:{'':22s}"
          f"R2 = {r2_score(y_test, mean):.3f}, mean disagreement {std.mean():.1f}")


def log_space_metrics():
    from brel.metrics import (fraction_of_variance_unexplained, log10_r2_score, make_categorical_balanced_scorer,
                              mean_absolute_percentage_log_error, mean_squared_log_error)

    data = load_diabetes(as_frame=True)
    X, y = data.data, data.target.to_numpy()
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
    print("Diabetes regression judged in log space (held-out 30 %):")
    for name, model in (("Ridge", Ridge(alpha=0.1)), ("KNeighbors", KNeighborsRegressor(15))):
        pred = np.clip(model.fit(X_train, y_train).predict(X_test), 1.0, None)
        print(f"  {name:11s} MSLE {mean_squared_log_error(y_test, pred):.4f}   "
              f"log10 R2 {log10_r2_score(y_test, pred):.3f}   "
              f"MAPE in log space {mean_absolute_percentage_log_error(y_test, pred):.4f}   "
              f"FVU {fraction_of_variance_unexplained(y_test, pred):.3f}")
    # The 'sex' column has two values of unequal size: weight both groups alike.
    scorer = make_categorical_balanced_scorer(mean_squared_log_error, greater_is_better=False, columns="sex")
    cv = KFold(5, shuffle=True, random_state=0)
    scores = -cross_val_score(Ridge(alpha=0.1), X, y, cv=cv, scoring=scorer)
    print(f"  Ridge, 5-fold MSLE with the groups of 'sex' balanced: {scores.mean():.4f} +- {scores.std():.4f}")


def perceptrons_and_log_scaling():
    """Linear-scaling perceptrons on diabetes; a log scaler in front of a skewed feature."""
    from sklearn.neural_network import MLPRegressor

    from brel.neural_network import LinearScalingMLPRegressor
    from brel.preprocessing import LogarithmScaler

    from sklearn.compose import TransformedTargetRegressor

    X, y = load_diabetes(return_X_y=True)
    cv = KFold(5, shuffle=True, random_state=0)

    def scaled(model):
        # Perceptrons learn best on standardised inputs and targets.
        return TransformedTargetRegressor(make_pipeline(StandardScaler(), model), transformer=StandardScaler())

    print("Perceptrons whose layer widths shrink linearly towards the output count:")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for depth, shrink in ((1, 1.0), (3, 0.5)):
            model = LinearScalingMLPRegressor(depth, 16, shrink_factor=shrink, solver="lbfgs", alpha=10.0,
                                              max_iter=500, random_state=0)
            report(f"LinearScalingMLP(depth {depth}, width 16, shrink {shrink})", scaled(model), X, y, cv)
            sizes = model.fit(StandardScaler().fit_transform(X), y).hidden_layer_sizes_
            print(f"    hidden layer sizes: {tuple(int(v) for v in sizes)}")
        report("MLPRegressor(hidden_layer_sizes=(16,))",
               scaled(MLPRegressor(hidden_layer_sizes=(16,), solver="lbfgs", alpha=10.0, max_iter=500, random_state=0)),
               X, y, cv)

    rng = np.random.RandomState(0)
    income = rng.lognormal(10, 1, size=(400, 1))
    spend = 0.8 * np.log10(income[:, 0]) + rng.normal(0, 0.05, 400)
    print("A log-normal feature, raw and through LogarithmScaler (log10), into Ridge:")
    report("Ridge on the raw feature", Ridge(), income, spend, cv)
    report("LogarithmScaler() | Ridge", make_pipeline(LogarithmScaler(), Ridge()), income, spend, cv)
    scaler = LogarithmScaler("log1p", eps=0.5).fit(np.array([[-0.9, 9.0]]))
    print(f"  log1p with eps=0.5: {scaler.transform([[-0.9, 9.0]])} -> back {scaler.inverse_transform(scaler.transform([[-0.9, 9.0]]))}")


SECTIONS = (
    ("augmentation: resampling and Gaussian jitter", augmentation_core),
    ("augmentation: category balance and histogram", balancing),
    ("augmentation: SMOTE", smote_augmentation),
    ("ensembles", ensembles),
    ("metrics in log space", log_space_metrics),
    ("perceptrons and the logarithm scaler", perceptrons_and_log_scaling),
)


def main():
    # Each line reaches the screen (or a pipe) as soon as it is printed.
    sys.stdout.reconfigure(line_buffering=True)
    warnings.simplefilter("ignore", category=UserWarning)
    print(f"brel {brel.__version__}")
    np.set_printoptions(precision=3, suppress=True)
    # The models here are small: one BLAS thread each keeps the tour short, where a thread
    # per core would spend its time contending for the cores on a busy machine.
    with threadpool_limits(limits=1, user_api="blas"):
        for number, (title, section) in enumerate(SECTIONS, start=1):
            print(f"\n== {number}/{len(SECTIONS)} {title}")
            start = time.perf_counter()
            section()
            print(f"   ({time.perf_counter() - start:.1f} s)")


if __name__ == "__main__":
    main()
