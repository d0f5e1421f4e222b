// Core layer of brel: grouping keys by equality (see key_groups.h), and telling the keys
// whose hashing and comparing run no Python code.
#include "core/key_groups.h"
#include "core/arrays.h"
#include "core/grouping.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace brel {

namespace {

// NumPy's scalar base class and its structured scalar, as the numpy module holds them
// (imported by now whenever a NumPy scalar exists); null while NumPy is not loaded.
struct ScalarTypes {
    PyTypeObject* generic = nullptr;
    PyTypeObject* void_ = nullptr;
};

const ScalarTypes& numpy_scalar_types() {
    static ScalarTypes types;
    if (types.generic) return types;
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    if (!numpy || !PyModule_Check(numpy)) return types;
    PyObject* names = PyModule_GetDict(numpy);
    PyObject* generic = PyDict_GetItemString(names, "generic");
    PyObject* void_ = PyDict_GetItemString(names, "void");
    if (generic && PyType_Check(generic) && void_ && PyType_Check(void_)) {
        Py_INCREF(generic);  // both held for the life of the process
        Py_INCREF(void_);
        types.void_ = reinterpret_cast<PyTypeObject*>(void_);
        types.generic = reinterpret_cast<PyTypeObject*>(generic);
    }
    return types;
}

bool compares_natively(PyObject* x, int depth) {
    PyTypeObject* type = Py_TYPE(x);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
        type == &PyComplex_Type || type == &PyBytes_Type || x == Py_None || type == &PyBaseObject_Type)
        return true;
    if (type == &PyTuple_Type) {
        if (depth > 8) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(x); ++i)
            if (!compares_natively(PyTuple_GET_ITEM(x, i), depth + 1)) return false;
        return true;
    }
    // NumPy's own scalar types are static; a class defined in Python is not.
    if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    const ScalarTypes& numpy = numpy_scalar_types();
    return numpy.generic && PyType_IsSubtype(type, numpy.generic) && !PyType_IsSubtype(type, numpy.void_);
}

}  // namespace

bool compares_natively(PyObject* x) { return x && compares_natively(x, 0); }

bool iterates_natively(PyObject* iterable) {
    return iterable && (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable) ||
                        Py_TYPE(iterable) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_));
}

namespace {

// ---- native grouping of simple keys ----
//
// Keys are tuples; when every item is a number (bool, int within 2^53, float, NumPy's
// int64 and float64 scalars), a str, None or a plain object(), equality and hashing of
// the tuples are those of the items' values: numbers by numeric value (1, 1.0 and
// True are one group), strings by content, the rest by identity.  Such keys are
// grouped without the dictionary; any other item (or a NaN, which the interpreter
// groups by identity) leaves the keys to the dictionary.  The rows of an object array
// are grouped the same way, as the tuples of their items would be, with each NaN
// replaced by a given object (so that all NaN are alike).

enum Tag : std::uint8_t { Number, Text, Identity };

struct Item {
    Tag tag = Identity;
    double number = 0.0;
    PyObject* object = nullptr;  // borrowed from the key, which the caller holds
    Py_hash_t hash = 0;
};

struct SimpleTypes {
    PyTypeObject* float64 = nullptr;
    PyTypeObject* int64 = nullptr;
    PyTypeObject* str_ = nullptr;
};

// The value of a NumPy int64 scalar (its public layout: the object header, then the value).
std::int64_t int64_value(PyObject* x) {
    std::int64_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(x) + sizeof(PyObject), sizeof v);
    return v;
}

// Reads item x; false when it is not simple.  A NaN is replaced by `nan_group` when
// one is given (and is not simple otherwise).
bool simple_item(PyObject* x, const SimpleTypes& t, PyObject* nan_group, Item& item) {
    PyTypeObject* type = Py_TYPE(x);
    item.object = x;
    if (type == &PyFloat_Type || type == t.float64) {
        const double v = PyFloat_AS_DOUBLE(x);
        if (v != v) {
            if (!nan_group || !Py_IS_TYPE(nan_group, &PyBaseObject_Type)) return false;
            item.tag = Identity;
            item.object = nan_group;
            return true;
        }
        item.tag = Number;
        item.number = v == 0.0 ? 0.0 : v;
        return true;
    }
    if (type == &PyLong_Type || type == &PyBool_Type || type == t.int64) {
        long long v;
        if (type == t.int64) {
            v = int64_value(x);
        } else {
            int overflow = 0;
            v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow) return false;
        }
        if (v > (1LL << 53) || v < -(1LL << 53)) return false;
        item.tag = Number;
        item.number = static_cast<double>(v);
        return true;
    }
    if (type == &PyUnicode_Type || type == t.str_) {
        item.tag = Text;
        item.hash = PyObject_Hash(x);
        if (item.hash == -1) throw_pending();
        return true;
    }
    if (x == Py_None || type == &PyBaseObject_Type) {
        item.tag = Identity;
        return true;
    }
    return false;
}

std::uint64_t item_hash(const Item& it) {
    switch (it.tag) {
        case Number: {
            std::uint64_t bits;
            std::memcpy(&bits, &it.number, sizeof bits);
            return mix64(bits);
        }
        case Text: return mix64(static_cast<std::uint64_t>(it.hash) ^ 0x5bd1e995ULL);
        default: return mix64(reinterpret_cast<std::uintptr_t>(it.object) ^ 0x27d4eb2fULL);
    }
}

bool same_item(const Item& a, const Item& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
        case Number: return a.number == b.number;
        case Text:
            return a.object == b.object ||
                   (a.hash == b.hash && PyUnicode_Compare(a.object, b.object) == 0);
        default: return a.object == b.object;
    }
}

// The slots of a one- or two-dimensional object array, read in place through a buffer
// view.
class ObjectSlots {
public:
    ObjectSlots(py::handle array, int ndim) : ndim_(ndim) { take(array); }

    // Takes the view anew (after Python code has run, which may have resized the array
    // or changed its layout); false when the array no longer has the shape it had.
    bool retake(py::handle array) {
        const Py_ssize_t rows = rows_, cols = cols_;
        data_ = nullptr;
        return take(array) && rows_ == rows && cols_ == cols;
    }

    bool ok() const { return data_ != nullptr; }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    PyObject* operator[](Py_ssize_t i) const { return data_[i * row_step_]; }
    // Row i of a two-dimensional array.
    KeyItems row(Py_ssize_t i) const { return {data_ + i * row_step_, col_step_, cols_}; }

private:
    bool take(py::handle array) {
        view_.emplace(array, PyBUF_SIMPLE);
        if (!view_->ok()) return false;
        const Py_buffer& v = view_->view();
        const Py_ssize_t size = static_cast<Py_ssize_t>(sizeof(PyObject*));
        if (v.ndim != ndim_ || view_->format() != 'O' || v.itemsize != size ||
            reinterpret_cast<std::uintptr_t>(v.buf) % sizeof(PyObject*) != 0)
            return false;
        for (int d = 0; d < ndim_; ++d)
            if (v.strides[d] % size != 0) return false;
        data_ = static_cast<PyObject* const*>(v.buf);
        rows_ = v.shape[0];
        row_step_ = v.strides[0] / size;
        cols_ = ndim_ == 2 ? v.shape[1] : 1;
        col_step_ = ndim_ == 2 ? v.strides[1] / size : 1;
        return true;
    }

    int ndim_;
    std::optional<BufferView> view_;
    PyObject* const* data_ = nullptr;
    Py_ssize_t rows_ = 0, cols_ = 0, row_step_ = 0, col_step_ = 0;
};

// Reading keys made of simple items: their hash and equality.
class SimpleKeys {
public:
    // nan_group: what a NaN item stands for, or null when a NaN is not simple.
    explicit SimpleKeys(PyObject* nan_group) : nan_group_(nan_group) {
        py::module_ numpy = py::module_::import("numpy");
        types_.float64 = reinterpret_cast<PyTypeObject*>(numpy.attr("float64").ptr());
        types_.int64 = reinterpret_cast<PyTypeObject*>(numpy.attr("int64").ptr());
        types_.str_ = reinterpret_cast<PyTypeObject*>(numpy.attr("str_").ptr());
    }

    // A key's hash; false for a key that is not simple.
    bool hash(const KeyItems& key, std::uint64_t& h) const {
        h = mix64(static_cast<std::uint64_t>(key.count));
        for (std::ptrdiff_t j = 0; j < key.count; ++j) {
            Item it;
            PyObject* x = key[j];
            if (!x || !simple_item(x, types_, nan_group_, it)) return false;
            h = mix64(h ^ item_hash(it));
        }
        return true;
    }

    // Two keys that hash() accepted.
    bool same(const KeyItems& a, const KeyItems& b) const {
        if (a.count != b.count) return false;
        for (std::ptrdiff_t j = 0; j < a.count; ++j) {
            Item x, y;
            simple_item(a[j], types_, nan_group_, x);
            simple_item(b[j], types_, nan_group_, y);
            if (!same_item(x, y)) return false;
        }
        return true;
    }

private:
    SimpleTypes types_;
    PyObject* nan_group_;
};

// dst = src, moved when the two kinds of index are one type (they are wherever
// Py_ssize_t is ptrdiff_t), copied otherwise.
template <class T, class U>
void move_into(std::vector<T>& dst, std::vector<U>& src) {
    if constexpr (std::is_same_v<T, U>)
        dst = std::move(src);
    else
        dst.assign(src.begin(), src.end());
}

// Groups the rows of `slots` (taken from `array`), whose keys key(slots, i, items)
// reads; false when some key is not simple, or when the array changed shape while
// signal handlers ran (the caller then groups otherwise).
template <class Key>
bool group_slots(py::handle array, ObjectSlots& slots, const SimpleKeys& simple, Key&& key, KeyGroups& out) {
    RowGroups groups;
    if (!group_rows_by(
            slots.rows(), [&] { return slots.retake(array); },
            [&](std::ptrdiff_t i, KeyItems& items) { return key(slots, i, items); },
            [&](const KeyItems& k, std::uint64_t& h) { return simple.hash(k, h); },
            [&](const KeyItems& a, const KeyItems& b) { return simple.same(a, b); }, groups))
        return false;
    move_into(out.group_of, groups.group_of);
    move_into(out.sizes, groups.sizes);
    return true;
}

bool exact_ndarray(py::handle obj) {
    return Py_IS_TYPE(obj.ptr(), reinterpret_cast<PyTypeObject*>(
                                         py::module_::import("numpy").attr("ndarray").ptr()));
}

// Groups simple keys natively; false when some key is not simple, or when the keys
// array changed shape while signal handlers ran (the caller then starts over with the
// dictionary).  The object array's references are read in place: between two signal
// checks nothing runs Python code (hashing and comparing exact strings, reading
// numbers), so the slots stay put; after a check the view is taken anew.
bool group_simple_keys(py::handle keys, KeyGroups& out) {
    if (!exact_ndarray(keys)) return false;
    SimpleKeys simple(nullptr);
    ObjectSlots slots(keys, 1);
    if (!slots.ok()) return false;
    return group_slots(keys, slots, simple, [](const ObjectSlots& s, std::ptrdiff_t i, KeyItems& items) {
        PyObject* key = s[i];
        if (!key || !PyTuple_CheckExact(key)) return false;
        items = {reinterpret_cast<PyTupleObject*>(key)->ob_item, 1, PyTuple_GET_SIZE(key)};
        return true;
    }, out);
}

}  // namespace

KeyGroups group_keys(py::handle keys) {
    KeyGroups out;
    if (group_simple_keys(keys, out)) return out;
    out = KeyGroups();
    // {key: group number}, filled as index.setdefault(key, number) fills it: one
    // lookup, so one hash, per key.
    py::dict index;
    py::object next;  // the number a new group would get, made when needed
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    // Ctrl-C is seen once per block of keys.  An iterable other than a list, tuple or
    // array runs Python code for each key it yields, and hashing and comparing keys runs
    // Python code once a key of a class defined in Python has come (it is compared with
    // later keys too): from then on every key is followed by a recheck of the keys array
    // this loop reads (the end of the call rechecks the others).
    constexpr size_t block = size_t(1) << 16;
    bool foreign = !iterates_natively(keys.ptr());
    std::optional<ArrayState> read;
    if (is_array(keys.ptr())) read.emplace(keys.ptr());
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = steal(k);
        if (out.group_of.size() % block == 0) check_signals();
        foreign = foreign || !compares_natively(key.ptr());
        if (!next) next = py::int_(out.sizes.size());
        PyObject* found = PyDict_SetDefault(index.ptr(), key.ptr(), next.ptr());  // borrowed
        if (!found) throw_pending();
        if (foreign && read) read->recheck();
        Py_ssize_t g;
        if (found == next.ptr()) {
            g = static_cast<Py_ssize_t>(out.sizes.size());
            out.sizes.push_back(0);
            next = py::object();
        } else {
            // The index is this loop's own, but code that hashing or comparing a key
            // runs, or a signal handler, can reach it: a number read from it is used
            // only once it is known to be one of the groups.
            g = PyLong_Check(found) ? PyLong_AsSsize_t(found) : -1;
            if (g < 0 || g >= static_cast<Py_ssize_t>(out.sizes.size())) {
                if (PyErr_Occurred()) throw_pending();
                raise(PyExc_RuntimeError, "the key index changed during grouping");
            }
        }
        ++out.sizes[static_cast<size_t>(g)];
        out.group_of.push_back(g);
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

bool group_simple_rows(py::handle values, py::handle nan_group, Py_ssize_t rows, KeyGroups& out) {
    if (!exact_ndarray(values)) return false;
    SimpleKeys simple(nan_group.ptr());
    ObjectSlots slots(values, 2);
    if (!slots.ok() || slots.rows() != rows) return false;
    return group_slots(values, slots, simple, [](const ObjectSlots& s, std::ptrdiff_t i, KeyItems& items) {
        items = s.row(i);
        return true;
    }, out);
}

}  // namespace brel
