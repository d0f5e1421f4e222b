// NumPy's own ufuncs (see ufuncs.h).
#include "core/ufuncs.h"

namespace brel {

namespace {

// NumPy's compiled core: numpy._core._multiarray_umath (NumPy 2, and a re-export of
// the same objects on NumPy 1.26), else numpy.core._multiarray_umath (older NumPy).
py::object compiled_core() {
    if (PyObject* m = PyImport_ImportModule("numpy._core._multiarray_umath")) return steal(m);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_pending();
    PyErr_Clear();
    return steal(PyImport_ImportModule("numpy.core._multiarray_umath"));
}

}  // namespace

py::object numpy_ufunc(const char* name) { return compiled_core().attr(name); }

bool is_numpy_ufunc(py::handle f, const char* name) { return f.is(numpy_ufunc(name)); }

}  // namespace brel
