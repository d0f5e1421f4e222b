// The brel extension entry point: the root package `brel` and its version record
// `brel._version`.  Every other module is served from this file by the module tree.
#include "core/module_tree.h"
#include "core/ufuncs.h"
#include "modules.h"


namespace brel {

// The source revision, written by the build (commit_id.cpp).
extern const char* const commit_id;

namespace {

int exec_version(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        py::dict annotations;
        bind(mod, "__annotations__", annotations);
        py::list all;
        for (const char* n : {"__version__", "__version_tuple__", "version", "version_tuple",
                              "__commit_id__", "commit_id"})
            all.append(n);
        bind(mod, "__all__", all);
        bind(mod, "TYPE_CHECKING", py::bool_(false));
        py::object object_type = py::module_::import("builtins").attr("object");
        bind(mod, "VERSION_TUPLE", object_type);
        bind(mod, "COMMIT_ID", object_type);
        py::object str_type = py::module_::import("builtins").attr("str");
        annotations["version"] = str_type;
        annotations["__version__"] = str_type;
        annotations["__version_tuple__"] = mod.attr("VERSION_TUPLE");
        annotations["version_tuple"] = mod.attr("VERSION_TUPLE");
        annotations["commit_id"] = mod.attr("COMMIT_ID");
        annotations["__commit_id__"] = mod.attr("COMMIT_ID");
        py::str version("0.0.22");
        bind(mod, "__version__", version);
        bind(mod, "version", version);
        py::tuple version_tuple = py::make_tuple(0, 0, 22);
        bind(mod, "__version_tuple__", version_tuple);
        bind(mod, "version_tuple", version_tuple);
        py::str commit_id(brel::commit_id);
        bind(mod, "__commit_id__", commit_id);
        bind(mod, "commit_id", commit_id);
    });
}

int exec_root(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        // A package before any child is imported: __path__ and the module spec's search
        // locations are one list, holding the package's path entry; the brel finder
        // serves the children, the entry's importer lists them.
        if (!init_function_type()) throw_pending();
        capture_numpy_functions_if_loaded();
        install_module_tree(mod.attr("__file__"), served_modules, served_module_count);
        py::list path = package_path("brel");
        bind(mod, "__path__", path);
        py::object spec = get_attr_or(mod, "__spec__", py::none());
        if (!spec.is_none()) spec.attr("submodule_search_locations") = path;
        import_from(mod, "brel._version", {"__version__"});
    });
}

ModuleDef root_module("brel", exec_root);

}  // namespace

ModuleDef version_module("brel._version", exec_version);

}  // namespace brel

PyMODINIT_FUNC PyInit_brel(void) { return brel::module_init(brel::root_module); }
