// NumPy's own ufuncs (see ufuncs.h).
#include "core/ufuncs.h"

#include <cstring>
#include <stdexcept>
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

// The functions that native code tells apart, read once from NumPy's compiled core (the
// ufuncs) and from its fromnumeric module (the functions NumPy defines in Python), and
// held for the life of the process.
struct Own {
    const char* name;
    bool ufunc;                  // defined by the compiled core, else by fromnumeric
    PyObject* object = nullptr;  // null until captured, or when it was not NumPy's own then
};

Own own_functions[] = {
    {"log1p", true}, {"log10", true}, {"log", true},    {"exp", true},
    {"expm1", true}, {"power", true}, {"divide", true}, {"clip", false},
};
bool captured = false;

Own& entry(const char* name) {
    for (Own& own : own_functions)
        if (std::strcmp(own.name, name) == 0) return own;
    throw std::logic_error(std::string("brel: no NumPy function named ") + name + " is told apart");
}

}  // namespace

void capture_numpy_functions() {
    if (captured) return;
    py::object core = numpy_module("_multiarray_umath"), fromnumeric = numpy_module("fromnumeric");
    for (Own& own : own_functions) {
        py::object f = py::getattr(own.ufunc ? core : fromnumeric, own.name, py::none());
        // A ufunc is taken only when it is one, under its own name (should anything have
        // replaced the attribute before brel loaded, the fast paths stay off for it).
        if (own.ufunc && (std::strcmp(Py_TYPE(f.ptr())->tp_name, "numpy.ufunc") != 0 ||
                          !text_is(py::getattr(f, "__name__", py::none()), own.name)))
            continue;
        own.object = f.release().ptr();
    }
    captured = true;
}

void capture_numpy_functions_if_loaded() {
    if (captured) return;
    PyObject* modules = PyImport_GetModuleDict();
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        PyObject* m = PyDict_GetItemString(modules, name);
        if (m && m != Py_None) {
            capture_numpy_functions();
            return;
        }
    }
}

py::object numpy_ufunc(const char* name) {
    capture_numpy_functions();
    const Own& own = entry(name);
    if (own.object) return py::reinterpret_borrow<py::object>(own.object);
    // NumPy's own was not to be had when brel loaded: the compiled core's binding now.
    return numpy_module("_multiarray_umath").attr(name);
}

bool is_numpy_ufunc(py::handle f, const char* name) {
    capture_numpy_functions();
    const Own& own = entry(name);
    return own.ufunc && own.object && f.ptr() == own.object;
}

bool is_numpy_function(py::handle f, const char* name) {
    capture_numpy_functions();
    const Own& own = entry(name);
    return !own.ufunc && own.object && f.ptr() == own.object;
}

}  // namespace brel
