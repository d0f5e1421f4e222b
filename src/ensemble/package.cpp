// brel.ensemble: gathers the mixture of experts and the voting regressor and lists
// them in __all__.
#include "modules.h"

namespace brel::ensemble {

namespace {

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "brel.ensemble._mixture_of_experts", {"MixtureOfExpertsRegressor"});
        import_from(mod, "brel.ensemble._voting", {"VotingRegressor"});
        bind(mod, "__all__", list_of("VotingRegressor", "MixtureOfExpertsRegressor"));
    });
}

}  // namespace

ModuleDef package_module("brel.ensemble", exec);

}  // namespace brel::ensemble
