// Core layer of brel: what a module body needs — module definitions served by the
// package tree, the import statements of a body, binding names, and classes built
// through their metaclass.
#pragma once

#include "core/function.h"

#include <initializer_list>
#include <utility>

namespace brel {

// Module definition with one exec slot; `exec` runs the module body.
struct ModuleDef {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    ModuleDef(const char* name, int (*exec)(PyObject*));
};

// What an extension's entry point (PyInit_<name>) returns for its module definition:
// the definition, initialised, for the interpreter to create the module from.
inline PyObject* module_init(ModuleDef& module) { return PyModuleDef_Init(&module.def); }

// Runs a module body written in C++, turning C++ exceptions into Python errors.
template <class Body>
int run_body(PyObject* module, Body&& body) noexcept {
    return guarded(-1, [&] {
        body(py::reinterpret_borrow<py::module_>(module));
        return 0;
    });
}

// `import <name> as <alias>` (binds the named module itself, also for dotted names).
void import_as(py::handle module, const char* name, const char* alias);

// `from <source> import a, b, ...`: imports `source` (an absolute module name) and binds
// each name in order; a missing name is the interpreter's ImportError.
void import_from(py::handle module, const char* source, std::initializer_list<const char*> names);

// Binds a name in the module namespace.
void bind(py::handle module, const char* name, py::handle value);

// Makes a function of this module from its spec and binds it under its name.
py::object def_function(py::handle module, const FunctionSpec& spec);

using ClassBody = std::initializer_list<std::pair<const char*, py::object>>;

// `class <name>(*bases): <body>` in this module: the metaclass is the most derived
// metaclass of the bases, the namespace comes from its __prepare__ and holds
// __module__, __qualname__ and the body names in order; the class is bound in the
// module and returned.
py::object def_class(py::handle module, const char* name, py::tuple bases, ClassBody body);

}  // namespace brel
