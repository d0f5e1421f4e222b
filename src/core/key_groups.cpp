// Core layer of brel: grouping keys by equality (see key_groups.h).
#include "core/key_groups.h"
#include "core/arrays.h"
#include "core/grouping.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace brel {

namespace {

// ---- native grouping of simple keys ----
//
// Keys are tuples; when every item is a number (bool, int within 2^53, float, NumPy's
// int64 and float64 scalars), a str, None or a plain object(), equality and hashing of
// the tuples are those of the items' values: numbers by numeric value (1, 1.0 and
// True are one group), strings by content, the rest by identity.  Such keys are
// grouped without the dictionary; any other item (or a NaN, which the interpreter
// groups by identity) leaves the keys to the dictionary.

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

bool simple_item(PyObject* x, const SimpleTypes& t, Item& item) {
    PyTypeObject* type = Py_TYPE(x);
    item.object = x;
    if (type == &PyFloat_Type || type == t.float64) {
        const double v = PyFloat_AS_DOUBLE(x);
        if (v != v) return false;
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

// The slots of a one-dimensional object array, read in place through a buffer view.
class ObjectSlots {
public:
    explicit ObjectSlots(py::handle array) { take(array); }

    // Takes the view anew (after Python code has run, which may have resized the array
    // or changed its layout); false when the array is no longer a one-dimensional object
    // array of `rows` rows.
    bool retake(py::handle array, Py_ssize_t rows) {
        data_ = nullptr;
        return take(array) && n_ == rows;
    }

    bool ok() const { return data_ != nullptr; }
    Py_ssize_t size() const { return n_; }
    PyObject* operator[](Py_ssize_t i) const { return data_[i * step_]; }

private:
    bool take(py::handle array) {
        view_.emplace(array, PyBUF_SIMPLE);
        if (!view_->ok()) return false;
        const Py_buffer& v = view_->view();
        if (v.ndim != 1 || view_->format() != 'O' || v.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject*)) ||
            v.strides[0] % v.itemsize != 0 || reinterpret_cast<std::uintptr_t>(v.buf) % sizeof(PyObject*) != 0)
            return false;
        data_ = static_cast<PyObject* const*>(v.buf);
        step_ = v.strides[0] / v.itemsize;
        n_ = v.shape[0];
        return true;
    }

    std::optional<BufferView> view_;
    PyObject* const* data_ = nullptr;
    Py_ssize_t step_ = 0, n_ = 0;
};

// Groups simple keys natively; false when some key is not simple, or when the keys
// array changed shape while signal handlers ran (the caller then starts over with the
// dictionary).
bool group_simple_keys(py::handle keys, KeyGroups& out) {
    py::module_ numpy = py::module_::import("numpy");
    PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr());
    if (!Py_IS_TYPE(keys.ptr(), ndarray)) return false;
    SimpleTypes types;
    types.float64 = reinterpret_cast<PyTypeObject*>(numpy.attr("float64").ptr());
    types.int64 = reinterpret_cast<PyTypeObject*>(numpy.attr("int64").ptr());
    types.str_ = reinterpret_cast<PyTypeObject*>(numpy.attr("str_").ptr());
    // The object array's references, read in place: between two signal checks nothing
    // runs Python code (hashing and comparing exact strings, reading numbers), so the
    // slots stay put; after a check the view is taken anew.
    ObjectSlots rows(keys);
    if (!rows.ok()) return false;
    const Py_ssize_t n = rows.size();

    // A key's hash; false for a key that is not simple.
    auto key_hash = [&](PyObject* key, std::uint64_t& h) {
        if (!key || !PyTuple_CheckExact(key)) return false;
        const Py_ssize_t k = PyTuple_GET_SIZE(key);
        h = mix64(static_cast<std::uint64_t>(k));
        for (Py_ssize_t j = 0; j < k; ++j) {
            Item it;
            if (!simple_item(PyTuple_GET_ITEM(key, j), types, it)) return false;
            h = mix64(h ^ item_hash(it));
        }
        return true;
    };
    // Two keys that key_hash accepted.
    auto same_key = [&](PyObject* a, PyObject* b) {
        if (a == b) return true;
        const Py_ssize_t k = PyTuple_GET_SIZE(a);
        if (PyTuple_GET_SIZE(b) != k) return false;
        for (Py_ssize_t j = 0; j < k; ++j) {
            Item x, y;
            simple_item(PyTuple_GET_ITEM(a, j), types, x);
            simple_item(PyTuple_GET_ITEM(b, j), types, y);
            if (!same_item(x, y)) return false;
        }
        return true;
    };

    RowGroups groups;
    if (!group_rows_by(
            n, [&] { return rows.retake(keys, n); }, [&](std::ptrdiff_t r) { return rows[r]; }, key_hash, same_key,
            groups))
        return false;
    out.group_of.assign(groups.group_of.begin(), groups.group_of.end());
    out.sizes.assign(groups.sizes.begin(), groups.sizes.end());
    return true;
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
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = steal(k);
        check_signals();
        if (!next) next = py::int_(out.sizes.size());
        PyObject* found = PyDict_SetDefault(index.ptr(), key.ptr(), next.ptr());  // borrowed
        if (!found) throw_pending();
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

}  // namespace brel
