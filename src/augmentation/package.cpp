// brel.augmentation: gathers the public names of the augmentation modules and lists
// them in __all__.
#include "modules.h"

namespace brel::augmentation {

namespace {

// One source module and the public names copied from it into the package namespace.
struct Import {
    const char* module;
    std::initializer_list<const char*> names;
};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        const Import imports[] = {
            {"brel.augmentation._category_balance_augmentation",
             {"CategoryBalanceAugmentedClassifier", "CategoryBalanceAugmentedRegressor",
              "category_balance_augment"}},
            {"brel.augmentation._gaussian_augmentation",
             {"GaussianAugmentedClassifier", "GaussianAugmentedRegressor", "gaussian_augment"}},
            {"brel.augmentation._histogram_augmentation",
             {"HistogramAugmentedClassifier", "HistogramAugmentedRegressor", "histogram_augment"}},
            {"brel.augmentation._meta_estimator_mixins", {"UnwrapMetaEstimatorMixin"}},
            {"brel.augmentation._resample_augmentation",
             {"ResampleAugmentedClassifier", "ResampleAugmentedRegressor", "resample_augment"}},
            {"brel.augmentation._smote_augmentation",
             {"SMOTEAugmentedClassifier", "SMOTEAugmentedRegressor", "smote_augment"}},
        };
        // Imports run in array order, so the package loads all six modules when it is itself
        // initialised, and a name missing from its module surfaces here.
        for (const Import& imp : imports) import_from(mod, imp.module, imp.names);
        py::list all;
        // Lists the same sixteen names imported above, in a different order: the five functions
        // first, then the regressor and classifier pairs, with the mixin last; a name added to the
        // imports must also be added here to be exported.
        for (const char* name : {"smote_augment", "gaussian_augment", "histogram_augment",
                                 "resample_augment", "category_balance_augment",
                                 "SMOTEAugmentedRegressor", "SMOTEAugmentedClassifier",
                                 "GaussianAugmentedRegressor", "GaussianAugmentedClassifier",
                                 "HistogramAugmentedRegressor", "HistogramAugmentedClassifier",
                                 "ResampleAugmentedRegressor", "ResampleAugmentedClassifier",
                                 "CategoryBalanceAugmentedRegressor",
                                 "CategoryBalanceAugmentedClassifier", "UnwrapMetaEstimatorMixin"})
            all.append(name);
        bind(mod, "__all__", all);
    });
}

}  // namespace

// Registers `exec` as the initialiser of the package under its dotted name.
ModuleDef package_module("brel.augmentation", exec);

}  // namespace brel::augmentation
