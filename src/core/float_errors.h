// Core layer of brel: NumPy floating-point errors of work done in pieces.  A long
// computation that calls a ufunc block by block collects the errors of every block and
// reports them once at the end, under the caller's error state, as one ufunc call over
// the whole array would; native arithmetic that stands in for a ufunc reports the
// events it met through that ufunc.
#pragma once

#include "core/py.h"

namespace brel {

// NumPy's floating-point error bits, as its error callbacks receive them.
enum FloatError : int { kDivide = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };

// Reports the events in `flags` through NumPy's own ufunc ("divide", "log1p" or
// "log10"; see ufuncs.h, whatever numpy.<ufunc> is bound to now), called once on
// operands that meet exactly those events: NumPy words each one ("overflow encountered
// in divide") and routes it under the caller's error state (warn, raise, call, print,
// log or ignore), as if the ufunc had met them itself.  Nothing happens for flags of 0.
void replay_float_errors(py::handle numpy, const char* ufunc, int flags);

// While open, the ufunc calls made report their floating-point errors here instead of
// to the caller (np.errstate with a recording callback); close() restores the caller's
// error state and returns the union of the flags seen.
class CollectedFloatErrors {
public:
    enum : int { Divide = kDivide, Overflow = kOverflow, Underflow = kUnderflow, Invalid = kInvalid };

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
