// Core layer of brel: where the memory of an array lives, and the records of the native
// calls under way.  NumPy frees an array's memory when the array that owns it is resized
// (refcheck=False), even while views of it are in use; the guard finds that owner for
// every array native code reads, and asks it again after Python code has run.
#pragma once

#include "core/py.h"

#include <vector>

namespace brel {

// The message of the RuntimeError a call ends with when memory it reads has gone.
extern const char* const kReadChanged;

// Whether `obj` is an ndarray (of any subclass); no Python code runs.
bool is_array(PyObject* obj);

// The bytes an ndarray (of any subclass) spans, read from the array object itself (no
// Python code runs); false for any other object.
bool array_extent(PyObject* obj, const char*& begin, const char*& end);

// The array behind the memory an object exposes: the end of the chain of bases from it
// (through memoryviews of arrays, and through the object that NumPy's as_strided and
// sliding_window_view put between their arrays and the original), where an array owns
// its data or has no array as its base.
//
// An array that owns its data may be resized, which moves or frees its memory: the owner
// holds a range of bytes while the range lies inside its allocation.  Memory that no
// array owns cannot be moved by a resize.  When the last array on the chain views a
// bytes object, a bytearray or a file mapping, that buffer is held here, and holds a
// range while the range lies inside its bytes (a file mapping closed since holds none):
// a view whose memory an owner's __setstate__ freed, which leaves the owner viewing a new
// bytes object, is told apart from one that reaches past its array into the same buffer.
// Memory behind any other object (a DLPack capsule, an exporter of an array interface)
// is held while the last array's data pointer stays as it was when the owner was found.
// Found and asked without running Python code.
class MemoryOwner {
public:
    MemoryOwner() = default;
    // The owner of the memory `obj` exposes; empty when `obj` leads to no array.
    static MemoryOwner of(PyObject* obj);

    explicit operator bool() const { return static_cast<bool>(array_); }
    PyObject* array() const { return array_.ptr(); }
    // Whether the owner can move its memory (it owns it, and may be resized).
    bool movable() const { return owns_; }
    // Whether [begin, end) is memory the owner holds now (an empty range always is).
    bool holds(const char* begin, const char* end) const;

private:
    py::object array_;
    py::object buffer_;           // the bytes, bytearray or mmap beyond a non-owning array
    bool owns_ = false;
    const char* data_ = nullptr;  // an owner that does not own its memory: its data then
};

// Raises RuntimeError when the memory behind `array` (an ndarray; anything else passes)
// is gone: it is a view whose owner was resized since the view was made.
void refuse_stale(py::handle array);

// An ndarray as it is when noted: where its items start, its shape and strides, and,
// unless it owns its memory, the owner of that memory with the bytes it spans.  Noting
// an array whose memory is already gone raises RuntimeError.  Held and asked without
// running Python code.
class ArrayState {
public:
    explicit ArrayState(PyObject* array);

    PyObject* array() const { return array_.ptr(); }
    // Whether the array still has the memory, shape and strides it was noted with (its
    // flags and values may change).
    bool in_place() const;
    // Raises RuntimeError unless in_place(): code must not read the array on.
    void recheck() const;

private:
    static constexpr int kInline = 2;  // dimensions whose shape and strides are kept inline

    py::object array_;
    const char* data_ = nullptr;
    int nd_ = 0;
    Py_ssize_t shape_[kInline] = {}, strides_[kInline] = {};
    std::vector<Py_ssize_t> more_;  // more dimensions: their shape, then their strides
    MemoryOwner owner_;             // empty for an array that owns its memory
    const char *begin_ = nullptr, *end_ = nullptr;
};

// The arrays of a native call while it runs: its arguments, and every array that
// native code wrote into or handed out since the call began (each WritableArray,
// also those of the native calls it made, which may have handed them back to it).
// Every native function keeps one open for the length of its call; calls that nest
// through Python keep one each.  A candidate array that an allocator hands to a
// WritableArray is set aside when it shares memory with any of them, so an allocator
// that hands out one buffer twice cannot make an input and an output, or two arrays of
// one call, the same memory.
//
// An argument that views memory that is already gone as the call begins (its owner was
// resized after the view was made) is refused with RuntimeError, before anything reads
// it.  Otherwise every array argument is noted as it is: where its items start, its
// shape and strides, and the memory it views.  Signal checks in native loops
// (recheck_open_calls) and the end of the call (finish) ask again: an argument that was
// resized, or whose memory went, ends the call with RuntimeError.
//
// Which call is innermost is kept per execution context, as a context variable is:
// each thread and each green thread (greenlet, gevent, eventlet) records what it makes
// in its own innermost call, which hands it to the call it returns to.  A candidate is
// checked against every call open in the process.  Each call's entry lives on the heap
// and holds its own references (to its array arguments and to the entry of the call it
// was made from), so a green thread switched out in the middle of a call leaves nothing
// on its C stack that another one reads or writes, and calls may end in any order.
// Opened and closed with the GIL held.
class CallRecord {
public:
    // The ndarrays among `arguments` (borrowed), the items of `varargs` (a tuple) and the
    // values of `varkw` (a dict) are held for the call, as they are when it begins.
    CallRecord(const std::vector<PyObject*>& arguments, py::handle varargs, py::handle varkw);
    ~CallRecord();
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    // Ends the call with `result` (a new reference, or null with the call's error set)
    // when every array argument still has the memory, shape and strides it began with.
    // Otherwise the result is dropped and the call ends with RuntimeError: its outputs
    // were put together from inputs that changed under it.  An error the call raised
    // becomes the RuntimeError's context, but for an interruption (an exception that is
    // not an Exception, such as KeyboardInterrupt) and the same RuntimeError, which go on
    // as they are.  Runs no Python code but the result's release.
    PyObject* finish(PyObject* result) noexcept;

private:
    py::object entry_;  // this call's entry, current in the context while the call runs
    py::object token_;  // restores the context variable when the call ends
};

// Records [begin, end) as made by the innermost native call open in this context (an
// array native code writes into and may hand out).
void note_made(const char* begin, const char* end);

// Whether [begin, end) shares a byte with the arrays of any native call open in the
// process (in any thread or green thread).
bool overlaps_open_calls(const char* begin, const char* end);

}  // namespace brel
