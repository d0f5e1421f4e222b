// The modules that the brel extension file serves: the package tree, one row each.
#include "modules.h"

namespace brel {

// Each row gives a dotted module name, a pointer to its definition and a flag. The flag is true
// only for the five packages (augmentation, ensemble, metrics, neural_network, preprocessing) and
// false for brel._version and every leaf submodule. Each package row comes before its own
// submodules.
const ServedModule served_modules[] = {
    {"brel._version", &version_module.def, false},
    {"brel.augmentation", &augmentation::package_module.def, true},
    {"brel.augmentation._meta_estimator_mixins", &augmentation::meta_estimator_mixins_module.def, false},
    {"brel.augmentation._resample_augmentation", &augmentation::resample_module.def, false},
    {"brel.augmentation._gaussian_augmentation", &augmentation::gaussian_module.def, false},
    {"brel.augmentation._category_balance_augmentation", &augmentation::category_balance_module.def, false},
    {"brel.augmentation._histogram_augmentation", &augmentation::histogram_module.def, false},
    {"brel.augmentation._smote_augmentation", &augmentation::smote_module.def, false},
    {"brel.ensemble", &ensemble::package_module.def, true},
    {"brel.ensemble._mixture_of_experts", &ensemble::mixture_of_experts_module.def, false},
    {"brel.ensemble._voting", &ensemble::voting_module.def, false},
    {"brel.metrics", &metrics::package_module.def, true},
    {"brel.metrics._log_metrics", &metrics::log_metrics_module.def, false},
    {"brel.metrics._fvu", &metrics::fvu_module.def, false},
    {"brel.metrics._balanced_scorer", &metrics::balanced_scorer_module.def, false},
    {"brel.neural_network", &neural_network::package_module.def, true},
    {"brel.neural_network._linear_scaling_mlp", &neural_network::linear_scaling_mlp_module.def, false},
    {"brel.preprocessing", &preprocessing::package_module.def, true},
    {"brel.preprocessing._logarithm_scaler", &preprocessing::logarithm_scaler_module.def, false},
};

// The count comes from the array's size, so adding a row changes it automatically; with the rows
// shown it is 1 + 7 + 3 + 4 + 2 + 2 = 19.
const size_t served_module_count = sizeof(served_modules) / sizeof(served_modules[0]);

}  // namespace brel
