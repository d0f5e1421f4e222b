// Core layer of brel: numbering the keys of an object array by equality, as a dict
// keyed by them would (groups in order of first appearance).  Keys made of plain
// numbers, strings, None and bare objects are grouped natively; any other key goes
// through the dictionary, with the interpreter's hashing and comparisons.  The rows of
// an object array of such items are grouped natively too, without making their tuples.
#pragma once

#include "core/py.h"

#include <vector>

namespace brel {

// Whether hashing `x` and comparing it (with itself or with another key of the same
// kind) is the interpreter's or NumPy's own work, which runs no Python code: true for a
// str, int, float, complex, bool, bytes, None or a plain object(), a NumPy scalar (but a
// structured one), and a tuple of these.  Anything else may run Python code, a handler
// among it, so a loop that hashes or compares it rechecks the open calls afterwards.
bool compares_natively(PyObject* x);

// Whether iterating `iterable` is the interpreter's or NumPy's own work, which runs no
// Python code: an exact list, tuple or ndarray.  Any other iterable may run Python code
// for each item it yields.
bool iterates_natively(PyObject* iterable);

// Rows grouped by key, groups numbered in order of first appearance.
struct KeyGroups {
    std::vector<Py_ssize_t> group_of;  // one entry per key
    std::vector<Py_ssize_t> sizes;     // one entry per group
};

// Groups the items of `keys` (any iterable; an object array of tuples is grouped natively
// when every item of every key is simple).  Errors of iterating, hashing or comparing
// the keys propagate.
KeyGroups group_keys(py::handle keys);

// Groups the rows of `values`, a two-dimensional object array of `rows` rows, as
// group_keys groups the tuples of their items with every NaN replaced by `nan_group`
// (a plain object()).  False, with nothing grouped, when `values` is no such array or
// some item is not simple: the caller then builds the tuples.
bool group_simple_rows(py::handle values, py::handle nan_group, Py_ssize_t rows, KeyGroups& out);

}  // namespace brel
