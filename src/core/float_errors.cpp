// Core layer of brel: collecting NumPy floating-point errors (see float_errors.h).
#include "core/float_errors.h"
#include "core/ufuncs.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace brel {

namespace {

// Operands of a ufunc that meet one event each, in the order of the flag bits (divide,
// overflow, underflow, invalid); NaN where the ufunc never meets the event.
struct EventOperands {
    const char* ufunc;
    int arity;
    double first[4], second[4];
};

constexpr double kNever = NAN;

const EventOperands kEventOperands[] = {
    {"divide", 2, {1.0, DBL_MAX, DBL_MIN, 0.0}, {0.0, 0.5, 3.0, 0.0}},
    {"log1p", 1, {-1.0, kNever, kNever, -2.0}, {}},
    {"log10", 1, {0.0, kNever, kNever, -1.0}, {}},
};

}  // namespace

void replay_float_errors(py::handle numpy, const char* ufunc, int flags) {
    const EventOperands* ops = nullptr;
    for (const EventOperands& e : kEventOperands)
        if (std::strcmp(e.ufunc, ufunc) == 0) ops = &e;
    if (!ops) throw std::logic_error("no operands to replay the floating-point errors of this ufunc");
    py::list first, second;
    for (int k = 0; k < 4; ++k)
        if ((flags & (1 << k)) && !std::isnan(ops->first[k])) {
            first.append(ops->first[k]);
            second.append(ops->second[k]);
        }
    if (first.empty()) return;
    py::object dtype = numpy.attr("float64");
    py::object f = numpy_ufunc(ufunc), a = numpy.attr("array")(first, "dtype"_a = dtype);
    if (ops->arity == 1)
        f(a);
    else
        f(a, numpy.attr("array")(second, "dtype"_a = dtype));
}

CollectedFloatErrors::CollectedFloatErrors(py::handle np) {
    // The callback receives (error text, flags); a dict keeps one entry per text.
    state_ = np.attr("errstate")("all"_a = "call", "call"_a = seen_.attr("__setitem__"));
    state_.attr("__enter__")();
    open_ = true;
}

CollectedFloatErrors::~CollectedFloatErrors() {
    if (!open_) return;
    // Leaving on an exception: restore the caller's state and keep the exception.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethod(state_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

int CollectedFloatErrors::close() {
    open_ = false;
    state_.attr("__exit__")(py::none(), py::none(), py::none());
    int flags = 0;
    for (auto item : seen_) flags |= static_cast<int>(to_ssize(item.second));
    return flags;
}

}  // namespace brel
