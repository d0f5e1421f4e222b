// Core layer of brel: the positions of equal keys, gathered in a dictionary as a
// Python loop would gather them.
#pragma once

#include "core/py.h"

namespace brel {

// {key: [i, j, ...]} for the items of the iterable `keys`, keys in order of first
// appearance and positions ascending, as `index.setdefault(key, []).append(i)` builds
// it (hashing and equality are the keys' own).  A long run sees Ctrl-C between blocks
// of items.
py::dict positions_by_key(py::handle keys);

}  // namespace brel
