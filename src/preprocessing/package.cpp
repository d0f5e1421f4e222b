// brel.preprocessing: re-exports LogarithmScaler and lists it in __all__.
#include "modules.h"

namespace brel::preprocessing {

namespace {

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "brel.preprocessing._logarithm_scaler", {"LogarithmScaler"});
        bind(mod, "__all__", list_of("LogarithmScaler"));
    });
}

}  // namespace

ModuleDef package_module("brel.preprocessing", exec);

}  // namespace brel::preprocessing
