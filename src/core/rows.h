// Core layer of brel: selecting rows, or columns, of an array by integer positions.
#pragma once

#include "core/py.h"

#include <vector>

namespace brel {

// `array[indices]` for an integer index array: a new array holding the selected rows
// (entries along the first axis), negative positions counted from the end, IndexError
// with NumPy's message for a position outside.  Plain ndarrays of any fixed-size dtype
// with native byte order and aligned data are copied natively into a fresh
// C-contiguous array, with the GIL released; anything else (object dtype, tables,
// ndarray subclasses, lists, other index types) is indexed by NumPy itself, once an
// ndarray is found to be no view of memory that is gone (RuntimeError otherwise).
py::object take_rows(py::handle array, py::handle indices);

// `array[:, columns]` for column positions that lie in [0, array.shape[1]): a new array
// holding the selected columns.  A plain two-dimensional ndarray of any fixed-size dtype
// with native byte order and aligned data, or of object dtype, is read by brel's own
// loop, which sees Ctrl-C between blocks of rows and rechecks the array after each
// handler; the result is laid out as NumPy's indexing lays it out: F-contiguous, the
// transpose of a fresh C-contiguous array of the columns.  Any other ndarray is indexed
// by NumPy with an index array (no sequence for NumPy to convert, which would run signal
// handlers in the middle of its indexing), once it is found to be no view of memory that
// is gone (RuntimeError otherwise); any other object with the list of positions.
py::object take_columns(py::handle array, const std::vector<Py_ssize_t>& columns);

}  // namespace brel
