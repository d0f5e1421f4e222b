// brel.neural_network: re-exports the two linear-scaling perceptrons and lists them in
// __all__.
#include "modules.h"

namespace brel::neural_network {

namespace {

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "brel.neural_network._linear_scaling_mlp",
                    {"LinearScalingMLPClassifier", "LinearScalingMLPRegressor"});
        bind(mod, "__all__", list_of("LinearScalingMLPRegressor", "LinearScalingMLPClassifier"));
    });
}

}  // namespace

ModuleDef package_module("brel.neural_network", exec);

}  // namespace brel::neural_network
