"""A short tour of brel on data sets that ship with scikit-learn."""
import warnings

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold, cross_val_score
from sklearn.neighbors import KNeighborsRegressor

import brel
from brel.augmentation import GaussianAugmentedRegressor, ResampleAugmentedRegressor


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


def main():
    warnings.simplefilter("ignore", category=UserWarning)
    print(f"brel {brel.__version__}")
    np.set_printoptions(precision=3, suppress=True)
    augmentation_core()


if __name__ == "__main__":
    main()
