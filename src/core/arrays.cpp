// Arrays that native code writes into (see arrays.h).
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

// The native calls open on this thread, innermost last.  A call leaves the list when it
// returns (not necessarily the last entry, should calls of several green threads
// interleave on one thread).
std::vector<CallRecord*>& open_calls() {
    thread_local std::vector<CallRecord*> calls;
    return calls;
}

// The bytes an ndarray (of any subclass) spans, read from the array object itself (no
// Python code runs); false for any other object.
bool array_extent(PyObject* obj, const char*& begin, const char*& end) {
    auto* array_type = reinterpret_cast<PyTypeObject*>(npy::get().PyArray_Type_);
    if (!obj || !PyObject_TypeCheck(obj, array_type)) return false;
    const auto* a = py::detail::array_proxy(obj);
    const Py_ssize_t itemsize = py::reinterpret_borrow<py::dtype>(a->descr).itemsize();
    Py_ssize_t low = 0, high = itemsize;
    for (int d = 0; d < a->nd; ++d) {
        if (a->dimensions[d] == 0) {
            begin = end = a->data;
            return true;
        }
        const Py_ssize_t span = (a->dimensions[d] - 1) * a->strides[d];
        (span < 0 ? low : high) += span;
    }
    begin = a->data + low;
    end = a->data + high;
    return true;
}

bool meets(const char* b1, const char* e1, const char* b2, const char* e2) {
    return b1 != e1 && b2 != e2 && b1 < e2 && b2 < e1;
}

bool array_meets(PyObject* obj, const char* begin, const char* end) {
    const char *b = nullptr, *e = nullptr;
    return array_extent(obj, b, e) && meets(b, e, begin, end);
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

CallRecord::CallRecord(const std::vector<PyObject*>& arguments, py::handle varargs, py::handle varkw)
    : arguments_(arguments),
      varargs_(py::reinterpret_borrow<py::object>(varargs)),
      varkw_(py::reinterpret_borrow<py::object>(varkw)) {
    open_calls().push_back(this);
}

CallRecord::~CallRecord() {
    auto& calls = open_calls();
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i] == this) {
            // What this call made may have been handed to the call it returns to.
            if (i > 0) {
                auto& outer = calls[i - 1]->made_;
                try {
                    outer.insert(outer.end(), made_.begin(), made_.end());
                } catch (const std::bad_alloc&) {
                    // Out of memory: the outer call goes on without these ranges.
                }
            }
            calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool CallRecord::overlaps(const char* begin, const char* end) const {
    for (const auto& [b, e] : made_)
        if (meets(b, e, begin, end)) return true;
    for (PyObject* arg : arguments_)
        if (array_meets(arg, begin, end)) return true;
    if (varargs_ && PyTuple_Check(varargs_.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(varargs_.ptr()); ++i)
            if (array_meets(PyTuple_GET_ITEM(varargs_.ptr(), i), begin, end)) return true;
    if (varkw_ && PyDict_CheckExact(varkw_.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(varkw_.ptr(), &pos, &key, &value))
            if (array_meets(value, begin, end)) return true;
    }
    return false;
}

bool overlaps_open_calls(const char* begin, const char* end) {
    for (const CallRecord* call : open_calls())
        if (call->overlaps(begin, end)) return true;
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
    if (!open_calls().empty()) {
        const char* begin = static_cast<const char*>(data_);
        open_calls().back()->note_made(begin, begin + buf_->view().len);
    }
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
