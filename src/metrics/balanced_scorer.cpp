// brel.metrics._balanced_scorer: make_categorical_balanced_scorer, a factory of scorers
// that weight the rows of X so that the groups of chosen categorical columns count as if
// balanced, and the balancing weights themselves (_compute_balancing_weights).
#include "core/arrays.h"
#include "core/grouping.h"
#include "modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brel::metrics {

namespace {

// getattr(obj, name), or an empty handle where hasattr() would say False.
py::object attribute_or_empty(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    return py::object();
}

bool has_attribute(py::handle obj, py::handle name) { return bool(attribute_or_empty(obj, name)); }


// ---- balancing weights ----

// Rows grouped by key, groups numbered in order of first appearance.
struct KeyGroups {
    std::vector<Py_ssize_t> group_of;  // one entry per key
    std::vector<Py_ssize_t> sizes;     // one entry per group
};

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
    PyObject* object = nullptr;  // borrowed from the key, which the keys array holds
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

// Groups simple keys natively; false when some key is not simple (the caller then
// starts over with the dictionary).
bool group_simple_keys(py::handle keys, KeyGroups& out) {
    py::module_ numpy = py::module_::import("numpy");
    PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr());
    if (!Py_IS_TYPE(keys.ptr(), ndarray)) return false;
    SimpleTypes types;
    types.float64 = reinterpret_cast<PyTypeObject*>(numpy.attr("float64").ptr());
    types.int64 = reinterpret_cast<PyTypeObject*>(numpy.attr("int64").ptr());
    types.str_ = reinterpret_cast<PyTypeObject*>(numpy.attr("str_").ptr());
    // The object array's references, read in place: nothing below runs Python code
    // (hashing and comparing exact strings, reading numbers), so they stay put.
    BufferView view(keys, PyBUF_SIMPLE);
    if (!view.ok()) return false;
    const Py_buffer& v = view.view();
    if (v.ndim != 1 || view.format() != 'O' || v.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject*)) ||
        v.strides[0] % v.itemsize != 0 || reinterpret_cast<std::uintptr_t>(v.buf) % sizeof(PyObject*) != 0)
        return false;
    PyObject* const* row_keys = static_cast<PyObject* const*>(v.buf);
    const Py_ssize_t step = v.strides[0] / v.itemsize, n = v.shape[0];

    // A row's key hash; false for a key that is not simple.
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
            n, [&](std::ptrdiff_t r, std::uint64_t& h) { return key_hash(row_keys[r * step], h); },
            [&](std::ptrdiff_t a, std::ptrdiff_t b) { return same_key(row_keys[a * step], row_keys[b * step]); },
            groups))
        return false;
    out.group_of.assign(groups.group_of.begin(), groups.group_of.end());
    out.sizes.assign(groups.sizes.begin(), groups.sizes.end());
    return true;
}

KeyGroups group_keys(py::handle keys) {
    KeyGroups out;
    if (group_simple_keys(keys, out)) return out;
    out = KeyGroups();
    py::dict index;
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = steal(k);
        PyObject* found = PyDict_GetItemWithError(index.ptr(), key.ptr());  // borrowed
        Py_ssize_t g;
        if (found) {
            g = PyLong_AsSsize_t(found);
        } else {
            if (PyErr_Occurred()) throw_pending();
            g = static_cast<Py_ssize_t>(out.sizes.size());
            if (PyDict_SetItem(index.ptr(), key.ptr(), py::int_(g).ptr()) < 0) throw_pending();
            out.sizes.push_back(0);
        }
        ++out.sizes[static_cast<size_t>(g)];
        out.group_of.push_back(g);
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
}

py::object compute_balancing_weights(Call& c) {
    py::handle keys = c["keys"];
    const Py_ssize_t n = PyObject_Length(keys.ptr());
    if (n < 0) throw_pending();
    py::object np = c.g("np");
    KeyGroups groups = group_keys(keys);
    if (groups.sizes.empty()) return np.attr("ones")(n, "dtype"_a = c.g("float"));

    Py_ssize_t n_max = 0;
    for (Py_ssize_t size : groups.sizes) n_max = std::max(n_max, size);
    const double strength = float_of(c["balance_strength"]);
    py::object target_obj =
        steal(PyNumber_Long(np.attr("ceil")(py::float_(static_cast<double>(n_max) * strength)).ptr()));
    py::object w = np.attr("ones")(n, "dtype"_a = c.g("float"));

    // The factor of each group (1.0 for groups that keep their weight).
    std::vector<double> factor(groups.sizes.size(), 1.0);
    for (size_t g = 0; g < groups.sizes.size(); ++g) {
        const Py_ssize_t n_g = groups.sizes[g];
        if (n_g >= n_max) continue;
        py::object n_g_obj = py::int_(n_g);
        py::object t = compare(n_g_obj, target_obj, Py_GE) ? n_g_obj : target_obj;  // max(n_g, target)
        const double f = float_of(t) / static_cast<double>(n_g);
        if (f > 1.0) factor[g] = f;
    }

    F64Output out(std::move(w), {n}, 1.0);
    w = out.array();
    double* data = out.data();
    for (size_t i = 0; i < groups.group_of.size(); ++i) {
        const double f = factor[static_cast<size_t>(groups.group_of[i])];
        if (f == 1.0) continue;
        if (static_cast<Py_ssize_t>(i) >= n)
            raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                        std::to_string(n));
        data[i] = f;
    }

    if (compare(c["normalize"], py::str("sum_to_n"), Py_EQ)) {
        const double s = float_of(w.attr("sum")());
        out.recheck();
        if (s > 0 && std::isfinite(s)) {
            const double scale = static_cast<double>(n) / s;
            for (Py_ssize_t i = 0; i < n; ++i) data[i] *= scale;
        }
    }
    return w;
}

// ---- the factory and its two nested functions ----

py::object get_response(Call& c) {
    py::handle estimator = c["estimator"], X = c["X"];
    py::object methods = c.cell("response_method");
    if (methods.is_none()) methods = py::str("predict");
    if (PyList_Check(methods.ptr()) || PyTuple_Check(methods.ptr())) {
        py::object it = steal(PyObject_GetIter(methods.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object name = steal(item);
            if (has_attribute(estimator, name)) return steal(PyObject_GetAttr(estimator.ptr(), name.ptr()))(X);
        }
        if (PyErr_Occurred()) throw_pending();
        return estimator.attr("predict")(X);
    }
    if (has_attribute(estimator, methods)) return steal(PyObject_GetAttr(estimator.ptr(), methods.ptr()))(X);
    return estimator.attr("predict")(X);
}

py::object scorer(Call& c) {
    py::handle estimator = c["estimator"], X = c["X"], y_true = c["y_true"];
    try {
        c.g("check_is_fitted")(estimator);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object y_pred = c.cell("_get_response")(estimator, X);
    py::object keys = unpack(c.g("_resolve_columns_and_groups")(X, c.cell("columns")), 3)[2];
    py::object w_bal = c.g("_compute_balancing_weights")(keys, c.cell("balance_strength"), c.cell("normalize_weights"));

    py::dict score_kwargs = c.varkw;
    py::object user_sw = score_kwargs.attr("pop")("sample_weight", py::none());
    py::object w_final = w_bal;
    if (!user_sw.is_none()) {
        user_sw = c.g("np").attr("asarray")(user_sw, "dtype"_a = c.g("float"));
        py::object user_shape = user_sw.attr("shape"), bal_shape = w_bal.attr("shape");
        if (compare(user_shape, bal_shape, Py_NE))
            raise(PyExc_ValueError, percent("user sample_weight shape %s does not match (n_samples,) %s",
                                            {user_shape, bal_shape}));
        w_final = steal(PyNumber_Multiply(w_bal.ptr(), user_sw.ptr()));
    }

    py::object score_func = c.cell("score_func");
    py::dict keywords;
    keywords["sample_weight"] = w_final;
    merge_keywords(score_func, keywords, c.cell("kwargs"));
    py::object result = call_merged(score_func, py::make_tuple(y_true, y_pred), keywords, score_kwargs);
    return steal(PyNumber_Multiply(c.cell("sign").ptr(), result.ptr()));
}

const FunctionSpec get_response_spec{
    "_get_response", nullptr, {{"estimator"}, {"X"}}, get_response, {}, nullptr, {"response_method"}};

const FunctionSpec scorer_spec{"scorer",
                               nullptr,
                               {{"estimator"}, {"X"}, {"y_true"}, {"score_kwargs", Kind::VarKeyword}},
                               scorer,
                               {},
                               nullptr,
                               {"_get_response", "balance_strength", "columns", "kwargs", "normalize_weights",
                                "score_func", "sign"}};

py::object make_categorical_balanced_scorer(Call& c) {
    py::handle columns = c["columns"];
    if (columns.is_none()) raise(PyExc_ValueError, "columns must be specified to make_categorical_balanced_scorer");
    py::int_ sign(truth(c["greater_is_better"]) ? 1 : -1);
    py::object response = make_closure(get_response_spec, c, {c["response_method"]});
    return make_closure(scorer_spec, c,
                        {response, c["balance_strength"], columns, c.varkw, c["normalize_weights"],
                         c["score_func"], sign});
}

const FunctionSpec compute_weights_spec{
    "_compute_balancing_weights",
    "_compute_balancing_weights",
    {{"keys"},
     {"balance_strength", Kind::Positional, required, deferred("float")},
     {"normalize", Kind::Positional, text("sum_to_n"), deferred("str")}},
    compute_balancing_weights};

const FunctionSpec factory_spec{
    "make_categorical_balanced_scorer",
    "make_categorical_balanced_scorer",
    {{"score_func"},
     {"response_method", Kind::KeywordOnly, text("predict")},
     {"greater_is_better", Kind::KeywordOnly, yes},
     {"columns", Kind::KeywordOnly, none},
     {"balance_strength", Kind::KeywordOnly, real(1.0), deferred("float")},
     {"normalize_weights", Kind::KeywordOnly, text("sum_to_n"), deferred("str")},
     {"kwargs", Kind::VarKeyword}},
    make_categorical_balanced_scorer,
    {},
    nullptr,
    {},
    {&get_response_spec, &scorer_spec}};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.utils.validation", {"check_is_fitted"});
        import_from(mod, "brel.augmentation._category_balance_augmentation", {"_resolve_columns_and_groups"});
        def_function(mod, compute_weights_spec);
        def_function(mod, factory_spec);
    });
}

}  // namespace

ModuleDef balanced_scorer_module("brel.metrics._balanced_scorer", exec);

}  // namespace brel::metrics
