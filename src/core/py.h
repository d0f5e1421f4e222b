// Core layer of brel: Python object handles and the small helpers every module uses.
// Handles are pybind11's (py::object owns a reference); only the core touches the raw
// C API for reference counting, and C++ exceptions never cross into the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;  // "name"_a = value keyword arguments

namespace brel {

// Throws the pending Python error as a C++ exception (after a failed C API call).
[[noreturn]] inline void throw_pending() { throw py::error_already_set(); }

// Raises a Python exception of the given type with a message.  The message is
// UTF-8 as str() below produces it: lone surrogates from the caller's strings and
// embedded NUL characters come back as they were.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "surrogatepass");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw_pending();
}

// Raises a Python exception whose message is a str object (formatted from the
// caller's objects with percent() or fstring()).
[[noreturn]] inline void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw_pending();
}

// Raises RuntimeError when an array argument of a native call open in this context was
// resized, or the memory it views has gone (a handler, or another thread, resized its
// owner): the call would read freed memory, or put rows together that no longer line up,
// from here on (memory_guard.cpp).
void recheck_open_calls();

// Runs pending signal handlers (Ctrl-C) between the blocks of a long native loop;
// a handler that raises ends the loop with its exception.  A handler is Python code,
// and so may resize an array an open call reads (checked after it).  Needs the GIL.
inline void check_signals() {
    if (PyErr_CheckSignals() < 0) throw_pending();
    recheck_open_calls();
}

// Steals a new reference returned by the C API; throws when it is null.
inline py::object steal(PyObject* p) {
    if (!p) throw_pending();
    return py::reinterpret_steal<py::object>(p);
}

// The UTF-8 bytes of a str object; lone surrogates are kept (surrogatepass), so any
// string a caller passes in survives the trip into a message.
inline std::string utf8_of(PyObject* text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (!bytes) throw_pending();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// str(obj), as Python's str() gives it.
inline std::string str(py::handle obj) {
    py::object text = steal(PyObject_Str(obj.ptr()));
    return utf8_of(text.ptr());
}

// str(obj) as the built-in str() returns it: an exact str, also for instances of str
// subclasses (such as NumPy's str_), which py::str would keep as they are.
inline py::str str_of(py::handle obj) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(obj.ptr())).release());
}

// repr(obj).
inline std::string repr_of(py::handle obj) {
    py::object text = steal(PyObject_Repr(obj.ptr()));
    return utf8_of(text.ptr());
}

// Truth value of obj, as an `if` statement tests it.
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

// [a, b, ...] as a new list.
template <class... Items>
py::list list_of(Items&&... items) {
    py::list out;
    (out.append(std::forward<Items>(items)), ...);
    return out;
}

// True when obj is a str (or a subclass) whose text is `ascii`; no Python code runs.
inline bool text_is(py::handle obj, const char* ascii) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), ascii) == 0;
}

// The slice `:` (all of an axis), for indexing such as `a[:, j]`.
inline py::slice whole() { return py::slice(py::none(), py::none(), py::none()); }

// Python comparison operators (obj op other), as bool.
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_pending();
    return r == 1;
}

// Python comparison operators (obj op other), as the object they return (arrays
// compare element-wise).
inline py::object compared(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

inline bool isinstance(py::handle obj, py::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw_pending();
    return r == 1;
}

// getattr(obj, name) as a new reference, or null when the attribute is missing
// (AttributeError is swallowed; any other error is thrown).
inline PyObject* optional_attr(py::handle obj, const char* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttrString(obj.ptr(), name, &value);
#else
    int r = _PyObject_LookupAttr(obj.ptr(), py::str(name).ptr(), &value);
#endif
    if (r < 0) throw_pending();
    return value;
}

// getattr(obj, name) for a name given as an object (any object: a name that is not a
// str raises the interpreter's TypeError), as a new reference, or null when missing.
inline PyObject* optional_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int r = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (r < 0) throw_pending();
    return value;
}

// hasattr(obj, name): only AttributeError means False; any other error is thrown.
inline bool has_attr(py::handle obj, py::handle name) {
    PyObject* value = optional_attr(obj, name);
    Py_XDECREF(value);
    return value != nullptr;
}

inline bool has_attr(py::handle obj, const char* name) {
    PyObject* value = optional_attr(obj, name);
    Py_XDECREF(value);
    return value != nullptr;
}

// getattr(obj, name, default)
inline py::object get_attr_or(py::handle obj, const char* name, py::handle fallback) {
    if (PyObject* value = optional_attr(obj, name)) return py::reinterpret_steal<py::object>(value);
    return py::reinterpret_borrow<py::object>(fallback);
}

inline void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) throw_pending();
}

// float(obj) as a C double.
inline double to_double(py::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return v;
}

// float(obj), as the built-in float() converts it (strings included), as a C double.
inline double float_of(py::handle obj) {
    PyObject* f = PyNumber_Float(obj.ptr());
    if (!f) throw_pending();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// int(obj), as the built-in int() converts it (always an exact int).
inline py::int_ int_of(py::handle obj) {
    PyObject* i = PyNumber_Long(obj.ptr());
    if (!i) throw_pending();
    return py::reinterpret_steal<py::int_>(i);
}

// list(obj): a new list of the items of an iterable, as the built-in list() makes it
// (a list, or a list subclass, is copied too).
inline py::list list_from(py::handle iterable) {
    PyObject* items = PySequence_List(iterable.ptr());
    if (!items) throw_pending();
    return py::reinterpret_steal<py::list>(items);
}

// The built-in float type.
inline py::handle float_type() { return py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

// type(obj) is type_: an exact type test, which runs no Python code.
inline bool is_exactly(py::handle obj, py::handle type_) { return py::type::handle_of(obj).is(type_); }

// An index-like integer (shape entries and the like) as Py_ssize_t.
inline Py_ssize_t to_ssize(py::handle obj) {
    Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    return v;
}

// a ** b, as the interpreter's power operator computes it (arrays element-wise).
inline py::object power(py::handle a, py::handle b) {
    return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// The cycle collector's view of an object.  A container that can only ever hold
// objects that are not tracked themselves (numbers, strings, a plain object()) cannot
// be part of a cycle: untracking a new one spares the collector from scanning it again
// and again while millions of them are made.
inline bool gc_tracked(py::handle obj) { return PyObject_GC_IsTracked(obj.ptr()) == 1; }
inline void gc_untrack(py::handle obj) {
    if (gc_tracked(obj)) PyObject_GC_UnTrack(obj.ptr());
}
// Untracks a new tuple whose items can never be part of a cycle, by the collector's own
// rule for tuples (each item is either no container at all or an untracked tuple),
// which the collector would otherwise apply only after scanning it.
inline void gc_untrack_atomic_tuple(py::handle tuple) {
    PyObject* t = tuple.ptr();
    for (Py_ssize_t j = 0, k = PyTuple_GET_SIZE(t); j < k; ++j) {
        PyObject* x = PyTuple_GET_ITEM(t, j);
        if (PyObject_IS_GC(x) && (!PyTuple_CheckExact(x) || gc_tracked(x))) return;
    }
    gc_untrack(tuple);
}

// The boundary between C++ and the interpreter: runs body() and turns any C++
// exception into the matching Python error.  Returns body()'s result, or `failed`
// with the error set.
template <class Result, class Body>
Result guarded(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return failed;
}

// `fmt % (a, b, ...)`: %-style formatting with the caller's objects (so %r and %s
// print NumPy scalars as NumPy prints them).
py::str percent(const char* fmt, std::initializer_list<py::handle> args);

// f"{obj}": the text an f-string gives for obj (format(obj, "")).
py::str fstring(py::handle obj);

// The same text as UTF-8, for building messages.
inline std::string formatted(py::handle obj) { return str(fstring(obj)); }

// {"name": value, ...} in order: constraint tables and keyword dicts.
py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items);

// callable(*args, **kwargs, **more): `more` (may be null or None) is merged into
// kwargs with the interpreter's errors: "<callable>() got multiple values for keyword
// argument 'k'" for a name given twice, "argument after ** must be a mapping, not T".
py::object call_merged(py::handle callable, py::tuple args, py::dict kwargs,
                       py::handle more = py::handle());

// `{**kwargs, **more}` as a call to `callable` builds it: merges `more` (may be null or
// None) into kwargs with call_merged's errors, so several `**` groups can be chained.
void merge_keywords(py::handle callable, py::dict kwargs, py::handle more);

// `a, b, ... = obj`: exactly n items, with the interpreter's unpacking errors.
std::vector<py::object> unpack(py::handle obj, size_t n);

// `int(round(value))` for a float value: half to even, the interpreter's errors for
// NaN and infinity, and exact big integers beyond the range of a machine integer.
py::object round_to_int(double value);

// warnings.warn(message, category) through the given warnings module object.
void warn(py::handle warnings_module, const std::string& message, py::handle category);

// Runs fn() while `handled` is the exception being handled, so that anything raised
// inside carries it as __context__, as a raise inside an `except` block would.
template <class Fn>
auto while_handling(const py::error_already_set& handled, Fn&& fn) -> decltype(fn());

// Runs `body`; a Python exception it raises that matches `type` (or a subclass) is
// handed back instead of thrown, and any other propagates.  The caller handles the
// exception it gets back after the C++ handler has ended: Python code run inside a
// catch block could switch green threads, and the C++ runtime keeps the exceptions
// being handled on a thread as one stack, which handlers of several green threads
// ending out of order would corrupt.
template <class Body>
std::optional<py::error_already_set> attempt(PyObject* type, Body&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(type)) throw;
        return e;
    }
    return std::nullopt;
}

// ---- implementation of the template ----
struct HandledScope {
    PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_tb = nullptr;
    explicit HandledScope(const py::error_already_set& e) {
        PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
        py::object value = e.value();
        py::object type = e.type();
        py::object tb = e.trace();
        PyErr_SetExcInfo(type.release().ptr(), value.release().ptr(), tb.release().ptr());
    }
    ~HandledScope() { PyErr_SetExcInfo(saved_type, saved_value, saved_tb); }
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;
};

template <class Fn>
auto while_handling(const py::error_already_set& handled, Fn&& fn) -> decltype(fn()) {
    HandledScope scope(handled);
    return fn();
}

}  // namespace brel
