// brel.augmentation._category_balance_augmentation: grouping rows by their values in
// chosen columns (group keys), category_balance_augment, which tops up or re-weights
// the smaller groups, and its two meta-estimators.
//
// Group keys follow the interpreter's rules: a key is the tuple of the objects that
// indexing the extracted columns yields, NaN folded into one sentinel, and two rows
// share a group when their keys are equal as dict keys.  For numeric columns the same
// partition is computed natively (value equality, every NaN alike, -0.0 equal to 0.0),
// and so it is for object columns of plain numbers, strings, None and bare objects
// (without making the keys), which is taken only while the module's own resolution
// functions are in place.
#include "augmentation/common.h"
#include "core/rows.h"
#include "core/arrays.h"
#include "core/grouping.h"
#include "core/key_groups.h"
#include "core/key_index.h"
#include "modules.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace brel::augmentation {

namespace {

py::object py_int(Py_ssize_t v) { return py::int_(v); }

// The built-in type or function of that name (not a module-level binding).
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// `a.ndim == n`
bool ndim_is(py::handle a, long n) {
    py::object ndim = a.attr("ndim");
    return ndim.equal(py::int_(n));
}

// ---------------------------------------------------------------------------
// Native reading of numeric 2-D arrays for grouping.

double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0)
        v = std::ldexp(static_cast<double>(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    else
        v = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

// A two-dimensional NumPy array of booleans, integers or floats (native byte order),
// read element by element: read() gives each element in a normal form such that two
// elements of the array compare equal as scalars exactly when their forms are equal.
class NumericTable {
public:
    explicit NumericTable(py::handle values) : buf_(values, PyBUF_SIMPLE) {
        if (!buf_.ok()) return;
        const Py_buffer& v = buf_.view();
        if (v.ndim != 2 || !v.strides) return;
        const char f = buf_.format();
        const Py_ssize_t size = v.itemsize;
        switch (f) {
            case '?': kind_ = Bool; break;
            case 'b': case 'h': case 'i': case 'l': case 'q': kind_ = Signed; break;
            case 'B': case 'H': case 'I': case 'L': case 'Q': kind_ = Unsigned; break;
            case 'e': kind_ = Half; break;
            case 'f': kind_ = Float; break;
            case 'd': kind_ = Double; break;
            default: return;
        }
        if ((kind_ == Signed || kind_ == Unsigned) && size != 1 && size != 2 && size != 4 && size != 8) return;
        if ((kind_ == Bool && size != 1) || (kind_ == Half && size != 2) || (kind_ == Float && size != 4) ||
            (kind_ == Double && size != 8))
            return;
        data_ = static_cast<const char*>(v.buf);
        rows_ = v.shape[0];
        cols_ = v.shape[1];
        row_stride_ = v.strides[0];
        col_stride_ = v.strides[1];
        itemsize_ = size;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    void recheck() const { buf_.recheck(); }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }

    // True for NaN (then `bits` is unset); otherwise the element's normal form.
    bool read(Py_ssize_t i, Py_ssize_t j, std::uint64_t& bits) const {
        const char* p = data_ + i * row_stride_ + j * col_stride_;
        switch (kind_) {
            case Bool: bits = (*reinterpret_cast<const std::uint8_t*>(p) != 0); return false;
            case Signed: bits = static_cast<std::uint64_t>(signed_at(p)); return false;
            case Unsigned: bits = unsigned_at(p); return false;
            case Half: {
                std::uint16_t h;
                std::memcpy(&h, p, 2);
                return normal_double(half_to_double(h), bits);
            }
            case Float: {
                float x;
                std::memcpy(&x, p, 4);
                return normal_double(static_cast<double>(x), bits);
            }
            case Double: {
                double x;
                std::memcpy(&x, p, 8);
                return normal_double(x, bits);
            }
        }
        return false;
    }

    // The normal forms of column j, one per row, into `bits`; `nan[i]` is 1 for NaN
    // (and bits[i] is then 0).
    void normalize_column(Py_ssize_t j, std::uint64_t* bits, std::uint8_t* nan) const {
        const char* p = data_ + j * col_stride_;
        const Py_ssize_t n = rows_, step = row_stride_;
        if (kind_ == Signed && itemsize_ == 8) {
            for (Py_ssize_t i = 0; i < n; ++i, p += step) {
                std::int64_t v;
                std::memcpy(&v, p, 8);
                bits[i] = static_cast<std::uint64_t>(v);
                nan[i] = 0;
            }
        } else if (kind_ == Double) {
            for (Py_ssize_t i = 0; i < n; ++i, p += step) {
                double x;
                std::memcpy(&x, p, 8);
                std::uint64_t b = 0;
                nan[i] = normal_double(x, b);
                bits[i] = b;
            }
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) {
                std::uint64_t b = 0;
                nan[i] = read(i, j, b);
                bits[i] = b;
            }
        }
    }

private:
    enum Kind { Bool, Signed, Unsigned, Half, Float, Double };
    static bool normal_double(double x, std::uint64_t& bits) {
        if (std::isnan(x)) return true;
        if (x == 0.0) x = 0.0;  // -0.0 == 0.0
        std::memcpy(&bits, &x, 8);
        return false;
    }
    std::int64_t signed_at(const char* p) const {
        switch (itemsize_) {
            case 1: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
            case 2: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
            default: { std::int64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }
    std::uint64_t unsigned_at(const char* p) const {
        switch (itemsize_) {
            case 1: { std::uint8_t v; std::memcpy(&v, p, 1); return v; }
            case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
            default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }

    BufferView buf_;
    Kind kind_ = Double;
    const char* data_ = nullptr;
    Py_ssize_t rows_ = 0, cols_ = 0, row_stride_ = 0, col_stride_ = 0, itemsize_ = 0;
    bool ok_ = false;
};

// Rows grouped by their values, groups numbered in order of first appearance:
// group_of[i] is the group of row i, sizes[g] the row count of group g.  Once
// order_rows() has run, group g holds rows[offsets[g]:offsets[g + 1]] in ascending
// order.
struct NativeGroups {
    std::vector<Py_ssize_t> group_of;
    std::vector<Py_ssize_t> sizes;
    std::vector<Py_ssize_t> offsets;
    std::vector<Py_ssize_t> rows;

    // With the GIL released, in blocks between which Ctrl-C is seen.
    void order_rows() {
        const size_t n_groups = sizes.size();
        offsets.assign(n_groups + 1, 0);
        for (size_t g = 0; g < n_groups; ++g) offsets[g + 1] = offsets[g] + sizes[g];
        std::vector<Py_ssize_t> next(offsets.begin(), offsets.end() - 1);
        rows.resize(group_of.size());
        run_released(static_cast<Py_ssize_t>(group_of.size()), block_for(32), [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t i = begin; i < end; ++i) rows[next[group_of[i]]++] = i;
            return true;
        });
    }
};

// Runs with the GIL released (in blocks, between which Ctrl-C is seen): the table's
// view was taken and checked before.
NativeGroups group_rows(const NumericTable& t) {
    const Py_ssize_t n = t.rows(), k = t.cols();
    // Normal forms, column after column.
    std::vector<std::uint64_t> bits(static_cast<size_t>(n * k));
    std::vector<std::uint8_t> nan(static_cast<size_t>(n * k));
    run_released(
        k, 1,
        [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t j = begin; j < end; ++j) t.normalize_column(j, bits.data() + j * n, nan.data() + j * n);
            return true;
        },
        t);

    auto row_hash = [&](Py_ssize_t i) {
        std::uint64_t h = 0x2545f4914f6cdd1dULL;
        for (Py_ssize_t j = 0; j < k; ++j) {
            const size_t q = static_cast<size_t>(j * n + i);
            h = mix64(h ^ (nan[q] ? 0x7ff8dead7ff8beefULL : bits[q]));
        }
        return h;
    };
    auto same_row = [&](Py_ssize_t a, Py_ssize_t b) {
        for (Py_ssize_t j = 0; j < k; ++j) {
            const size_t qa = static_cast<size_t>(j * n + a), qb = static_cast<size_t>(j * n + b);
            if (nan[qa] != nan[qb] || bits[qa] != bits[qb]) return false;
        }
        return true;
    };

    // Grouped in blocks with the interpreter lock released; Ctrl-C is seen between blocks.
    RowGroups groups;
    RowGrouper grouper(n, groups);
    bool out_of_memory = false;
    auto hash = [&](std::ptrdiff_t i, std::uint64_t& h) {
        h = row_hash(i);
        return true;
    };
    auto assign = [&](Py_ssize_t begin, Py_ssize_t end) {
        try {
            return grouper.add(begin, end, hash, same_row);
        } catch (std::bad_alloc&) {
            out_of_memory = true;
            return false;
        }
    };
    run_released(n, block_for(16 * (k + 1)), assign);
    if (out_of_memory) throw std::bad_alloc();
    NativeGroups out;
    out.group_of.assign(groups.group_of.begin(), groups.group_of.end());
    out.sizes.assign(groups.sizes.begin(), groups.sizes.end());
    return out;
}

// ---------------------------------------------------------------------------
// Grouping-column resolution.

extern const FunctionSpec as_numpy_2d_spec, is_nan_scalar_spec, resolve_spec, group_indices_spec;

// `x != x`, or False when evaluating it raises an Exception.
py::object nan_test(py::handle x) {
    try {
        return compared(x, x, Py_NE);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

struct Resolved {
    py::object names = py::none();  // list of str, or None
    py::object indexes;             // list of int
    py::object values;              // the extracted columns
    Py_ssize_t n_samples = 0;
};

// Steps 1 to 6 of the resolution: the column names, positions and extracted values.
Resolved resolve_values(const Call& c, py::handle X, py::handle columns) {
    Resolved r;
    r.n_samples = static_cast<Py_ssize_t>(py::len(X));
    const bool has_columns = has_attr(X, "columns");

    py::list entries;  // [columns] or list(columns)
    if (py::isinstance<py::str>(columns) || py::isinstance<py::int_>(columns))
        entries.append(columns);
    else
        entries = list_from(columns);

    bool by_label = false;
    if (has_columns)
        for (py::handle entry : entries)
            if (py::isinstance<py::str>(entry)) {
                by_label = true;
                break;
            }

    py::object np = c.g("np");
    py::list names, indexes;
    if (by_label) {
        py::object values;
        if (py::len(entries) == 1) {
            py::object name = entries[0];
            names.append(str_of(name));
            indexes.append(int_of(X.attr("columns").attr("get_loc")(name)));
            values = X[name];
            values = np.attr("asarray")(values);
        } else {
            for (py::handle name : entries) names.append(str_of(name));
            for (py::handle name : entries) indexes.append(int_of(X.attr("columns").attr("get_loc")(name)));
            values = np.attr("asarray")(X[entries]);
        }
        if (ndim_is(values, 1)) values = values.attr("reshape")(-1, 1);
        r.names = names;
        r.indexes = indexes;
        r.values = values;
        return r;
    }

    py::object X_arr = c.g("_as_numpy_2d")(X);
    for (py::handle entry : entries) indexes.append(int_of(entry));
    py::object width;  // X_arr.shape[1], read when first needed
    for (py::handle i : indexes) {
        if (i < py::int_(0)) throw py::index_error("columns index out of bounds");
        if (!width) width = shape_at(X_arr, 1);
        if (i >= width) throw py::index_error("columns index out of bounds");
    }
    if (has_columns) {
        for (py::handle i : indexes) names.append(str_of(X.attr("columns")[i]));
        r.names = names;
    }
    r.indexes = indexes;
    // The columns are copied by brel's own loop (which sees Ctrl-C and rechecks the
    // array after each handler), not by NumPy's indexing, which would run handlers while
    // it converts the positions and then read the array on.
    std::vector<Py_ssize_t> positions;
    for (py::handle i : indexes) positions.push_back(to_ssize(i));
    py::object values = take_columns(X_arr, positions);
    if (ndim_is(values, 1)) values = values.attr("reshape")(-1, 1);
    r.values = values;
    return r;
}

// True when `values` is a plain two-dimensional numeric ndarray with one row per
// sample, whose keys the native reading reproduces.
bool numeric_values(const Resolved& r, const NumericTable& t) {
    if (!t.ok() || t.rows() != r.n_samples) return false;
    return is_exactly(r.values, py::module_::import("numpy").attr("ndarray"));
}

// True when the module's NaN test is its own.
bool own_nan_test(const Call& c) { return spec_of(c.g("_is_nan_scalar")) == &is_nan_scalar_spec; }

// True when the module binds _NAN_GROUP to a plain object(): such a sentinel is equal
// only to itself and hashes by identity, so it groups the NaN rows as any other plain
// object() would.  (Checked without raising: a missing name fails only where a NaN
// is met.)
bool plain_sentinel(const Call& c) {
    py::object sentinel = c.bound("_NAN_GROUP");
    return sentinel && is_exactly(sentinel, builtin("object"));
}

// True when the keys of `r` can be read natively: the module's own NaN test and a
// plain sentinel are in place, and the values are a numeric ndarray.
bool native_keys(const Call& c, const Resolved& r) {
    if (!own_nan_test(c) || !plain_sentinel(c)) return false;
    NumericTable table(r.values);
    return numeric_values(r, table);
}

// The groups that the keys of `r` would form, when the module's own NaN test and a plain
// sentinel are in place and the values are an object ndarray of simple items, one row
// per sample: found from the values in place, without making a tuple per row (the
// keys could not fail to build).  False, with nothing grouped, otherwise.
bool group_object_values(const Call& c, const Resolved& r, KeyGroups& groups) {
    if (!own_nan_test(c) || !plain_sentinel(c)) return false;
    return group_simple_rows(r.values, c.g("_NAN_GROUP"), r.n_samples, groups);
}

// Step 7: one key tuple per row, as an object array.  Every loop over the rows sees
// Ctrl-C; the keys are the caller's only when complete.
py::object build_keys(const Call& c, const Resolved& r) {
    py::object np = c.g("np");
    const Py_ssize_t n = r.n_samples;
    // np.empty's array, unless it shares memory with an input or another array of the
    // call (then one of brel's own).
    py::sequence keys = WritableArray(np.attr("empty")(py_int(n), "dtype"_a = c.g("object")),
                                      py::dtype("O"), {n}).array();

    const bool native_nan = own_nan_test(c);
    NumericTable table(r.values);
    constexpr Py_ssize_t block = Py_ssize_t(1) << 16;  // rows between signal checks
    if (native_keys(c, r)) {
        const Py_ssize_t k = table.cols();
        py::object sentinel = c.g("_NAN_GROUP");
        // The tuples will hold NumPy scalars and the sentinel only: when none of them can
        // take part in a reference cycle, the tuples need no tracking by the cycle
        // collector (which would otherwise scan the growing set of new tuples again and
        // again, and untrack them itself in the end).
        const bool atoms = !gc_tracked(sentinel);
        // Ctrl-C is seen once per block of rows; no Python code runs in between (the
        // column's iterator and the tuples are NumPy's and the interpreter's own).
        std::vector<py::tuple> tuples(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i % block == 0) check_signals();
            tuples[static_cast<size_t>(i)] = py::tuple(k);
            if (atoms) gc_untrack(tuples[static_cast<size_t>(i)]);
        }
        for (Py_ssize_t j = 0; j < k; ++j) {
            Py_ssize_t i = 0;
            for (py::handle x : r.values[py::make_tuple(whole(), j)]) {
                if (i == n) break;
                // After a handler has run, the table (and so the column read here, a
                // view of the same memory) is read on only if it is still in place.
                if (i % block == 0) check_signals(table);
                std::uint64_t bits;
                tuples[static_cast<size_t>(i)][j] = table.read(i, j, bits) ? sentinel : x;
                ++i;
            }
            if (i < n) raise(PyExc_RuntimeError, "column shorter than the table");
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i % block == 0) check_signals();
            keys[i] = tuples[static_cast<size_t>(i)];
        }
        return std::move(keys);
    }

    // Any other array: indexing, the NaN test and the truth test as the interpreter
    // makes them, element by element, with Ctrl-C seen once per block of rows.  A NaN
    // test that may run Python code (one that is not the module's own, or `x != x` of
    // an item of a class defined in Python) is followed by a recheck of the arrays of
    // the open calls, before the table is indexed again.
    py::object is_nan = c.g("_is_nan_scalar");
    auto nan_truth = [&](py::handle x) {
        const bool nan = truth(native_nan ? nan_test(x) : is_nan(x));
        if (!native_nan || !compares_natively(x.ptr())) recheck_open_calls();
        return nan;
    };
    if (shape_at(r.values, 1).equal(py::int_(1))) {
        py::object v = r.values[py::make_tuple(whole(), 0)];
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i % block == 0) check_signals();
            py::object idx = py_int(i);
            py::object x = v[idx];
            if (nan_truth(x)) x = c.g("_NAN_GROUP");
            py::tuple key = py::make_tuple(x);
            gc_untrack_atomic_tuple(key);
            keys[idx] = key;
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i % block == 0) check_signals();
            py::object idx = py_int(i);
            py::list key;
            for (py::handle x : r.values[py::make_tuple(idx, whole())])
                key.append(nan_truth(x) ? c.g("_NAN_GROUP") : py::reinterpret_borrow<py::object>(x));
            py::tuple row_key(key);
            gc_untrack_atomic_tuple(row_key);
            keys[idx] = row_key;
        }
    }
    return std::move(keys);
}

py::object as_numpy_2d(Call& c) {
    py::object X_arr = c.g("np").attr("asarray")(c["X"]);
    if (ndim_is(X_arr, 1)) X_arr = X_arr.attr("reshape")(-1, 1);
    return X_arr;
}

py::object is_nan_scalar(Call& c) { return nan_test(c["x"]); }

py::object resolve_columns_and_groups(Call& c) {
    Resolved r = resolve_values(c, c["X"], c["columns"]);
    py::object keys = build_keys(c, r);
    return py::make_tuple(r.names, r.indexes, keys);
}

py::object compute_group_indices(Call& c) { return positions_by_key(c["keys"]); }

const FunctionSpec as_numpy_2d_spec{"_as_numpy_2d", "_as_numpy_2d", {{"X"}}, as_numpy_2d};
const FunctionSpec is_nan_scalar_spec{"_is_nan_scalar", "_is_nan_scalar", {{"x"}}, is_nan_scalar};
const FunctionSpec resolve_spec{"_resolve_columns_and_groups",
                                "_resolve_columns_and_groups",
                                {{"X"}, {"columns"}},
                                resolve_columns_and_groups};
const FunctionSpec group_indices_spec{
    "_compute_group_indices", "_compute_group_indices", {{"keys"}}, compute_group_indices};

// ---------------------------------------------------------------------------
// The groups of one call, however they were found.

struct Groups {
    // Native grouping: the rows of all groups in one int array, sliced per group.
    bool native = false;
    NativeGroups native_groups;
    py::object positions;  // np.intp array of native_groups.rows, made on first use
    // Otherwise: the items of the group index.
    std::vector<py::object> members;  // each group's row positions, as the index holds them
    std::vector<Py_ssize_t> sizes;

    size_t count() const { return sizes.size(); }
    // The group's row positions, as handed to the generator and to indexing.
    py::object rows(const Call& c, size_t g) {
        if (!native) return members[g];
        if (!positions) make_positions(c);
        return positions[py::slice(native_groups.offsets[g], native_groups.offsets[g + 1], 1)];
    }

private:
    void make_positions(const Call&) {
        NativeGroups& ng = native_groups;
        ng.order_rows();
        const Py_ssize_t n = static_cast<Py_ssize_t>(ng.rows.size());
        I64Output out(py::none(), {n});  // an array of brel's own
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(ng.rows[static_cast<size_t>(i)]);
        positions = out.array();
    }
};

// What the augmentation resolves before validating its inputs: either the extracted
// values (grouped natively later) or the group keys.
struct Resolution {
    bool own = false;  // the module's resolution and grouping functions are in place
    Resolved resolved;
    py::object keys;   // None when the values are grouped natively
    bool grouped = false;  // the object values were grouped as they were resolved
    KeyGroups groups;
};

Resolution resolve_for_balance(const Call& c, py::handle X, py::handle columns) {
    Resolution out;
    py::object resolve = c.g("_resolve_columns_and_groups");
    out.own = spec_of(resolve) == &resolve_spec &&
              spec_of(c.g("_compute_group_indices")) == &group_indices_spec;
    if (out.own) {
        out.resolved = resolve_values(c, X, columns);
        if (native_keys(c, out.resolved)) {
            out.keys = py::none();
        } else if (group_object_values(c, out.resolved, out.groups)) {
            out.grouped = true;
            out.keys = py::none();
        } else {
            out.keys = build_keys(c, out.resolved);
        }
        return out;
    }
    out.keys = unpack(resolve(X, columns), 3)[2];
    return out;
}

// Groups found by key: the native form of the groups.
Groups keyed_groups(KeyGroups&& keyed) {
    Groups groups;
    groups.native = true;
    groups.native_groups.group_of = std::move(keyed.group_of);
    groups.native_groups.sizes = std::move(keyed.sizes);
    groups.sizes = groups.native_groups.sizes;
    return groups;
}

Groups compute_groups(const Call& c, Resolution& res) {
    Groups groups;
    if (res.grouped) return keyed_groups(std::move(res.groups));
    if (res.own && res.keys.is_none()) {
        NumericTable table(res.resolved.values);
        if (!numeric_values(res.resolved, table)) {
            // The values changed since they were resolved: group them by their keys.
            Resolution keyed = res;
            keyed.keys = build_keys(c, res.resolved);
            return compute_groups(c, keyed);
        }
        groups.native = true;
        groups.native_groups = group_rows(table);
        groups.sizes = groups.native_groups.sizes;
        return groups;
    }
    // The module's own index numbers the keys as that dictionary would: the same
    // groups, found without a list of Python integers per group (millions of objects for
    // the cycle collector to scan, and to free on Ctrl-C).
    if (res.own) return keyed_groups(group_keys(res.keys));
    py::object index = c.g("_compute_group_indices")(res.keys);
    for (py::handle item : index.attr("items")()) {
        check_signals();
        py::object members = unpack(item, 2)[1];
        groups.sizes.push_back(static_cast<Py_ssize_t>(py::len(members)));
        groups.members.push_back(members);
    }
    return groups;
}

// ---------------------------------------------------------------------------
// category_balance_augment

// The index arrays of the groups, joined a block of pieces at a time, so that joining
// millions of them sees Ctrl-C in between (and the pieces are not all held at once).
// The result is the array that one np.concatenate of all pieces gives.
class IndexPieces {
public:
    explicit IndexPieces(py::handle np) : concatenate_(np.attr("concatenate")) {}
    void add(py::handle piece) {
        pending_.append(piece);
        if (py::len(pending_) >= kPieces) flush();
    }
    py::object joined() {
        flush();
        if (py::len(blocks_) == 1) return blocks_[0];
        return concatenate_(blocks_);
    }

private:
    static constexpr size_t kPieces = 4096;
    void flush() {
        if (py::len(pending_) == 0) return;
        check_signals();
        blocks_.append(concatenate_(pending_));
        pending_ = py::list();
    }
    py::object concatenate_;
    py::list pending_, blocks_;
};

// np.asarray(positions, dtype=int) for a list of positions, converted a block at a
// time so that a long list sees Ctrl-C in between: the same array as one call gives.
py::object int_array(const Call& c, py::handle np, py::list positions) {
    constexpr size_t kBlock = 65536;
    const size_t n = py::len(positions);
    py::object int_type = c.g("int");
    if (n <= kBlock) return np.attr("asarray")(positions, "dtype"_a = int_type);
    IndexPieces parts(np);
    for (size_t start = 0; start < n; start += kBlock) {
        check_signals();
        const size_t stop = n - start > kBlock ? start + kBlock : n;
        parts.add(np.attr("asarray")(positions[py::slice(start, stop, 1)], "dtype"_a = int_type));
    }
    return np.attr("asarray")(parts.joined(), "dtype"_a = int_type);
}

py::object category_balance_augment(Call& c) {
    py::handle X = c["X"], y = c["y"];
    Resolution res = resolve_for_balance(c, X, c["columns"]);

    auto Xy = unpack(c.g("check_X_y")(X, y, "multi_output"_a = true, "dtype"_a = py::none(),
                                     "ensure_all_finite"_a = "allow-nan"),
                     2);
    py::object X_arr = Xy[0], y_arr = Xy[1];
    py::object n_samples = shape_at(X_arr, 0);
    py::object rng = c.g("check_random_state")(c["random_state"]);
    const std::string mode = weight_mode(c["sample_weight_mode"], {"passthrough", "generate"});

    Groups groups = compute_groups(c, res);
    if (groups.count() == 0) c.g("max")(py::list());  // max() of no sizes raises
    Py_ssize_t n_max = 0;
    for (Py_ssize_t s : groups.sizes) n_max = s > n_max ? s : n_max;
    const double product = static_cast<double>(n_max) * float_of(c["balance_strength"]);
    const double whole_target = std::ceil(product);
    py::object target_base = round_to_int(whole_target);
    // The target as a machine integer when it is one; otherwise only Python integers
    // carry it (the generator then refuses the size).
    const bool fits = whole_target >= -0x1p63 && whole_target < 0x1p63;
    const long long target_small = fits ? static_cast<long long>(whole_target) : 0;

    py::object np = c.g("np");
    if (mode == "generate") {
        // np.ones's array, unless it shares memory with an input or another array of the
        // call (then one of brel's own, filled with ones).
        F64Output wbuf(np.attr("ones")(n_samples, "dtype"_a = c.g("float")), {to_ssize(n_samples)}, 1.0);
        py::object w = wbuf.array();
        const double target_d = std::ceil(product);
        const std::vector<Py_ssize_t>& group_of = groups.native_groups.group_of;
        // One weight per grouped row, or indexing reports the mismatch.
        double* wdata = groups.native && wbuf.size() == static_cast<Py_ssize_t>(group_of.size()) ? wbuf.data()
                                                                                                  : nullptr;
        std::vector<double> factors(groups.count(), 1.0);
        for (size_t g = 0; g < groups.count(); ++g) {
            const Py_ssize_t n_g = groups.sizes[g];
            if (n_g >= n_max) continue;
            const double t = target_d > static_cast<double>(n_g) ? target_d : static_cast<double>(n_g);
            const double factor = t / static_cast<double>(n_g);
            if (!(factor > 1.0)) continue;
            if (wdata) {
                factors[g] = factor;
            } else {
                check_signals();
                w[groups.rows(c, g)] = py::float_(factor);
            }
        }
        if (wdata)
            for (size_t i = 0; i < group_of.size(); ++i) {
                const double f = factors[group_of[i]];
                if (f > 1.0) wdata[i] = f;
            }
        py::handle sample_weight = c["sample_weight"];
        if (!sample_weight.is_none()) {
            py::object sw = np.attr("asarray")(sample_weight, "dtype"_a = c.g("float"));
            check_weight_entries(c, sw, n_samples);
            w = w * sw;
        }
        return py::make_tuple(X_arr, y_arr, w);
    }

    // Passthrough: each smaller group topped up with duplicates of its own rows.  A
    // NumPy generator draws the same duplicates from a group's positions as an array
    // or as a list; any other generator object is handed the list.  The loop sees
    // Ctrl-C at every group.
    const bool arrays =
        groups.native && is_exactly(rng, py::module_::import("numpy.random").attr("RandomState"));
    IndexPieces pieces(np);  // native grouping: the index arrays to concatenate
    py::list aug;            // otherwise: the positions as a list
    for (size_t g = 0; g < groups.count(); ++g) {
        check_signals();
        const Py_ssize_t n_g = groups.sizes[g];
        py::object rows = groups.rows(c, g);
        if (groups.native && !arrays) rows = rows.attr("tolist")();
        py::object add;
        if (n_g >= n_max) {
            add = py::int_(0);
        } else if (fits) {
            const long long t = target_small > n_g ? target_small : static_cast<long long>(n_g);
            add = py::int_(t - n_g);
        } else {
            py::object t = target_base > py_int(n_g) ? target_base : py_int(n_g);
            add = t - py_int(n_g);
        }
        if (add > py::int_(0)) {
            py::object dup = rng.attr("choice")(rows, "size"_a = add, "replace"_a = true);
            if (arrays) {
                pieces.add(rows);
                pieces.add(dup);
            } else {
                aug.attr("extend")(rows + dup.attr("tolist")());
            }
        } else if (arrays) {
            pieces.add(rows);
        } else {
            aug.attr("extend")(rows);
        }
    }
    py::object aug_indices = arrays ? np.attr("asarray")(pieces.joined(), "dtype"_a = c.g("int"))
                                    : int_array(c, np, aug);

    // Rows of a table are taken through its iloc; rows of the validated arrays are
    // gathered once, after the shuffle order is known (the same rows either way).
    const bool X_table = has_attr(X, "iloc");
    const bool y_table = has_attr(y, "iloc");
    const bool y_was_1d = ndim_is(y_arr, 1);
    auto take_y = [&](py::handle from, py::handle idx) -> py::object {
        if (y_was_1d) return from[idx];
        return from[py::make_tuple(idx, whole())];
    };
    py::object X_aug, y_aug;
    if (X_table) X_aug = X.attr("iloc")[aug_indices];
    if (y_table) y_aug = y.attr("iloc")[aug_indices];

    py::object positions = aug_indices;
    if (truth(c["shuffle"])) {
        py::object order = rng.attr("permutation")(py::len(aug_indices));
        if (X_table) {
            X_aug = has_attr(X_aug, "iloc") ? X_aug.attr("iloc")[order] : take_rows(X_aug, order);
        }
        if (y_table) {
            if (has_attr(y_aug, "iloc"))
                y_aug = y_aug.attr("iloc")[order];
            else
                y_aug = take_y(y_aug, order);
        }
        if (!X_table || !y_table) positions = take_rows(aug_indices, order);
    }
    if (!X_table) X_aug = take_rows(X_arr, positions);
    if (!y_table) y_aug = take_y(y_arr, positions);
    return py::make_tuple(X_aug, y_aug, py::none());
}

const FunctionSpec category_balance_augment_spec{
    "category_balance_augment",
    "category_balance_augment",
    {{"X"},
     {"y"},
     {"columns", Kind::KeywordOnly, required},
     {"balance_strength", Kind::KeywordOnly, real(1.0), deferred("float")},
     {"shuffle", Kind::KeywordOnly, yes, deferred("bool")},
     {"random_state", Kind::KeywordOnly, none},
     {"sample_weight", Kind::KeywordOnly, none},
     {"sample_weight_mode", Kind::KeywordOnly, text("passthrough"), deferred("str")}},
    category_balance_augment};

// ---------------------------------------------------------------------------
// Meta-estimators

// `self.sample_weight_mode == "generate"` as an `if` tests it.
bool generate_mode(py::handle self) {
    py::object mode = self.attr("sample_weight_mode");
    return mode.equal(py::str("generate"));
}

// Whether the augmentation ran in "generate" mode, which it recognises in any case: it
// then hands back the validated rows of the caller's X, unchanged and in their order.
bool generated_rows(py::handle self) {
    py::object mode = self.attr("sample_weight_mode");
    return py::isinstance<py::str>(mode) && mode.attr("lower")().equal(py::str("generate"));
}

py::object fit(Call& c, bool regressor) {
    py::handle self = c["self"], X = c["X"], y = c["y"];
    auto Xy = unpack(c.g("check_X_y")(X, y, "multi_output"_a = regressor, "dtype"_a = py::none(),
                                     "ensure_all_finite"_a = "allow-nan"),
                     2);
    record_feature_names(c, self, X);
    set_attr(self, "n_features_in_", shape_at(Xy[0], 1));

    // The resolution's keys are not needed here; they are built only where building
    // them could fail, so that such a failure surfaces at this step.
    py::object resolve = c.g("_resolve_columns_and_groups");
    py::object names, indexes;
    if (spec_of(resolve) == &resolve_spec) {
        Resolved r = resolve_values(c, X, self.attr("columns"));
        KeyGroups unused;
        if (!native_keys(c, r) && !group_object_values(c, r, unused)) build_keys(c, r);
        names = r.names;
        indexes = r.indexes;
    } else {
        auto parts = unpack(resolve(X, self.attr("columns")), 3);
        names = parts[0];
        indexes = parts[1];
    }
    set_attr(self, "column_names_", names);
    set_attr(self, "column_indexes_", indexes);

    auto aug = unpack(c.g("category_balance_augment")(
                          X, y, "columns"_a = self.attr("columns"),
                          "balance_strength"_a = self.attr("balance_strength"),
                          "shuffle"_a = self.attr("shuffle"), "random_state"_a = self.attr("random_state"),
                          "sample_weight"_a = c["sample_weight"],
                          "sample_weight_mode"_a = self.attr("sample_weight_mode")),
                      3);
    py::object X_aug = aug[0], y_aug = aug[1], sw_aug = aug[2];
    // The inner estimator is fitted on the same kind of X that predict hands it, the
    // caller's: every column, the grouping ones included, in every mode, and a table
    // as a table.  "generate" mode hands back the validated array of a table's rows,
    // unchanged: the inner estimator is fitted on the table itself, its column names
    // and types, instead (the same rows, so the same fit).
    py::object X_fit = X_aug;
    if (has_attr(X, "iloc") && !has_attr(X_aug, "iloc") && generated_rows(self))
        X_fit = py::reinterpret_borrow<py::object>(X);
    recheck_open_calls();  // the caller's arrays are as they were when fit began
    store_augmented(self, X_aug, y_aug);
    py::object est = c.g("clone")(self.attr("estimator"));

    py::handle fit_params = c["fit_params"];
    const bool weighted = generate_mode(self) && !sw_aug.is_none();
    auto refused = attempt(PyExc_TypeError, [&] {
        call_fit(est, X_fit, y_aug, weighted ? sw_aug : py::handle(), fit_params);
    });
    if (refused) while_handling(*refused, [&] { call_fit(est, X_fit, y_aug, py::handle(), fit_params); });
    set_attr(self, "estimator_", est);
    if (!regressor) record_classes(c, self, Xy[1]);
    return py::reinterpret_borrow<py::object>(self);
}

py::object fit_regressor(Call& c) { return fit(c, true); }
py::object fit_classifier(Call& c) { return fit(c, false); }

py::object predict(Call& c) {
    py::handle self = c["self"];
    c.g("check_is_fitted")(self, "attributes"_a = list_of("estimator_"));
    check_feature_names(c, self, c["X"]);
    return self.attr("estimator_").attr("predict")(c["X"]);
}

// The constructor parameters after `estimator`, keyword-only, the same for both classes.
std::vector<Param> init_params() {
    return {{"estimator"},
            {"columns", Kind::KeywordOnly, required},
            {"balance_strength", Kind::KeywordOnly, real(1.0), deferred("float")},
            {"sample_weight_mode", Kind::KeywordOnly, text("passthrough"), deferred("str")},
            {"shuffle", Kind::KeywordOnly, yes, deferred("bool")},
            {"random_state", Kind::KeywordOnly, none},
            {"store_augmented", Kind::KeywordOnly, no, deferred("bool")}};
}

const WrapperMethods& regressor_methods =
    wrapper_methods("CategoryBalanceAugmentedRegressor", init_params(), fit_regressor, predict, true);
const WrapperMethods& classifier_methods =
    wrapper_methods("CategoryBalanceAugmentedClassifier", init_params(), fit_classifier, predict, true);

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_common_names(mod, {"Interval", "Real", "StrOptions", "validate_params"},
                            {"_check_feature_names", "check_is_fitted", "check_random_state", "check_X_y"});

        bind(mod, "_NAN_GROUP", builtin("object")());
        def_function(mod, as_numpy_2d_spec);
        def_function(mod, is_nan_scalar_spec);
        def_function(mod, resolve_spec);
        def_function(mod, group_indices_spec);

        py::dict constraints;
        constraints["columns"] = list_of(builtin("str"), builtin("int"), "array-like");
        constraints["balance_strength"] = real_from(mod, py::float_(0.0), "neither");
        constraints["shuffle"] = list_of("boolean");
        constraints["random_state"] = list_of("random_state");
        constraints["sample_weight_mode"] = one_of(mod, {"passthrough", "generate"});
        def_validated_function(mod, category_balance_augment_spec, constraints);

        def_wrapper_classes(mod, regressor_methods, classifier_methods, nullptr);
    });
}

}  // namespace

ModuleDef category_balance_module("brel.augmentation._category_balance_augmentation", exec);

}  // namespace brel::augmentation
