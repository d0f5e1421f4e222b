// Every module that the brel extension file serves, by the source that defines it.
#pragma once

#include "core/module.h"
#include "core/module_tree.h"

namespace brel {
// The table of served modules (modules.cpp); adding a module is one line there.
extern const ServedModule served_modules[];
extern const size_t served_module_count;

extern ModuleDef version_module;  // brel._version (brel.cpp)

namespace augmentation {
extern ModuleDef package_module;                // brel.augmentation
extern ModuleDef meta_estimator_mixins_module;  // brel.augmentation._meta_estimator_mixins
extern ModuleDef resample_module;               // brel.augmentation._resample_augmentation
extern ModuleDef gaussian_module;               // brel.augmentation._gaussian_augmentation
extern ModuleDef category_balance_module;       // brel.augmentation._category_balance_augmentation
extern ModuleDef histogram_module;              // brel.augmentation._histogram_augmentation
extern ModuleDef smote_module;                  // brel.augmentation._smote_augmentation
}  // namespace augmentation

namespace ensemble {
extern ModuleDef package_module;             // brel.ensemble
extern ModuleDef mixture_of_experts_module;  // brel.ensemble._mixture_of_experts
extern ModuleDef voting_module;              // brel.ensemble._voting
}  // namespace ensemble
namespace metrics {
extern ModuleDef package_module;          // brel.metrics
extern ModuleDef log_metrics_module;      // brel.metrics._log_metrics
extern ModuleDef fvu_module;              // brel.metrics._fvu
extern ModuleDef balanced_scorer_module;  // brel.metrics._balanced_scorer
}  // namespace metrics
namespace neural_network {
extern ModuleDef package_module;             // brel.neural_network
extern ModuleDef linear_scaling_mlp_module;  // brel.neural_network._linear_scaling_mlp
}  // namespace neural_network

namespace preprocessing {
extern ModuleDef package_module;           // brel.preprocessing
extern ModuleDef logarithm_scaler_module;  // brel.preprocessing._logarithm_scaler
}  // namespace preprocessing
}  // namespace brel
