// Core layer of brel: NumPy's own ufuncs, told apart from whatever a name is bound to.
// A function that native code looks up by name (numpy.log1p, a module's np.log10) may
// have been replaced by any callable: a wrapper, a one-argument function, another
// library's ufunc.  Native code hands a buffer of its own to a function (writing
// through `out=`) only when the object is NumPy's own ufunc, the very object that
// NumPy's compiled core defines; any other function is called as a plain function and
// used through what it returns.
#pragma once

#include "core/py.h"

namespace brel {

// NumPy's own ufunc of that name ("log1p", "log10", "log", "exp", "expm1", "power",
// "divide", ...), taken from NumPy's compiled core rather than from the numpy namespace.
py::object numpy_ufunc(const char* name);

// True when `f` is that very object.
bool is_numpy_ufunc(py::handle f, const char* name);

// True when `f` is NumPy's own function of that name among those that NumPy defines in
// Python around its ufuncs ("clip", ...), as NumPy's fromnumeric module holds it.
bool is_numpy_function(py::handle f, const char* name);

}  // namespace brel
