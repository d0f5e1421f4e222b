// brel.augmentation: gathers the public names of the augmentation modules and lists
// them in __all__.
#include "modules.h"

namespace brel::augmentation {

namespace {

struct Import {
    const char* module;
    std::initializer_list<const char*> names;
};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        const Import imports[] = {
            {"brel.augmentation._gaussian_augmentation",
             {"GaussianAugmentedClassifier", "GaussianAugmentedRegressor", "gaussian_augment"}},
            {"brel.augmentation._meta_estimator_mixins", {"UnwrapMetaEstimatorMixin"}},
            {"brel.augmentation._resample_augmentation",
             {"ResampleAugmentedClassifier", "ResampleAugmentedRegressor", "resample_augment"}},
        };
        for (const Import& imp : imports) import_from(mod, imp.module, imp.names);
        py::list all;
        for (const char* name : {"gaussian_augment", "resample_augment", "GaussianAugmentedRegressor",
                                 "GaussianAugmentedClassifier", "ResampleAugmentedRegressor",
                                 "ResampleAugmentedClassifier", "UnwrapMetaEstimatorMixin"})
            all.append(name);
        bind(mod, "__all__", all);
    });
}

}  // namespace

ModuleDef package_module("brel.augmentation", exec);

}  // namespace brel::augmentation
