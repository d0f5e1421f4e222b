// Core layer of brel: selecting rows of an array by integer positions.
#pragma once

#include "core/py.h"

namespace brel {

// `array[indices]` for an integer index array: a new array holding the selected rows
// (entries along the first axis), negative positions counted from the end, IndexError
// with NumPy's message for a position outside.  Plain ndarrays of any fixed-size dtype
// with native byte order and aligned data are copied natively into a fresh
// C-contiguous array, with the GIL released; anything else (object dtype, tables,
// ndarray subclasses, lists, other index types) is indexed by NumPy itself.
py::object take_rows(py::handle array, py::handle indices);

}  // namespace brel
