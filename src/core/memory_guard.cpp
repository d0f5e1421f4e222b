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

// The ndarray that owns the memory `obj` exposes: the end of the chain of bases from it
// (through memoryviews of arrays, and through the object NumPy's as_strided and
// sliding_window_view put between their arrays and the original, too), where an array
// owns its data or has no base.  When the chain leaves NumPy's arrays first (a bytes
// object, an mmap, a released memoryview, a DLPack capsule, another exporter of an array
// interface), the last array on it; null when there is none.  Reads the objects' fields
// only: no Python code runs.
PyObject* memory_owner(PyObject* obj) {
    PyObject* owner = nullptr;
    // Chains are short (NumPy points a view of a view at the first array's base); the
    // bound only keeps a pathological one from holding the loop.
    for (int depth = 0; obj && depth < 4096; ++depth) {
        if (is_array(obj)) {
            owner = obj;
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
            break;
        }
    }
    return owner;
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
    PyObject* owner = memory_owner(obj);
    if (!owner) return out;
    const auto* a = py::detail::array_proxy(owner);
    out.array_ = py::reinterpret_borrow<py::object>(owner);
    out.owns_ = (a->flags & npy::NPY_ARRAY_OWNDATA_) != 0;
    out.data_ = a->data;
    return out;
}

bool MemoryOwner::holds(const char* begin, const char* end) const {
    if (begin == end || !array_) return true;
    const auto* a = py::detail::array_proxy(array_.ptr());
    // Memory that no array owns stays where it is while the last array on the chain
    // keeps it: only that array's data pointer can tell of a change.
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

namespace {

// How many open calls of one thread (in every context and green thread on it) were given
// an argument that is a view of memory another array owns: while there is none, a signal
// check on that thread has nothing to recheck, whatever calls of other threads hold.  A
// call counts itself off through the count it was counted in, should its entry be freed
// elsewhere (or after its thread has ended).  Changed and read with the GIL held.
struct ViewCalls {
    Py_ssize_t open = 0;
};
thread_local std::shared_ptr<ViewCalls> view_calls_kept;  // this thread's count
thread_local ViewCalls* view_calls_here = nullptr;        // the same, read by signal checks

std::shared_ptr<ViewCalls> this_thread_view_calls() {
    if (!view_calls_kept) {
        view_calls_kept = std::make_shared<ViewCalls>();
        view_calls_here = view_calls_kept.get();
    }
    return view_calls_kept;
}

// The bytes of an array argument as the call began, and the array that owns them.
struct OwnedBytes {
    MemoryOwner owner;
    const char *begin, *end;
};

// One native call (see CallRecord), owned by a capsule: its entry, which the context
// variable holds while the call runs, as do the entries of the calls it makes.  While the
// call is open it is also listed among the open calls of the process (below).
struct OpenCall {
    py::object outer;                 // the entry of the call this one was made from, or null
    std::vector<py::object> arrays;   // the ndarray arguments
    py::object varargs, varkw;
    std::vector<std::pair<const char*, const char*>> made;
    std::vector<OwnedBytes> owned;    // the memory behind the arguments that are views, rechecked at signal checks
    std::shared_ptr<ViewCalls> counted;  // the count of the thread that opened the call, while `owned` is counted there

    // Notes the memory behind an argument that is a view of memory another array owns,
    // or refuses the argument when that memory is already gone.  (An array that owns its
    // memory takes it along when it is resized: it reads as it then is, and the views that
    // native code takes of it are rechecked on their own.  Memory that no array owns
    // cannot be moved: there is nothing to recheck.)
    void note_memory(PyObject* arg) {
        const char *b = nullptr, *e = nullptr;
        if (!array_extent(arg, b, e) || b == e) return;
        MemoryOwner owner = MemoryOwner::of(arg);
        if (!owner || owner.array() == arg || !owner.movable()) return;
        if (!owner.holds(b, e)) raise(PyExc_RuntimeError, kReadChanged);
        owned.push_back({std::move(owner), b, e});
    }
    bool memory_in_place() const {
        for (const OwnedBytes& m : owned)
            if (!m.owner.holds(m.begin, m.end)) return false;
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
        std::vector<py::object>().swap(arrays);
        varargs = py::object();
        varkw = py::object();
        std::vector<std::pair<const char*, const char*>>().swap(made);
        count_off();
        std::vector<OwnedBytes>().swap(owned);
    }
    void count_in() {
        if (owned.empty()) return;
        counted = this_thread_view_calls();
        ++counted->open;
    }
    void count_off() {
        if (!counted) return;
        --counted->open;
        counted.reset();
    }

    // Whether test(arg) holds for some argument: the ndarray arguments, and the items of
    // *args and the values of **kwargs.
    template <class Test>
    bool any_argument(Test&& test) const {
        for (const py::object& arg : arrays)
            if (test(arg.ptr())) return true;
        if (varargs && PyTuple_Check(varargs.ptr()))
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(varargs.ptr()); ++i)
                if (test(PyTuple_GET_ITEM(varargs.ptr(), i))) return true;
        if (varkw && PyDict_CheckExact(varkw.ptr())) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(varkw.ptr(), &pos, &key, &value))
                if (test(value)) return true;
        }
        return false;
    }

    bool overlaps(const char* begin, const char* end) const {
        for (const auto& [b, e] : made)
            if (meets(b, e, begin, end)) return true;
        return any_argument([&](PyObject* arg) { return array_meets(arg, begin, end); });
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
OpenCall* entry_call(PyObject* entry) {
    if (!entry || !PyCapsule_IsValid(entry, kEntryName)) return nullptr;
    auto* call = static_cast<OpenCall*>(PyCapsule_GetPointer(entry, kEntryName));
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
    for (PyObject* arg : arguments)
        if (is_array(arg)) call->arrays.push_back(py::reinterpret_borrow<py::object>(arg));
    call->varargs = py::reinterpret_borrow<py::object>(varargs);
    call->varkw = py::reinterpret_borrow<py::object>(varkw);
    call->any_argument([&](PyObject* arg) {
        call->note_memory(arg);
        return false;
    });
    OpenCall* opened = call.get();
    py::object entry = steal(PyCapsule_New(opened, kEntryName, free_entry));
    call.release();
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

void recheck_open_calls() {
    if (!view_calls_here || view_calls_here->open == 0) return;
    py::object entry = current_entry();
    for (const OpenCall* call = entry_call(entry.ptr()); call; call = entry_call(call->outer.ptr()))
        if (!call->memory_in_place()) raise(PyExc_RuntimeError, kReadChanged);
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
