// Core layer of brel: NumPy floating-point errors of work done in pieces.  A long
// computation that calls a ufunc block by block collects the errors of every block and
// reports them once at the end, under the caller's error state, as one ufunc call over
// the whole array would.
#pragma once

#include "core/py.h"

namespace brel {

// While open, the ufunc calls made report their floating-point errors here instead of
// to the caller (np.errstate with a recording callback); close() restores the caller's
// error state and returns the union of the flags seen.
class CollectedFloatErrors {
public:
    // NumPy's flag bits, as its error callbacks receive them.
    enum : int { Divide = 1, Overflow = 2, Underflow = 4, Invalid = 8 };

    explicit CollectedFloatErrors(py::handle np);
    ~CollectedFloatErrors();
    CollectedFloatErrors(const CollectedFloatErrors&) = delete;
    CollectedFloatErrors& operator=(const CollectedFloatErrors&) = delete;

    int close();

private:
    py::dict seen_;
    py::object state_;
    bool open_ = false;
};

}  // namespace brel
