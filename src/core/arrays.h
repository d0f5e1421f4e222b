// Core layer of brel: views of NumPy arrays for native loops, through the buffer
// protocol.  A view is taken only when the array has exactly the expected layout;
// otherwise `ok()` is false and the caller keeps to NumPy operations.
#pragma once

#include "core/py.h"

#include <cstdint>
#include <cstring>

namespace brel {

// A readable (optionally writable) buffer view, released on destruction.
class BufferView {
public:
    BufferView(py::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags | PyBUF_FORMAT | PyBUF_STRIDES) == 0)
            ok_ = true;
        else
            PyErr_Clear();
    }
    ~BufferView() {
        if (ok_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool ok() const { return ok_; }
    const Py_buffer& view() const { return view_; }

    // The buffer's item format without its byte-order prefix (native order only).
    char format() const {
        const char* f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || (*f == '<' && little_endian())) ++f;
        return (f[0] != '\0' && f[1] == '\0') ? f[0] : '\0';
    }

private:
    static bool little_endian() {
        const std::uint16_t one = 1;
        unsigned char first;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }
    Py_buffer view_{};
    bool ok_ = false;
};

// True when an 8-byte item may be read at `p` directly (NumPy allows unaligned arrays,
// for instance views into a bytes buffer at an odd offset).
inline bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 8 == 0; }

// A two-dimensional float64 array, any strides (multiples of the item size).
class F64Matrix {
public:
    explicit F64Matrix(py::handle obj, bool writable = false)
        : buf_(obj, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) {
        if (!buf_.ok()) return;
        const Py_buffer& v = buf_.view();
        if (v.ndim != 2 || v.itemsize != 8 || buf_.format() != 'd') return;
        if (v.strides[0] % 8 != 0 || v.strides[1] % 8 != 0 || !aligned(v.buf)) return;
        data_ = static_cast<double*>(v.buf);
        rows_ = v.shape[0];
        cols_ = v.shape[1];
        row_stride_ = v.strides[0] / 8;
        col_stride_ = v.strides[1] / 8;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    bool row_contiguous() const { return col_stride_ == 1; }
    double* row(Py_ssize_t i) const { return data_ + i * row_stride_; }
    double at(Py_ssize_t i, Py_ssize_t j) const { return data_[i * row_stride_ + j * col_stride_]; }
    // Copies row i to dst (cols() values).
    void copy_row(Py_ssize_t i, double* dst) const {
        if (col_stride_ == 1)
            std::memcpy(dst, row(i), sizeof(double) * static_cast<size_t>(cols_));
        else
            for (Py_ssize_t j = 0; j < cols_; ++j) dst[j] = at(i, j);
    }

private:
    BufferView buf_;
    double* data_ = nullptr;
    Py_ssize_t rows_ = 0, cols_ = 0, row_stride_ = 0, col_stride_ = 0;
    bool ok_ = false;
};

// A one-dimensional float64 array, any stride (a multiple of the item size).
class F64Vector {
public:
    explicit F64Vector(py::handle obj, bool writable = false)
        : buf_(obj, writable ? PyBUF_WRITABLE : PyBUF_SIMPLE) {
        if (!buf_.ok()) return;
        const Py_buffer& v = buf_.view();
        if (v.ndim != 1 || v.itemsize != 8 || buf_.format() != 'd') return;
        if (v.strides[0] % 8 != 0 || !aligned(v.buf)) return;
        data_ = static_cast<double*>(v.buf);
        size_ = v.shape[0];
        stride_ = v.strides[0] / 8;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    Py_ssize_t size() const { return size_; }
    bool contiguous() const { return stride_ == 1; }
    double& operator[](Py_ssize_t i) const { return data_[i * stride_]; }

private:
    BufferView buf_;
    double* data_ = nullptr;
    Py_ssize_t size_ = 0, stride_ = 0;
    bool ok_ = false;
};

// A one-dimensional array of 64-bit signed integers (NumPy's default index type).
class I64Vector {
public:
    explicit I64Vector(py::handle obj) : buf_(obj, PyBUF_SIMPLE) {
        if (!buf_.ok()) return;
        const Py_buffer& v = buf_.view();
        const char f = buf_.format();
        if (v.ndim != 1 || v.itemsize != 8 || (f != 'l' && f != 'q') || v.strides[0] % 8 != 0 ||
            !aligned(v.buf))
            return;
        data_ = static_cast<const std::int64_t*>(v.buf);
        size_ = v.shape[0];
        stride_ = v.strides[0] / 8;
        ok_ = true;
    }
    bool ok() const { return ok_; }
    Py_ssize_t size() const { return size_; }
    const std::int64_t* data() const { return data_; }
    Py_ssize_t stride() const { return stride_; }  // in entries
    std::int64_t operator[](Py_ssize_t i) const { return data_[i * stride_]; }
    // Entry i when it lies in [0, bound), else -1.  Read once: loops that run while
    // other threads may write to the array check each position where they use it.
    Py_ssize_t checked(Py_ssize_t i, std::int64_t bound) const {
        const std::int64_t v = data_[i * stride_];
        return (v >= 0 && v < bound) ? static_cast<Py_ssize_t>(v) : -1;
    }

private:
    BufferView buf_;
    const std::int64_t* data_ = nullptr;
    Py_ssize_t size_ = 0, stride_ = 0;
    bool ok_ = false;
};

// Runs a native loop over [0, n) in blocks of `block` iterations with the GIL released,
// taking it back between blocks to run pending signal handlers (Ctrl-C).  body(begin,
// end) returns false to stop early; run_released then returns false.  A signal handler
// that raises ends the loop with its exception.  The body must not touch Python
// objects: the views it reads were taken, and checked, before the call.
template <class Body>
bool run_released(Py_ssize_t n, Py_ssize_t block, Body&& body) {
    if (block < 1) block = 1;
    bool completed = true, interrupted = false;
    for (Py_ssize_t begin = 0; begin < n && completed;) {
        const Py_ssize_t end = (n - begin > block) ? begin + block : n;
        Py_BEGIN_ALLOW_THREADS
        completed = body(begin, end);
        Py_END_ALLOW_THREADS
        begin = end;
        if (begin < n && PyErr_CheckSignals() < 0) {
            interrupted = true;
            break;
        }
    }
    if (interrupted) throw_pending();
    return completed;
}

// Iterations per released block for a loop that moves about `bytes_per_item` bytes per
// iteration: a few megabytes of work between signal checks.
inline Py_ssize_t block_for(Py_ssize_t bytes_per_item) {
    const Py_ssize_t budget = Py_ssize_t(1) << 23;
    return bytes_per_item > 0 ? (budget / bytes_per_item > 0 ? budget / bytes_per_item : 1) : budget;
}

}  // namespace brel
