// The positions of equal keys (see key_index.h): dict.setdefault with a spare list,
// so that a position costs one hash lookup and no list is made in vain.
#include "core/key_index.h"
#include "core/key_groups.h"
#include "core/memory_guard.h"

#include <optional>

namespace brel {

py::dict positions_by_key(py::handle keys) {
    py::dict index;
    py::list spare;
    Py_ssize_t i = 0;
    // Ctrl-C is seen once per block of keys.  An iterable other than a list, tuple or
    // array runs Python code for each key it yields, and hashing and comparing keys runs
    // Python code once a key of a class defined in Python has come (it is compared with
    // later keys too): from then on every key is followed by a recheck of the keys array
    // this loop reads (the end of the call rechecks the others).
    constexpr Py_ssize_t block = Py_ssize_t(1) << 16;
    bool foreign = !iterates_natively(keys.ptr());
    std::optional<ArrayState> read;
    if (is_array(keys.ptr())) read.emplace(keys.ptr());
    for (py::handle key : keys) {
        if (i % block == 0) check_signals();
        foreign = foreign || !compares_natively(key.ptr());
        PyObject* rows = PyDict_SetDefault(index.ptr(), key.ptr(), spare.ptr());  // borrowed
        if (!rows) throw_pending();
        if (foreign && read) read->recheck();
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
