// Core layer of brel: the finder/loader that serves the package tree from this file.
#pragma once

#include "core/py.h"

namespace brel {

// Puts the brel finder at the front of sys.meta_path (replacing an older one),
// serving the modules of the table in module_tree.cpp from the file at `origin`.
void install_module_tree(py::handle origin);

}  // namespace brel
