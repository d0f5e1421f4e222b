"""The public surface of brel.augmentation: its modules, their load order and __all__."""
import importlib

ALL = [
    "smote_augment", "gaussian_augment", "histogram_augment", "resample_augment", "category_balance_augment",
    "SMOTEAugmentedRegressor", "SMOTEAugmentedClassifier",
    "GaussianAugmentedRegressor", "GaussianAugmentedClassifier",
    "HistogramAugmentedRegressor", "HistogramAugmentedClassifier",
    "ResampleAugmentedRegressor", "ResampleAugmentedClassifier",
    "CategoryBalanceAugmentedRegressor", "CategoryBalanceAugmentedClassifier",
    "UnwrapMetaEstimatorMixin",
]

# Module of each exported name, in the order the package body imports them.
HOMES = {
    "_category_balance_augmentation": ["CategoryBalanceAugmentedClassifier", "CategoryBalanceAugmentedRegressor",
                                       "category_balance_augment"],
    "_gaussian_augmentation": ["GaussianAugmentedClassifier", "GaussianAugmentedRegressor", "gaussian_augment"],
    "_histogram_augmentation": ["HistogramAugmentedClassifier", "HistogramAugmentedRegressor",
                                "histogram_augment"],
    "_meta_estimator_mixins": ["UnwrapMetaEstimatorMixin"],
    "_resample_augmentation": ["ResampleAugmentedClassifier", "ResampleAugmentedRegressor", "resample_augment"],
    "_smote_augmentation": ["SMOTEAugmentedClassifier", "SMOTEAugmentedRegressor", "smote_augment"],
}


def test_all_lists_the_sixteen_names_in_order():
    import brel.augmentation as aug

    assert aug.__all__ == ALL
    ns = {}
    exec("from brel.augmentation import *", ns)
    assert set(ns) - {"__builtins__"} == set(ALL)


def test_each_name_is_its_module_own_object():
    import brel.augmentation as aug

    for module_name, names in HOMES.items():
        module = importlib.import_module("brel.augmentation." + module_name)
        assert getattr(aug, module_name) is module
        for name in names:
            assert getattr(aug, name) is getattr(module, name), name


def test_body_loads_the_six_modules_in_order(run_fresh):
    out = run_fresh(
        "import sys\n"
        "import brel.augmentation\n"
        "print(' '.join(m.rsplit('.', 1)[1] for m in sys.modules if m.startswith('brel.augmentation.')))"
    )
    assert out.split() == [
        # sys.modules lists modules as they finish loading: the first module's own import
        # of the mix-in completes the mix-in module inside it.
        "_meta_estimator_mixins", "_category_balance_augmentation", "_gaussian_augmentation",
        "_histogram_augmentation", "_resample_augmentation", "_smote_augmentation",
    ]


def test_direct_import_of_the_first_module_binds_everything(run_fresh):
    out = run_fresh(
        "import brel.augmentation._category_balance_augmentation\n"
        "import sys\n"
        "aug = sys.modules['brel.augmentation']\n"
        f"print(all(hasattr(aug, n) for n in {ALL!r}), aug.__all__ == {ALL!r})"
    )
    assert out.split() == ["True", "True"]
