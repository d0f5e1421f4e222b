"""Where a signal handler was run from, for tests whose handler must act at brel's own
signal checks (between the blocks of its native loops) and nowhere else.

The interpreter runs pending handlers wherever it is asked to: in Python code, in str()
and repr() of an object, in NumPy's conversion of a sequence, and at brel's checks.  A
handler that acts on whichever of these a timer happens to land in gives a verdict that
depends on the machine's load; one that acts only at brel's checks gives the same
verdict everywhere.  The C function that asked the interpreter to run the handler is
read off the native call stack (glibc's backtrace and dladdr, on Linux)."""
import ctypes
import os


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


_libc = ctypes.CDLL(None)
_libc.backtrace.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
_libc.backtrace.restype = ctypes.c_int
_libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
_libc.dladdr.restype = ctypes.c_int

# The interpreter's functions that run pending handlers for C code that asks
# (PyErr_CheckSignals hands over to the second, which may be all the stack shows).
_RUNNERS = (b"_PyErr_CheckSignalsTstate", b"PyErr_CheckSignals")
_frames = (ctypes.c_void_p * 256)()
_info = _DlInfo()
_brel_library = []
_busy = []


def _library_of(address):
    if not _libc.dladdr(address, ctypes.byref(_info)) or not _info.dli_fname:
        return None, None
    return _info.dli_sname, os.path.realpath(os.fsdecode(_info.dli_fname))


def run_by_brel():
    """Whether the signal handler calling this was run by one of brel's own signal
    checks: the code that asked the interpreter to run it lies in brel's extension.
    False in Python code, in the interpreter's own C functions and in other extensions
    (and when a handler runs inside this one)."""
    if _busy:
        return False
    _busy.append(True)
    try:
        if not _brel_library:
            import brel
            _brel_library.append(os.path.realpath(brel.__file__))
        count = _libc.backtrace(_frames, len(_frames))
        for i in range(count):
            name, _ = _library_of(_frames[i])
            if name not in _RUNNERS:
                continue
            # The first frame past the runners is the code that asked.
            for j in range(i + 1, count):
                name, library = _library_of(_frames[j])
                if name not in _RUNNERS:
                    return library == _brel_library[0]
            return False
        return False
    finally:
        _busy.clear()
