// Row and column selection (see rows.h).  The row copy is a gather of whole rows: one
// memcpy per row when the entries of a row lie next to each other, a copy per item
// otherwise; the column copy writes the chosen columns one after another, reading the
// table a tile of rows at a time.
#include "core/rows.h"

#include "core/arrays.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brel {

namespace {

// How far ahead the gather loads the source rows (in rows).
constexpr Py_ssize_t kPrefetch = 12;

struct Gather {
    const char* src = nullptr;   // the input's first row
    Py_ssize_t n_rows = 0;       // rows in the input
    Py_ssize_t row_stride = 0;   // bytes between input rows (may be negative)
    Py_ssize_t row_bytes = 0;    // bytes of one output row
    const std::int64_t* idx = nullptr;
    Py_ssize_t idx_stride = 0;   // in entries
    char* dst = nullptr;         // the output's first row (C-contiguous)
    // Input rows whose items are not adjacent: the byte offset of each item in a row.
    std::vector<Py_ssize_t> item_offsets;
    Py_ssize_t itemsize = 0;
    Py_ssize_t bad = -1;         // the first position found outside, when the loop stopped

    // The row position of output row k, or -1 when it lies outside (then `bad` is set).
    Py_ssize_t row_of(Py_ssize_t k) {
        std::int64_t i = idx[k * idx_stride];  // read once, checked here
        if (i < 0) i += n_rows;
        if (i < 0 || i >= n_rows) {
            bad = k;
            return -1;
        }
        return static_cast<Py_ssize_t>(i);
    }

    void prefetch(Py_ssize_t k, Py_ssize_t end) const {
        if (k >= end) return;
        std::int64_t i = idx[k * idx_stride];
        if (i < 0) i += n_rows;
        if (i < 0 || i >= n_rows) return;
        // Every cache line of the row (up to four), not just its first.
        const char* row = src + i * row_stride;
        const Py_ssize_t span = row_bytes < 256 ? row_bytes : 256;
        for (Py_ssize_t off = 0; off < span; off += 64) __builtin_prefetch(row + off);
        __builtin_prefetch(row + span - 1);
    }

    template <Py_ssize_t Bytes>
    bool fixed(Py_ssize_t begin, Py_ssize_t end) {
        char* out = dst + begin * Bytes;
        for (Py_ssize_t k = begin; k < end; ++k, out += Bytes) {
            prefetch(k + kPrefetch, end);
            const Py_ssize_t r = row_of(k);
            if (r < 0) return false;
            std::memcpy(out, src + r * row_stride, Bytes);
        }
        return true;
    }

    bool rows(Py_ssize_t begin, Py_ssize_t end) {
        char* out = dst + begin * row_bytes;
        for (Py_ssize_t k = begin; k < end; ++k, out += row_bytes) {
            prefetch(k + kPrefetch, end);
            const Py_ssize_t r = row_of(k);
            if (r < 0) return false;
            std::memcpy(out, src + r * row_stride, static_cast<size_t>(row_bytes));
        }
        return true;
    }

    bool items(Py_ssize_t begin, Py_ssize_t end) {
        char* out = dst + begin * row_bytes;
        for (Py_ssize_t k = begin; k < end; ++k) {
            const Py_ssize_t r = row_of(k);
            if (r < 0) return false;
            const char* row = src + r * row_stride;
            for (Py_ssize_t off : item_offsets) {
                std::memcpy(out, row + off, static_cast<size_t>(itemsize));
                out += itemsize;
            }
        }
        return true;
    }

    bool run(Py_ssize_t begin, Py_ssize_t end) {
        if (!item_offsets.empty()) return items(begin, end);
        switch (row_bytes) {
            case 1: return fixed<1>(begin, end);
            case 2: return fixed<2>(begin, end);
            case 4: return fixed<4>(begin, end);
            case 8: return fixed<8>(begin, end);
            case 16: return fixed<16>(begin, end);
            case 24: return fixed<24>(begin, end);
            case 32: return fixed<32>(begin, end);
            case 64: return fixed<64>(begin, end);
            default: return rows(begin, end);
        }
    }
};

// Only plain ndarrays and int64 index arrays are taken natively.
bool exact_ndarray(py::handle obj, py::handle ndarray) { return py::type::of(obj).is(ndarray); }

// NumPy's indexing, given an array whose memory is still in place: a view whose owner
// was resized since it was made (by Python code the call ran) is refused, not read.
py::object numpy_take_rows(py::handle array, py::handle indices) {
    refuse_stale(array);
    return array[indices];
}

}  // namespace

py::object take_rows(py::handle array, py::handle indices) {
    py::module_ np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray");
    if (!exact_ndarray(array, ndarray) || !exact_ndarray(indices, ndarray))
        return numpy_take_rows(array, indices);
    py::object dtype = array.attr("dtype");
    if (truth(dtype.attr("hasobject")) || !truth(dtype.attr("isnative")) ||
        !truth(array.attr("flags").attr("aligned")))
        return numpy_take_rows(array, indices);

    const Py_ssize_t n_take = py::len(indices);
    py::tuple in_shape = array.attr("shape");
    std::vector<Py_ssize_t> shape{n_take};
    for (size_t d = 1; d < in_shape.size(); ++d) shape.push_back(to_ssize(in_shape[d]));

    // Views, checked in full: no Python code runs from here to the end of the copy.
    BufferView in(array, PyBUF_STRIDES);             // any dtype: the format is not read
    I64Vector idx(indices);
    if (!in.ok() || !idx.ok() || idx.size() != n_take) return numpy_take_rows(array, indices);
    const Py_buffer& iv = in.view();
    if (iv.ndim < 1 || iv.ndim != static_cast<int>(shape.size()) || iv.itemsize <= 0)
        return numpy_take_rows(array, indices);
    const Py_ssize_t itemsize = iv.itemsize;
    Py_ssize_t items_per_row = 1;
    for (int d = 1; d < iv.ndim; ++d) {
        if (shape[static_cast<size_t>(d)] != iv.shape[d]) return numpy_take_rows(array, indices);
        items_per_row *= iv.shape[d];
    }
    const py::dtype item_type = py::reinterpret_borrow<py::dtype>(dtype);
    if (item_type.itemsize() != itemsize) return numpy_take_rows(array, indices);
    // The result is an array of brel's own: no other array can share its memory.
    WritableArray out(py::none(), item_type, shape);
    Py_ssize_t expect;

    Gather g;
    g.src = static_cast<const char*>(iv.buf);
    g.n_rows = iv.shape[0];
    g.row_stride = iv.strides[0];
    g.row_bytes = items_per_row * itemsize;
    g.itemsize = itemsize;
    g.dst = static_cast<char*>(out.bytes());
    // The items of a row are adjacent when the row is C-contiguous.
    bool adjacent = true;
    expect = itemsize;
    for (int d = iv.ndim - 1; d >= 1; --d) {
        if (iv.shape[d] > 1 && iv.strides[d] != expect) adjacent = false;
        expect *= iv.shape[d];
    }
    if (!adjacent && items_per_row > 0) {
        g.item_offsets.resize(static_cast<size_t>(items_per_row));
        std::vector<Py_ssize_t> at(static_cast<size_t>(iv.ndim), 0);
        for (Py_ssize_t q = 0; q < items_per_row; ++q) {
            Py_ssize_t off = 0;
            for (int d = 1; d < iv.ndim; ++d) off += at[d] * iv.strides[d];
            g.item_offsets[q] = off;
            for (int d = iv.ndim - 1; d >= 1; --d) {
                if (++at[d] < iv.shape[d]) break;
                at[d] = 0;
            }
        }
    }
    g.idx = idx.data();
    g.idx_stride = idx.stride();
    const bool completed = run_released(
        n_take, block_for(g.row_bytes + 8), [&](Py_ssize_t begin, Py_ssize_t end) { return g.run(begin, end); },
        in, idx, out);
    if (!completed) {
        const std::int64_t position = idx[g.bad];
        raise(PyExc_IndexError, "index " + std::to_string(position) + " is out of bounds for axis 0 with size " +
                                    std::to_string(g.n_rows));
    }
    return out.array();
}

namespace {

// Rows per tile of the column copy: every chosen column is copied from a tile of rows
// before the next tile is read, so a wide table is read once, not once per column.
constexpr Py_ssize_t kTileRows = 128;

// The chosen columns of a table into an F-contiguous output: output column q holds
// input column columns[q], its `n` items one after another.
struct ColumnCopy {
    const char* src = nullptr;
    Py_ssize_t row_stride = 0, itemsize = 0, n = 0;
    std::vector<Py_ssize_t> offsets;  // byte offset of each chosen column in a row
    char* dst = nullptr;

    // Unrolled: the loads are independent, and with more of them under way the strided
    // reads keep pace with NumPy's own unrolled loops.
    template <Py_ssize_t Bytes>
    static void strided(char* to, const char* from, Py_ssize_t count, Py_ssize_t step) {
#pragma GCC unroll 8
        for (Py_ssize_t i = 0; i < count; ++i, from += step, to += Bytes) std::memcpy(to, from, Bytes);
    }
    // `count` items of one column, `row_stride` bytes apart, to `to`.
    void column(char* to, const char* from, Py_ssize_t count) const {
        if (row_stride == itemsize) {
            std::memcpy(to, from, static_cast<size_t>(count * itemsize));
            return;
        }
        switch (itemsize) {
            case 1: return strided<1>(to, from, count, row_stride);
            case 2: return strided<2>(to, from, count, row_stride);
            case 4: return strided<4>(to, from, count, row_stride);
            case 8: return strided<8>(to, from, count, row_stride);
            case 16: return strided<16>(to, from, count, row_stride);
            default:
                for (Py_ssize_t i = 0; i < count; ++i, from += row_stride, to += itemsize)
                    std::memcpy(to, from, static_cast<size_t>(itemsize));
        }
    }
    // Rows [begin, end), tile after tile; when a column's items are adjacent (a table in
    // Fortran order), each column of the range is one piece.
    void rows(Py_ssize_t begin, Py_ssize_t end) const {
        const Py_ssize_t tile = row_stride == itemsize ? end - begin : kTileRows;
        for (Py_ssize_t t = begin; t < end; t += tile) {
            const Py_ssize_t count = end - t < tile ? end - t : tile;
            for (size_t q = 0; q < offsets.size(); ++q)
                column(dst + (static_cast<Py_ssize_t>(q) * n + t) * itemsize, src + t * row_stride + offsets[q],
                       count);
        }
    }
    // The same for object items: a new reference to each (a NULL entry, which NumPy
    // reads as None, becomes None).  The output's entries are NULL when `Empty`, else
    // references of their own, released as they are overwritten.
    template <bool Empty>
    void references(Py_ssize_t begin, Py_ssize_t end) const {
        for (Py_ssize_t t = begin; t < end; t += kTileRows) {
            const Py_ssize_t count = end - t < kTileRows ? end - t : kTileRows;
            for (size_t q = 0; q < offsets.size(); ++q) {
                const char* from = src + t * row_stride + offsets[q];
                auto** to = reinterpret_cast<PyObject**>(dst) + static_cast<Py_ssize_t>(q) * n + t;
                for (Py_ssize_t i = 0; i < count; ++i, from += row_stride) {
                    PyObject* item;
                    std::memcpy(&item, from, sizeof item);
                    if (!item) item = Py_None;
                    Py_INCREF(item);
                    if constexpr (Empty) {
                        to[i] = item;
                    } else {
                        PyObject* old = to[i];
                        to[i] = item;
                        Py_XDECREF(old);
                    }
                }
            }
        }
    }
};

// The positions as an index array of brel's own.
py::object index_array(const std::vector<Py_ssize_t>& columns) {
    I64Output out(py::none(), {static_cast<Py_ssize_t>(columns.size())});
    for (size_t q = 0; q < columns.size(); ++q) out[static_cast<Py_ssize_t>(q)] = columns[q];
    return out.array();
}

}  // namespace

py::object take_columns(py::handle array, const std::vector<Py_ssize_t>& columns) {
    py::module_ np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray");
    if (!py::isinstance(array, ndarray)) {
        py::list positions;
        for (Py_ssize_t column : columns) positions.append(py::int_(column));
        return array[py::make_tuple(whole(), positions)];
    }
    auto numpy_take_columns = [&] {
        py::object index = index_array(columns);
        refuse_stale(array);
        return array[py::make_tuple(whole(), index)];
    };
    if (!exact_ndarray(array, ndarray)) return numpy_take_columns();
    py::object dtype = array.attr("dtype");
    const bool objects = py::object(dtype.attr("kind")).equal(py::str("O"));
    if (!objects && (truth(dtype.attr("hasobject")) || !truth(dtype.attr("isnative"))))
        return numpy_take_columns();
    if (!truth(array.attr("flags").attr("aligned"))) return numpy_take_columns();

    // Views, checked in full: no Python code runs from here on but the signal checks,
    // after which the input is rechecked.
    BufferView in(array, PyBUF_STRIDES);  // any dtype: the format is not read
    const py::dtype item_type = py::reinterpret_borrow<py::dtype>(dtype);
    if (!in.ok() || in.view().ndim != 2 || in.view().itemsize != item_type.itemsize() ||
        (objects && in.format() != 'O'))
        return numpy_take_columns();
    const Py_buffer& iv = in.view();
    const Py_ssize_t n = iv.shape[0], k = static_cast<Py_ssize_t>(columns.size());
    for (Py_ssize_t column : columns)
        if (column < 0 || column >= iv.shape[1]) raise(PyExc_IndexError, "columns index out of bounds");
    // The columns one after another, as NumPy's indexing lays them out: the result is
    // the transpose of a fresh (k, n) array.
    WritableArray out(py::none(), item_type, {k, n});
    ColumnCopy copy;
    copy.src = static_cast<const char*>(iv.buf);
    copy.row_stride = iv.strides[0];
    copy.itemsize = iv.itemsize;
    copy.n = n;
    for (Py_ssize_t column : columns) copy.offsets.push_back(column * iv.strides[1]);
    copy.dst = static_cast<char*>(out.bytes());

    if (!objects) {
        // Blocks of whole tiles, so that each block's columns start as aligned as the arrays.
        const Py_ssize_t tiles = block_for((k + 1) * iv.itemsize) / kTileRows;
        run_released(
            n, (tiles > 0 ? tiles : 1) * kTileRows,
            [&](Py_ssize_t begin, Py_ssize_t end) {
                copy.rows(begin, end);
                return true;
            },
            in, out);
        return out.array().attr("T");
    }
    // Object items are referenced one by one, with the GIL held; Ctrl-C is seen once per
    // block of rows.  NumPy allocates a new object array zero-filled (NULL entries, which
    // it reads as None), so nothing is released as the references are written; an array
    // that came filled with None would have those references released.
    const bool empty = n * k == 0 || *static_cast<PyObject**>(out.bytes()) == nullptr;
    constexpr Py_ssize_t block = Py_ssize_t(1) << 16;
    for (Py_ssize_t begin = 0; begin < n; begin += block) {
        if (begin > 0) check_signals(in, out);
        const Py_ssize_t end = n - begin > block ? begin + block : n;
        if (empty)
            copy.references<true>(begin, end);
        else
            copy.references<false>(begin, end);
    }
    return out.array().attr("T");
}

}  // namespace brel
