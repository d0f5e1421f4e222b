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

// Reads NumPy's own functions (the ufuncs named below and numpy's clip) once, so that
// rebinding a name afterwards, in the numpy namespace or in NumPy's private modules,
// changes nothing that native code recognises.  Called when the brel modules that use
// them load; the first call imports NumPy.
void capture_numpy_functions();
// The same, only when NumPy is imported already (brel's root package, which does not
// import NumPy itself).
void capture_numpy_functions_if_loaded();

// NumPy's own ufunc of that name ("log1p", "log10", "log", "exp", "expm1", "power",
// "divide"), as NumPy's compiled core defined it when brel loaded, rather than whatever
// the numpy namespace binds the name to now.
py::object numpy_ufunc(const char* name);

// True when `f` is that very object.
bool is_numpy_ufunc(py::handle f, const char* name);

// True when `f` is NumPy's own function of that name among those that NumPy defines in
// Python around its ufuncs ("clip"), as NumPy's fromnumeric module held it when brel
// loaded.
bool is_numpy_function(py::handle f, const char* name);

}  // namespace brel
