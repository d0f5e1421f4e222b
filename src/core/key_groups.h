// Core layer of brel: numbering the keys of an object array by equality, as a dict
// keyed by them would (groups in order of first appearance).  Keys made of plain
// numbers, strings, None and bare objects are grouped natively; any other key goes
// through the dictionary, with the interpreter's hashing and comparisons.  The rows of
// an object array of such items are grouped natively too, without making their tuples.
#pragma once

#include "core/py.h"

#include <vector>

namespace brel {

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
