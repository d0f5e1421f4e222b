// Buffer views of the arrays native code reads, and the arrays it writes into (see
// arrays.h).
#include "core/arrays.h"

namespace brel {

namespace {

using npy = py::detail::npy_api;

// [first byte, one past the last byte) of a held buffer.  Changed only with the GIL held.
std::vector<std::pair<const char*, const char*>>& held() {
    static std::vector<std::pair<const char*, const char*>> ranges;
    return ranges;
}

std::pair<const char*, const char*> extent(const Py_buffer& v) {
    const char* p = static_cast<const char*>(v.buf);
    if (!v.strides || v.ndim == 0) return {p, p + v.len};
    Py_ssize_t low = 0, high = v.itemsize;
    for (int d = 0; d < v.ndim; ++d) {
        if (v.shape[d] == 0) return {p, p};
        const Py_ssize_t span = (v.shape[d] - 1) * v.strides[d];
        (span < 0 ? low : high) += span;
    }
    return {p + low, p + high};
}

// The exported buffer as native code writes it: C-contiguous items of the dtype's size,
// the given shape, writable and aligned for the dtype.
bool c_layout(const Py_buffer& v, const std::vector<Py_ssize_t>& shape, const py::dtype& dtype) {
    const Py_ssize_t itemsize = dtype.itemsize(), align = dtype.alignment();
    if (v.readonly || v.itemsize != itemsize || v.ndim != static_cast<int>(shape.size())) return false;
    Py_ssize_t expect = itemsize;
    for (int d = v.ndim - 1; d >= 0; --d) {
        if (v.shape[d] != shape[static_cast<size_t>(d)]) return false;
        // A stride along an axis of one item is never used (as NumPy's own flag has it).
        if (v.shape[d] > 1 && v.strides[d] != expect) return false;
        expect *= v.shape[d];
    }
    if (v.len != expect) return false;
    return v.len == 0 || align <= 1 || reinterpret_cast<std::uintptr_t>(v.buf) % static_cast<std::uintptr_t>(align) == 0;
}

}  // namespace

BufferView::BufferView(py::handle obj, int flags) : flags_(flags | PyBUF_FORMAT | PyBUF_STRIDES) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, flags_) != 0) {
        PyErr_Clear();
        return;
    }
    const auto [begin, end] = extent(view_);
    if (MemoryOwner owner = MemoryOwner::of(view_.obj)) {
        if (!owner.holds(begin, end)) {
            // Derived from an array that has since been resized: its memory is gone.
            PyBuffer_Release(&view_);
            raise(PyExc_RuntimeError, kReadChanged);
        }
        owner_ = std::move(owner);
    }
    // An ndarray whose buffer is its own fields (not a subclass's buffer of another
    // memory) is rechecked from those fields.
    if (is_array(view_.obj)) {
        const auto* a = py::detail::array_proxy(view_.obj);
        bool direct = a->data == view_.buf && a->nd == view_.ndim;
        for (int d = 0; direct && d < a->nd; ++d)
            direct = a->dimensions[d] == view_.shape[d] && a->strides[d] == view_.strides[d];
        if (direct) descr_ = py::reinterpret_borrow<py::object>(a->descr);
    }
    ok_ = true;
    note_held(view_);
}

bool BufferView::unchanged() const {
    if (!ok_) return true;
    if (!view_.obj) return false;
    const auto [begin, end] = extent(view_);
    if (!owner_.holds(begin, end)) return false;
    if (descr_) {
        const auto* a = py::detail::array_proxy(view_.obj);
        if (a->data != view_.buf || a->nd != view_.ndim) return false;
        for (int d = 0; d < a->nd; ++d)
            if (a->dimensions[d] != view_.shape[d] || a->strides[d] != view_.strides[d]) return false;
        if (a->descr != descr_.ptr() && !npy::get().PyArray_EquivTypes_(a->descr, descr_.ptr())) return false;
        // Writers need the array writable still; readers take any flags.
        return !(flags_ & PyBUF_WRITABLE) || (a->flags & npy::NPY_ARRAY_WRITEABLE_);
    }
    Py_buffer now{};
    if (PyObject_GetBuffer(view_.obj, &now, flags_) != 0) {
        PyErr_Clear();
        return false;
    }
    bool same = now.buf == view_.buf && now.len == view_.len && now.itemsize == view_.itemsize &&
                now.ndim == view_.ndim &&
                std::strcmp(now.format ? now.format : "B", view_.format ? view_.format : "B") == 0;
    for (int d = 0; same && d < now.ndim; ++d)
        same = now.shape[d] == view_.shape[d] && now.strides[d] == view_.strides[d];
    PyBuffer_Release(&now);
    return same;
}

void BufferView::recheck() const {
    if (!unchanged()) raise(PyExc_RuntimeError, kReadChanged);
}

void note_held(const Py_buffer& view) { held().push_back(extent(view)); }

void forget_held(const Py_buffer& view) {
    auto& ranges = held();
    const auto range = extent(view);
    for (size_t i = ranges.size(); i-- > 0;)
        if (ranges[i] == range) {
            ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool overlaps_held(const char* begin, const char* end) {
    if (begin == end) return false;
    for (const auto& [b, e] : held())
        if (b != e && b < end && begin < e) return true;
    return false;
}

WritableArray::WritableArray(py::object candidate, const py::dtype& dtype, std::vector<Py_ssize_t> shape)
    : dtype_(dtype), shape_(std::move(shape)) {
    for (Py_ssize_t extent : shape_) {
        if (extent < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
        size_ *= extent;
    }
    if (acceptable(candidate)) {
        array_ = std::move(candidate);
    } else {
        candidate = py::object();  // its owner may free it now, before the new one is made
        array_ = py::array(dtype_, shape_);
        fresh_ = true;
    }
    export_buffer();
    if (!buf_ || !c_layout(buf_->view(), shape_, dtype_))
        raise(PyExc_SystemError, "brel: a new array does not have the layout it was made with");
    // Recorded as made by the innermost open call of this context.
    const char* begin = static_cast<const char*>(data_);
    note_made(begin, begin + buf_->view().len);
}

bool WritableArray::acceptable(py::handle candidate) const {
    PyObject* p = candidate.ptr();
    if (!p || Py_TYPE(p) != npy::get().PyArray_Type_) return false;
    const auto* a = py::detail::array_proxy(p);
    const int need = npy::NPY_ARRAY_OWNDATA_ | npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_WRITEABLE_;
    if ((a->flags & need) != need || a->base != nullptr) return false;
    if (!npy::get().PyArray_EquivTypes_(a->descr, dtype_.ptr())) return false;
    // Its own memory (checked to be size_ items below), shared with nothing held and with
    // no array of the calls under way.
    const char* end = a->data + size_ * dtype_.itemsize();
    if (overlaps_held(a->data, end) || overlaps_open_calls(a->data, end)) return false;
    BufferView view(candidate, PyBUF_WRITABLE);
    return view.ok() && c_layout(view.view(), shape_, dtype_);
}

void WritableArray::export_buffer() {
    buf_.emplace(array_, PyBUF_WRITABLE);
    if (!buf_->ok()) {
        buf_.reset();
        return;
    }
    data_ = buf_->view().buf;
}

py::object WritableArray::slice(Py_ssize_t begin, Py_ssize_t end) const {
    if (begin < 0 || end < begin || end > size_) raise(PyExc_IndexError, "brel: slice outside an array");
    const Py_ssize_t itemsize = dtype_.itemsize();
    return py::array(dtype_, {end - begin}, {itemsize}, static_cast<char*>(data_) + begin * itemsize, array_);
}

void WritableArray::recheck() const {
    BufferView now(array_, PyBUF_WRITABLE);
    const Py_buffer& was = buf_->view();
    if (!now.ok() || now.view().buf != was.buf || !c_layout(now.view(), shape_, dtype_))
        raise(PyExc_RuntimeError, "an array that brel writes into was changed while it was being written");
}

}  // namespace brel
