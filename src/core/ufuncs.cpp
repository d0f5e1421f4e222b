// NumPy's own ufuncs (see ufuncs.h).
#include "core/ufuncs.h"

#include <string>

namespace brel {

namespace {

// numpy._core.<name> (NumPy 2), else numpy.core.<name> (older NumPy).
py::object numpy_module(const std::string& name) {
    if (PyObject* m = PyImport_ImportModule(("numpy._core." + name).c_str())) return steal(m);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_pending();
    PyErr_Clear();
    PyObject* m = PyImport_ImportModule(("numpy.core." + name).c_str());
    if (!m) throw_pending();
    return steal(m);
}

// NumPy's compiled core, where its ufuncs are defined.
py::object compiled_core() { return numpy_module("_multiarray_umath"); }

}  // namespace

py::object numpy_ufunc(const char* name) { return compiled_core().attr(name); }

bool is_numpy_ufunc(py::handle f, const char* name) { return f.is(numpy_ufunc(name)); }

bool is_numpy_function(py::handle f, const char* name) {
    return f.is(numpy_module("fromnumeric").attr(name));
}

}  // namespace brel
