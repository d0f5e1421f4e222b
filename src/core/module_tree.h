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
// `origin`, and the importer of the packages' path entries at the front of
// sys.path_hooks (replacing an older one).  Every package of the table, and every
// package that contains a row of it, gets one path entry: "<origin>/brel/sub" for
// `brel.sub`, as an archive's packages have.  Its importer finds the package's
// children and lists them for pkgutil.iter_modules, without importing anything.
void install_module_tree(py::handle origin, const ServedModule* table, size_t count);

// The __path__ of a served package: a new list holding its path entry.
py::list package_path(const char* package);

}  // namespace brel
