// Core layer of brel: the finder/loader that serves the package tree from this file.
#pragma once

#include "core/py.h"

namespace brel {

// One module served from the extension file: its full name, its definition, and
// whether it is a package.
struct ServedModule {
    const char* name;
    PyModuleDef* def;
    bool is_package;
};

// Puts the brel finder at the front of sys.meta_path (replacing an older one),
// serving the modules of `table` (which must outlive the process) from the file at
// `origin`.
void install_module_tree(py::handle origin, const ServedModule* table, size_t count);

}  // namespace brel
