// The guard over the memory of the arrays native code reads (see memory_guard.h): the
// owner lookup, and the records of the native calls under way with their rechecks.
#include "core/memory_guard.h"

#include <pybind11/numpy.h>

#include <memory>

namespace brel {

const char* const kReadChanged = "an array that brel reads was changed while it was being read";

namespace {

using npy = py::detail::npy_api;

bool meets(const char* b1, const char* e1, const char* b2, const char* e2) {
    return b1 != e1 && b2 != e2 && b1 < e2 && b2 < e1;
}

bool array_meets(PyObject* obj, const char* begin, const char* end) {
    const char *b = nullptr, *e = nullptr;
    return array_extent(obj, b, e) && meets(b, e, begin, end);
}

// The class of the object through which NumPy's as_strided (and so sliding_window_view)
// makes its arrays: it exposes the new strides through __array_interface__ and keeps the
// original array as its attribute `base`.  Read from the module NumPy defines it in, as
// that module holds it (imported with NumPy itself); null while there is none.  No Python
// code runs.
PyTypeObject* stride_helper_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    PyObject* modules = PyImport_GetModuleDict();
    for (const char* name : {"numpy.lib._stride_tricks_impl", "numpy.lib.stride_tricks"}) {
        PyObject* m = PyDict_GetItemString(modules, name);  // borrowed
        if (!m || !PyModule_Check(m)) continue;
        PyObject* found = PyDict_GetItemString(PyModule_GetDict(m), "DummyArray");  // borrowed
        if (found && PyType_Check(found)) {
            Py_INCREF(found);  // held for the life of the process
            type = reinterpret_cast<PyTypeObject*>(found);
            return type;
        }
    }
    return nullptr;
}

// An exact str key's value in a dict (borrowed), or null; only str keys are compared,
// so no Python code runs.
PyObject* str_item(PyObject* dict, const char* key) {
    Py_ssize_t pos = 0;
    PyObject *k, *value;
    while (PyDict_Next(dict, &pos, &k, &value))
        if (PyUnicode_CheckExact(k) && PyUnicode_CompareWithASCIIString(k, key) == 0) return value;
    return nullptr;
}

// The array that an object of NumPy's stride helper keeps as `base` (borrowed: the
// helper holds it), or null.  Found among the objects the helper refers to, as the cycle
// collector visits them: its attribute values, or the dictionary of its attributes once
// one has been made.  Nothing is looked up, allocated or run: a lookup through the
// instance's __dict__ could make that dictionary, and an allocation can start a
// collection that runs finalizers.
PyObject* stride_helper_base(PyObject* helper) {
    struct Seen {
        PyObject* array = nullptr;
        int arrays = 0;
    } seen;
    if (!PyType_IS_GC(Py_TYPE(helper)) || !Py_TYPE(helper)->tp_traverse) return nullptr;
    Py_TYPE(helper)->tp_traverse(
        helper,
        [](PyObject* referent, void* arg) -> int {
            auto* s = static_cast<Seen*>(arg);
            if (referent && PyDict_CheckExact(referent)) referent = str_item(referent, "base");
            if (referent && is_array(referent)) {
                s->array = referent;
                ++s->arrays;
            }
            return 0;
        },
        &seen);
    return seen.arrays == 1 ? seen.array : nullptr;
}

// Where the memory `obj` exposes lives: the end of the chain of bases from it (through
// memoryviews of arrays, and through the object NumPy's as_strided and sliding_window_view
// put between their arrays and the original, too).
struct ChainEnd {
    // The last ndarray on the chain, where an array owns its data or has no array as its
    // base; null when there is none.
    PyObject* array = nullptr;
    // What that array's base leads to when it is no array (a bytes object, an mmap, a
    // DLPack capsule, another exporter of an array interface), or null.
    PyObject* beyond = nullptr;
};

// Reads the objects' fields only: no Python code runs.
ChainEnd memory_owner(PyObject* obj) {
    ChainEnd end;
    // Chains are short (NumPy points a view of a view at the first array's base); the
    // bound only keeps a pathological one from holding the loop.
    for (int depth = 0; obj && depth < 4096; ++depth) {
        if (is_array(obj)) {
            end.array = obj;
            end.beyond = nullptr;
            const auto* a = py::detail::array_proxy(obj);
            if ((a->flags & npy::NPY_ARRAY_OWNDATA_) || !a->base) break;
            obj = a->base;
        } else if (PyMemoryView_Check(obj)) {
            // The exporter the memoryview's managed buffer holds (null once released).
            const auto* mbuf = reinterpret_cast<PyMemoryViewObject*>(obj)->mbuf;
            obj = mbuf ? mbuf->master.obj : nullptr;
        } else if (PyTypeObject* helper = stride_helper_type(); helper && Py_TYPE(obj) == helper) {
            obj = stride_helper_base(obj);
        } else {
            if (end.array) end.beyond = obj;
            break;
        }
    }
    return end;
}

// The type of mmap.mmap, read from the module (imported by whoever made a file mapping);
// null while there is none.  No Python code runs.
PyTypeObject* mmap_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    PyObject* m = PyDict_GetItemString(PyImport_GetModuleDict(), "mmap");  // borrowed
    if (!m || !PyModule_Check(m)) return nullptr;
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(m), "mmap");  // borrowed
    if (!found || !PyType_Check(found)) return nullptr;
    Py_INCREF(found);  // held for the life of the process
    type = reinterpret_cast<PyTypeObject*>(found);
    return type;
}

// Whether `obj` is a buffer whose bytes can be read off without running Python code: a
// bytes object, a bytearray or a file mapping (exact types, so no subclass's __buffer__).
bool plain_buffer(PyObject* obj) {
    if (PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj)) return true;
    PyTypeObject* mmap = mmap_type();
    return mmap && Py_TYPE(obj) == mmap;
}

// The bytes a plain buffer (above) holds now; false when it holds none (a closed mmap).
bool buffer_extent(PyObject* obj, const char*& begin, const char*& end) {
    if (PyBytes_CheckExact(obj)) {
        begin = PyBytes_AS_STRING(obj);
        end = begin + PyBytes_GET_SIZE(obj);
        return true;
    }
    if (PyByteArray_CheckExact(obj)) {
        begin = PyByteArray_AS_STRING(obj);
        end = begin + PyByteArray_GET_SIZE(obj);
        return true;
    }
    Py_buffer view{};
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return false;
    }
    begin = static_cast<const char*>(view.buf);
    end = begin + view.len;
    PyBuffer_Release(&view);
    return true;
}

}  // namespace

bool is_array(PyObject* obj) {
    return obj && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(npy::get().PyArray_Type_));
}

bool array_extent(PyObject* obj, const char*& begin, const char*& end) {
    if (!is_array(obj)) return false;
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


MemoryOwner MemoryOwner::of(PyObject* obj) {
    MemoryOwner out;
    const ChainEnd end = memory_owner(obj);
    if (!end.array) return out;
    const auto* a = py::detail::array_proxy(end.array);
    out.array_ = py::reinterpret_borrow<py::object>(end.array);
    out.owns_ = (a->flags & npy::NPY_ARRAY_OWNDATA_) != 0;
    out.data_ = a->data;
    if (!out.owns_ && end.beyond && plain_buffer(end.beyond))
        out.buffer_ = py::reinterpret_borrow<py::object>(end.beyond);
    return out;
}

bool MemoryOwner::holds(const char* begin, const char* end) const {
    if (begin == end || !array_) return true;
    const auto* a = py::detail::array_proxy(array_.ptr());
    // A buffer found beyond the last array is held here: its bytes stay where they are
    // while it lives, whatever that array views since.
    if (buffer_) {
        const char *b = nullptr, *e = nullptr;
        return buffer_extent(buffer_.ptr(), b, e) && b <= begin && end <= e;
    }
    // Other memory that no array owns stays where it is while the last array on the
    // chain keeps it: only that array's data pointer can tell of a change.
    if (!owns_) return a->data == data_;
    // An array that owns its data holds its allocation: its items, whatever strides it
    // was given since.  (Should it no longer own its data, its memory went with it.)
    if (!(a->flags & npy::NPY_ARRAY_OWNDATA_)) return false;
    Py_ssize_t bytes = py::reinterpret_borrow<py::dtype>(a->descr).itemsize();
    for (int d = 0; d < a->nd; ++d) bytes *= a->dimensions[d];
    return a->data <= begin && end <= a->data + bytes;
}

void refuse_stale(py::handle array) {
    const char *b = nullptr, *e = nullptr;
    if (!array_extent(array.ptr(), b, e) || b == e) return;
    if (!MemoryOwner::of(array.ptr()).holds(b, e)) raise(PyExc_RuntimeError, kReadChanged);
}

ArrayState::ArrayState(PyObject* array) : array_(py::reinterpret_borrow<py::object>(array)) {
    const auto* a = py::detail::array_proxy(array);
    data_ = a->data;
    nd_ = a->nd;
    for (int d = 0; d < nd_ && d < kInline; ++d) {
        shape_[d] = a->dimensions[d];
        strides_[d] = a->strides[d];
    }
    if (nd_ > kInline) {
        more_.assign(a->dimensions + kInline, a->dimensions + nd_);
        more_.insert(more_.end(), a->strides + kInline, a->strides + nd_);
    }
    const char *b = nullptr, *e = nullptr;
    if (!array_extent(array, b, e) || b == e) return;
    MemoryOwner owner = MemoryOwner::of(array);
    // An array that owns its memory is asked through its own fields above.
    if (!owner || (owner.array() == array && owner.movable())) return;
    if (!owner.holds(b, e)) raise(PyExc_RuntimeError, kReadChanged);
    owner_ = std::move(owner);
    begin_ = b;
    end_ = e;
}

bool ArrayState::in_place() const {
    const auto* a = py::detail::array_proxy(array_.ptr());
    if (a->data != data_ || a->nd != nd_) return false;
    for (int d = 0; d < nd_; ++d) {
        const bool kept = d < kInline ? a->dimensions[d] == shape_[d] && a->strides[d] == strides_[d]
                                      : a->dimensions[d] == more_[d - kInline] &&
                                            a->strides[d] == more_[nd_ - kInline + d - kInline];
        if (!kept) return false;
    }
    return !owner_ || owner_.holds(begin_, end_);
}

void ArrayState::recheck() const {
    if (!in_place()) raise(PyExc_RuntimeError, kReadChanged);
}

namespace {

// How many open calls of one thread (in every context and green thread on it) were given
// an array argument: while there is none, a signal check on that thread has nothing to
// recheck, whatever calls of other threads hold.  A call counts itself off through the
// count it was counted in, should its entry be freed elsewhere (or after its thread has
// ended).  Changed and read with the GIL held.
struct ArrayCalls {
    Py_ssize_t open = 0;
};
thread_local std::shared_ptr<ArrayCalls> array_calls_kept;  // this thread's count
thread_local ArrayCalls* array_calls_here = nullptr;        // the same, read by signal checks

std::shared_ptr<ArrayCalls> this_thread_array_calls() {
    if (!array_calls_kept) {
        array_calls_kept = std::make_shared<ArrayCalls>();
        array_calls_here = array_calls_kept.get();
    }
    return array_calls_kept;
}

// One native call (see CallRecord), owned by a capsule: its entry, which the context
// variable holds while the call runs, as do the entries of the calls it makes.  While the
// call is open it is also listed among the open calls of the process (below).
struct OpenCall {
    py::object outer;                      // the entry of the call this one was made from, or null
    std::vector<ArrayState> arguments;     // every array argument, as the call began
    std::vector<std::pair<const char*, const char*>> made;
    std::shared_ptr<ArrayCalls> counted;   // the count of the thread that opened the call, while it is counted there

    // Notes an array argument as it is, or refuses it when it views memory that is
    // already gone.
    void note_argument(PyObject* arg) {
        if (is_array(arg)) arguments.emplace_back(arg);
    }
    bool arguments_in_place() const {
        for (const ArrayState& s : arguments)
            if (!s.in_place()) return false;
        return true;
    }
    OpenCall *prev = nullptr, *next = nullptr;
    bool listed = false;
    bool ended = false;  // the call has returned: the entry holds nothing and takes nothing

    // Lets go of everything the call held.  A context copied while the call ran may keep
    // the entry alive; it then costs its own few bytes only.
    void end() {
        ended = true;
        outer = py::object();
        std::vector<std::pair<const char*, const char*>>().swap(made);
        count_off();
        std::vector<ArrayState>().swap(arguments);
    }
    void count_in() {
        if (arguments.empty()) return;
        counted = this_thread_array_calls();
        ++counted->open;
    }
    void count_off() {
        if (!counted) return;
        --counted->open;
        counted.reset();
    }

    bool overlaps(const char* begin, const char* end) const {
        for (const auto& [b, e] : made)
            if (meets(b, e, begin, end)) return true;
        for (const ArrayState& arg : arguments)
            if (array_meets(arg.array(), begin, end)) return true;
        return false;
    }
};

// Every open native call of the process, in every thread and green thread: a candidate
// array is checked against all of them, so that an allocator that hands one buffer to
// calls of two green threads cannot make them share it either.  A call is listed when
// it opens and taken off when it ends, whatever the order; an entry freed without its
// call having ended (a green thread dropped in the middle of a call) takes itself off.
// Changed and read with the GIL held.
OpenCall* open_calls = nullptr;

void list_open(OpenCall* call) {
    call->next = open_calls;
    if (open_calls) open_calls->prev = call;
    open_calls = call;
    call->listed = true;
}

void unlist(OpenCall* call) {
    if (!call->listed) return;
    if (call->prev) call->prev->next = call->next;
    else open_calls = call->next;
    if (call->next) call->next->prev = call->prev;
    call->prev = call->next = nullptr;
    call->listed = false;
}

constexpr const char* kEntryName = "brel.open native call";

void free_entry(PyObject* capsule) {
    auto* call = static_cast<OpenCall*>(PyCapsule_GetPointer(capsule, kEntryName));
    if (!call) return;
    unlist(call);
    call->count_off();
    delete call;
}

// The context variable whose value is the innermost open call's entry.  Made once, with
// the GIL held; it lives as long as the process.
PyObject* open_call_var() {
    static PyObject* var = PyContextVar_New("brel.open_native_call", nullptr);
    if (!var) throw_pending();
    return var;
}

// The OpenCall of an entry whose call has not ended, or nullptr for any other object (the
// variable holds nothing, or holds what a caller put there through the context's mapping,
// or the entry of a call that ended: a context copied while it ran still holds that).
// An entry is told by its name's address, which only brel's entries carry, and its call
// is kept as the capsule's context too: signal checks (and the keys of a class defined in
// Python, each) ask for it, and no name is compared.
OpenCall* entry_call(PyObject* entry) {
    if (!entry || !PyCapsule_CheckExact(entry) || PyCapsule_GetName(entry) != kEntryName) return nullptr;
    auto* call = static_cast<OpenCall*>(PyCapsule_GetContext(entry));
    return call && !call->ended ? call : nullptr;
}

// The innermost open call's entry in the current context (a new reference), or null.
py::object current_entry() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(open_call_var(), nullptr, &value) < 0) throw_pending();
    py::object entry = py::reinterpret_steal<py::object>(value);
    return entry_call(entry.ptr()) ? entry : py::object();
}

}  // namespace

CallRecord::CallRecord(const std::vector<PyObject*>& arguments, py::handle varargs, py::handle varkw) {
    auto call = std::make_unique<OpenCall>();
    call->outer = current_entry();
    // The arrays among the arguments, the items of *args and the values of **kwargs.
    for (PyObject* arg : arguments) call->note_argument(arg);
    if (varargs && PyTuple_Check(varargs.ptr()))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(varargs.ptr()); ++i)
            call->note_argument(PyTuple_GET_ITEM(varargs.ptr(), i));
    if (varkw && PyDict_CheckExact(varkw.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(varkw.ptr(), &pos, &key, &value)) call->note_argument(value);
    }
    OpenCall* opened = call.get();
    py::object entry = steal(PyCapsule_New(opened, kEntryName, free_entry));
    call.release();
    if (PyCapsule_SetContext(entry.ptr(), opened) < 0) throw_pending();
    opened->count_in();  // the entry's end or its freeing counts it off
    token_ = steal(PyContextVar_Set(open_call_var(), entry.ptr()));
    list_open(opened);
    entry_ = std::move(entry);
}

CallRecord::~CallRecord() {
    if (!entry_) return;
    // Closing may happen while an exception propagates: keep it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    OpenCall* call = entry_call(entry_.ptr());
    if (call) unlist(call);
    // What this call made may have been handed to the call it returns to.
    OpenCall* outer = call ? entry_call(call->outer.ptr()) : nullptr;
    if (outer) {
        try {
            outer->made.insert(outer->made.end(), call->made.begin(), call->made.end());
        } catch (const std::bad_alloc&) {
            // Out of memory: the outer call goes on without these ranges.
        }
    }
    // The entry of the call it was made from is still needed below, should the context
    // have been replaced; this call's own references go now.
    py::object outer_entry = call ? call->outer : py::object();
    if (call) call->end();
    if (PyContextVar_Reset(open_call_var(), token_.ptr()) < 0) {
        // The call ends in another context than it began in (code it ran replaced the
        // running context): take its entry out of this one, should it be current here.
        PyErr_Clear();
        PyObject* now = nullptr;
        if (PyContextVar_Get(open_call_var(), nullptr, &now) == 0 && now == entry_.ptr()) {
            PyObject* restored = outer_entry ? outer_entry.ptr() : Py_None;
            if (PyObject* t = PyContextVar_Set(open_call_var(), restored)) Py_DECREF(t);
        }
        Py_XDECREF(now);
        PyErr_Clear();
    }
    token_ = py::object();
    entry_ = py::object();
    PyErr_Restore(type, value, tb);
}

namespace {

// Whether `value` is the RuntimeError that brel raises when memory it reads has gone.
bool reports_read_changed(PyObject* value) {
    if (!value || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) return false;
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
    return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0)) &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args, 0), kReadChanged) == 0;
}

}  // namespace

PyObject* CallRecord::finish(PyObject* result) noexcept {
    const OpenCall* call = entry_call(entry_.ptr());
    if (!call || call->arguments_in_place()) return result;
    if (result) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, kReadChanged);
        return nullptr;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, kReadChanged);
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (!value || !PyErr_GivenExceptionMatches(type, PyExc_Exception) || reports_read_changed(value)) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject* error = nullptr;
    if (PyObject* text = PyUnicode_FromString(kReadChanged)) {
        error = PyObject_CallOneArg(PyExc_RuntimeError, text);
        Py_DECREF(text);
    }
    if (!error) {
        Py_DECREF(value);
        return nullptr;  // out of memory: that error is set
    }
    PyException_SetContext(error, value);  // steals value
    PyErr_Restore(Py_NewRef(PyExc_RuntimeError), error, nullptr);
    return nullptr;
}

void recheck_open_calls() {
    if (!array_calls_here || array_calls_here->open == 0) return;
    py::object entry = current_entry();
    for (const OpenCall* call = entry_call(entry.ptr()); call; call = entry_call(call->outer.ptr()))
        if (!call->arguments_in_place()) raise(PyExc_RuntimeError, kReadChanged);
}

bool overlaps_open_calls(const char* begin, const char* end) {
    // No Python code runs in the loop, so the list cannot change under it.
    for (const OpenCall* call = open_calls; call; call = call->next)
        if (call->overlaps(begin, end)) return true;
    return false;
}

void note_made(const char* begin, const char* end) {
    py::object entry = current_entry();
    if (OpenCall* call = entry_call(entry.ptr())) call->made.emplace_back(begin, end);
}

}  // namespace brel
