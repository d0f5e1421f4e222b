// Core layer of brel: views of NumPy arrays for native loops, through the buffer
// protocol.  A view is taken only when the array has exactly the expected layout;
// otherwise `ok()` is false and the caller keeps to NumPy operations.
#pragma once

#include "core/memory_guard.h"
#include "core/py.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace brel {

// The memory of the buffers native code holds at the moment (every BufferView below):
// an array that native code is about to write into must not share any of it.
void note_held(const Py_buffer& view);
void forget_held(const Py_buffer& view);
bool overlaps_held(const char* begin, const char* end);

// A readable (optionally writable) buffer view, released on destruction.
//
// Holding the view does not keep the memory in place: NumPy resizes an array whose
// buffer is exported when asked to with refcheck=False, and frees the old memory, even
// while other arrays (reshaped, sliced or converted views of it) read that memory.  Any
// call into Python (a signal check runs handlers; a callback; a function looked up by
// name) can do that, so after one a loop rechecks the views it goes on reading
// (recheck(), or the views handed to check_signals and run_released below).  A recheck
// asks the array behind the memory (MemoryOwner, found from the object viewed) whether
// it still holds the bytes of the view, and the viewed object whether it still has the
// view's memory, item type, shape and strides; anything else (a flag set or cleared,
// say) passes.  A view of an array whose owner no longer holds its bytes when the view
// is taken (a handler resized the owner after the array was derived from it) raises
// RuntimeError at once.
class BufferView {
public:
    BufferView(py::handle obj, int flags);
    ~BufferView() {
        if (!ok_) return;
        forget_held(view_);
        PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool ok() const { return ok_; }
    const Py_buffer& view() const { return view_; }

    // Whether the bytes of this view are still the memory of the array that owns them,
    // and the object still exposes them with the same item type, shape and strides (a
    // view that was not taken is unchanged).  No Python code runs.
    bool unchanged() const;
    // Raises RuntimeError unless unchanged(): native code must not read on.
    void recheck() const;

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
    int flags_;
    Py_buffer view_{};
    bool ok_ = false;
    MemoryOwner owner_;  // the array behind the viewed memory, when there is one
    py::object descr_;  // the viewed ndarray's item type, when the object is an ndarray
};

// True when an 8-byte item may be read at `p` directly (NumPy allows unaligned arrays,
// for instance views into a bytes buffer at an odd offset).
inline bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 8 == 0; }

// A two-dimensional float64 array to read, any strides (multiples of the item size).
// Arrays that native code writes into are WritableArrays (below).
class F64Matrix {
public:
    explicit F64Matrix(py::handle obj) : buf_(obj, PyBUF_SIMPLE) {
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
    void recheck() const { buf_.recheck(); }
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    bool row_contiguous() const { return col_stride_ == 1; }
    const double* row(Py_ssize_t i) const { return data_ + i * row_stride_; }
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
    const double* data_ = nullptr;
    Py_ssize_t rows_ = 0, cols_ = 0, row_stride_ = 0, col_stride_ = 0;
    bool ok_ = false;
};

// A one-dimensional float64 array to read, any stride (a multiple of the item size).
class F64Vector {
public:
    explicit F64Vector(py::handle obj) : buf_(obj, PyBUF_SIMPLE) {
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
    void recheck() const { buf_.recheck(); }
    Py_ssize_t size() const { return size_; }
    bool contiguous() const { return stride_ == 1; }
    double operator[](Py_ssize_t i) const { return data_[i * stride_]; }

private:
    BufferView buf_;
    const double* data_ = nullptr;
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
    void recheck() const { buf_.recheck(); }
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

// An array that native code writes into: the one way a writer gets its output or
// scratch buffer.  None as the candidate asks for a fresh C-contiguous array that brel
// allocates through NumPy's C API (no Python code runs), uninitialised: every temporary
// and output of brel's own is made so.  An array that the algorithm itself creates with
// numpy.empty or numpy.ones comes as that call's result (NumPy itself, a patched
// function, a module's rebound `np`), and the candidate is kept only when it has
// exactly the layout the writer assumes and its memory is its own: a plain ndarray (no
// subclass) that owns its data, shares none of it with a buffer native code holds at
// the time (the writer's inputs, another output of the same pass) nor with the arrays
// of the native calls under way (CallRecord), of the given shape and item type,
// C-contiguous, aligned and writable.  Anything else is set aside for a fresh array.
// The array is recorded as made by the innermost open call.  Take it right before the
// first write, after the last call into Python; array() is the array to hand back,
// always the one written.  The buffer stays exported while the object lives, so
// the array cannot be resized or freed; after any call into Python that can reach the
// array (a ufunc writing into one of its slices, a callback), recheck() raises unless
// it still exposes the buffer recorded here, before native code touches it again.
// (A fresh array of a dtype that holds references is not left uninitialised: NumPy
// zero-fills its memory, so an object array's entries are NULL, read as None.)
class WritableArray {
public:
    WritableArray(py::object candidate, const py::dtype& dtype, std::vector<Py_ssize_t> shape);
    WritableArray(const WritableArray&) = delete;
    WritableArray& operator=(const WritableArray&) = delete;

    const py::object& array() const { return array_; }
    bool fresh() const { return fresh_; }       // the candidate was set aside
    Py_ssize_t size() const { return size_; }   // items
    void* bytes() const { return data_; }
    // Items [begin, end) of the array in C order, as a one-dimensional ndarray that
    // shares its memory (for a ufunc to write into with out=).
    py::object slice(Py_ssize_t begin, Py_ssize_t end) const;
    void recheck() const;

private:
    bool acceptable(py::handle candidate) const;
    void export_buffer();

    py::object array_;
    py::dtype dtype_;
    std::vector<Py_ssize_t> shape_;
    Py_ssize_t size_ = 1;
    std::optional<BufferView> buf_;
    void* data_ = nullptr;
    bool fresh_ = false;
};

// A WritableArray of T items (double, std::int64_t), with row access for two
// dimensions.  A fresh array is filled with `fill` when one is given (for candidates
// that come from numpy.ones, say).
template <class T>
class WritableOf : public WritableArray {
public:
    WritableOf(py::object candidate, std::vector<Py_ssize_t> shape, std::optional<T> fill = std::nullopt)
        : WritableArray(std::move(candidate), py::dtype::of<T>(), std::move(shape)) {
        if (fresh() && fill)
            for (Py_ssize_t i = 0; i < size(); ++i) data()[i] = *fill;
    }
    T* data() const { return static_cast<T*>(bytes()); }
    T& operator[](Py_ssize_t i) const { return data()[i]; }
    // Row i of a two-dimensional array of `cols` columns.
    T* row(Py_ssize_t i, Py_ssize_t cols) const { return data() + i * cols; }
};
using F64Output = WritableOf<double>;
using I64Output = WritableOf<std::int64_t>;

// Rechecks views (BufferView, F64Matrix, F64Vector, I64Vector, WritableArray; also
// through a pointer, a unique_ptr or an optional, which may be empty) after a call into
// Python: raises RuntimeError when one of them no longer exposes the buffer it was taken of.
template <class View>
void recheck_view(const View& v) { v.recheck(); }
template <class View>
void recheck_view(const View* v) { if (v) v->recheck(); }
template <class View>
void recheck_view(const std::unique_ptr<View>& v) { if (v) v->recheck(); }
template <class View>
void recheck_view(const std::optional<View>& v) { if (v) v->recheck(); }
template <class View>
void recheck_view(const std::vector<View>& vs) { for (const View& v : vs) recheck_view(v); }
template <class... Views>
void recheck_views(const Views&... views) { (recheck_view(views), ...); }

// Runs pending signal handlers (Ctrl-C), then rechecks the views that the loop goes on
// reading or writing: a handler is Python code.
template <class View, class... Views>
void check_signals(const View& view, const Views&... views) {
    check_signals();
    recheck_views(view, views...);
}

// Runs a native loop over [0, n) in blocks of `block` iterations with the GIL released,
// taking it back between blocks to run pending signal handlers (Ctrl-C).  body(begin,
// end) returns false to stop early; run_released then returns false.  A signal handler
// that raises ends the loop with its exception.  The body must not touch Python
// objects: the views it reads were taken, and checked, before the call, and every view
// it reads or writes is passed as `views`, to be rechecked after each handler has run
// (RuntimeError when a handler resized or replaced an array under the loop).
template <class Body, class... Views>
bool run_released(Py_ssize_t n, Py_ssize_t block, Body&& body, const Views&... views) {
    if (block < 1) block = 1;
    bool completed = true;
    for (Py_ssize_t begin = 0; begin < n && completed;) {
        const Py_ssize_t end = (n - begin > block) ? begin + block : n;
        Py_BEGIN_ALLOW_THREADS
        completed = body(begin, end);
        Py_END_ALLOW_THREADS
        begin = end;
        if (begin < n) check_signals(views...);
    }
    return completed;
}

// Iterations per released block for a loop that moves about `bytes_per_item` bytes per
// iteration: a few megabytes of work between signal checks.
inline Py_ssize_t block_for(Py_ssize_t bytes_per_item) {
    const Py_ssize_t budget = Py_ssize_t(1) << 23;
    return bytes_per_item > 0 ? (budget / bytes_per_item > 0 ? budget / bytes_per_item : 1) : budget;
}

}  // namespace brel
