// Core layer of brel: collecting NumPy floating-point errors (see float_errors.h).
#include "core/float_errors.h"

namespace brel {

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
