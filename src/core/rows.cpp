// Row and column selection (see rows.h).  The row copy is a gather of whole rows: one
// memcpy per row when the entries of a row lie next to each other, a copy per item
// otherwise; the column copy reads the chosen items of each row.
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

// Items [begin, end) of the chosen columns, row after row, into a C-contiguous output.
struct ColumnGather {
    const char* src = nullptr;
    Py_ssize_t row_stride = 0, col_stride = 0;
    const std::vector<Py_ssize_t>* columns = nullptr;
    char* dst = nullptr;

    template <Py_ssize_t Bytes>
    void fixed(Py_ssize_t begin, Py_ssize_t end) const {
        const Py_ssize_t k = static_cast<Py_ssize_t>(columns->size());
        for (Py_ssize_t q = 0; q < k; ++q) {
            const char* from = src + (*columns)[static_cast<size_t>(q)] * col_stride + begin * row_stride;
            char* to = dst + (begin * k + q) * Bytes;
            for (Py_ssize_t i = begin; i < end; ++i, from += row_stride, to += k * Bytes)
                std::memcpy(to, from, Bytes);
        }
    }
    void any(Py_ssize_t begin, Py_ssize_t end, Py_ssize_t itemsize) const {
        const Py_ssize_t k = static_cast<Py_ssize_t>(columns->size());
        char* to = dst + begin * k * itemsize;
        for (Py_ssize_t i = begin; i < end; ++i)
            for (Py_ssize_t column : *columns) {
                std::memcpy(to, src + i * row_stride + column * col_stride, static_cast<size_t>(itemsize));
                to += itemsize;
            }
    }
    void run(Py_ssize_t begin, Py_ssize_t end, Py_ssize_t itemsize) const {
        switch (itemsize) {
            case 1: return fixed<1>(begin, end);
            case 2: return fixed<2>(begin, end);
            case 4: return fixed<4>(begin, end);
            case 8: return fixed<8>(begin, end);
            case 16: return fixed<16>(begin, end);
            default: return any(begin, end, itemsize);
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
    WritableArray out(py::none(), item_type, {n, k});
    ColumnGather g{static_cast<const char*>(iv.buf), iv.strides[0], iv.strides[1], &columns,
                   static_cast<char*>(out.bytes())};
    const Py_ssize_t itemsize = iv.itemsize;

    if (!objects) {
        run_released(
            n, block_for((k + 1) * itemsize),
            [&](Py_ssize_t begin, Py_ssize_t end) {
                g.run(begin, end, itemsize);
                return true;
            },
            in, out);
        return out.array();
    }
    // Object items are referenced one by one, with the GIL held; Ctrl-C is seen once per
    // block of rows.  (A fresh object array holds no references yet, or None.)
    constexpr Py_ssize_t block = Py_ssize_t(1) << 16;
    auto** dst = static_cast<PyObject**>(out.bytes());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0 && i % block == 0) check_signals(in, out);
        const char* row = g.src + i * g.row_stride;
        for (Py_ssize_t q = 0; q < k; ++q) {
            PyObject* item;
            std::memcpy(&item, row + columns[static_cast<size_t>(q)] * g.col_stride, sizeof item);
            if (!item) item = Py_None;
            PyObject* old = dst[i * k + q];
            Py_INCREF(item);
            dst[i * k + q] = item;
            Py_XDECREF(old);
        }
    }
    return out.array();
}

}  // namespace brel
