// The positions of equal keys (see key_index.h): dict.setdefault with a spare list,
// so that a position costs one hash lookup and no list is made in vain.
#include "core/key_index.h"

namespace brel {

py::dict positions_by_key(py::handle keys) {
    py::dict index;
    py::list spare;
    Py_ssize_t i = 0;
    for (py::handle key : keys) {
        check_signals();
        PyObject* rows = PyDict_SetDefault(index.ptr(), key.ptr(), spare.ptr());  // borrowed
        if (!rows) throw_pending();
        // Hold the list: hashing or comparing the next key runs Python code that may
        // change the dictionary.
        py::list positions = py::reinterpret_borrow<py::list>(rows);
        if (positions.is(spare)) spare = py::list();
        positions.append(py::int_(i));
        ++i;
    }
    return index;
}

}  // namespace brel
