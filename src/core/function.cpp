// Core layer of brel: the native function type (see function.h) and the call-time
// lookup of module-level names.
#include "core/function.h"

#include <structmember.h>

#include <cmath>
#include <cstring>
#include <new>

namespace brel {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* module;       // the module whose namespace the function reads
    PyObject* module_name;  // __module__
    PyObject* doc;          // __doc__
    PyObject* name;
    PyObject* qualname;
    PyObject* defaults;     // tuple, one entry per parameter (None where required)
    PyObject* annotations;  // dict
    PyObject* signature;    // inspect.Signature, built on first use
    const FunctionSpec* spec;
};

PyTypeObject FunctionType_ = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// True, with an error set, for a function whose references the collector has already
// cleared (it can still be reached from other garbage while a cycle is torn down).
bool cleared(const FunctionObject* f) {
    if (f->module && f->defaults && f->annotations) return false;
    PyErr_Format(PyExc_SystemError, "the function %U has been cleared", f->qualname);
    return true;
}

std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'  (the interpreter's wording)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void type_error(const FunctionObject* f, const std::string& what) {
    raise(PyExc_TypeError, utf8_of(f->qualname) + "() " + what);
}

// Binds the vectorcall arguments to the parameter table, Python's way.
void bind_arguments(FunctionObject* f, Call& c, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) {
    const auto& params = f->spec->params;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    c.slots.assign(params.size(), nullptr);

    Py_ssize_t n_positional = 0, n_positional_defaults = 0;
    int var_positional = -1, var_keyword = -1;
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i].kind) {
            case Kind::Positional:
                ++n_positional;
                if (params[i].dflt.tag != Default::Required) ++n_positional_defaults;
                break;
            case Kind::VarPositional: var_positional = static_cast<int>(i); break;
            case Kind::VarKeyword: var_keyword = static_cast<int>(i); break;
            default: break;
        }
    }

    // Positional arguments fill the leading positional-or-keyword parameters.
    const Py_ssize_t n_taken = nargs < n_positional ? nargs : n_positional;
    for (Py_ssize_t i = 0; i < n_taken; ++i) c.slots[i] = args[i];
    if (nargs > n_positional) {
        if (var_positional < 0) {
            std::string takes;
            if (n_positional_defaults > 0)
                takes = "from " + std::to_string(n_positional - n_positional_defaults) + " to " +
                        std::to_string(n_positional) + " positional arguments";
            else
                takes = std::to_string(n_positional) +
                        (n_positional == 1 ? " positional argument" : " positional arguments");
            type_error(f, "takes " + takes + " but " + std::to_string(nargs) +
                              (nargs == 1 ? " was given" : " were given"));
        }
        c.varargs = py::reinterpret_steal<py::tuple>(
            steal(PyTuple_New(nargs - n_positional)).release());
        for (Py_ssize_t i = n_positional; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(c.varargs.ptr(), i - n_positional, args[i]);
        }
    } else if (var_positional >= 0) {
        c.varargs = py::tuple(0);
    }
    if (var_keyword >= 0) c.varkw = py::dict();

    // Keyword arguments.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        int found = -1;
        for (size_t i = 0; i < params.size(); ++i) {
            if ((params[i].kind == Kind::Positional || params[i].kind == Kind::KeywordOnly) &&
                PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
                found = static_cast<int>(i);
                break;
            }
        }
        if (found >= 0) {
            if (c.slots[found])
                type_error(f, std::string("got multiple values for argument '") +
                                  params[found].name + "'");
            c.slots[found] = value;
        } else if (var_keyword >= 0) {
            if (PyDict_SetItem(c.varkw.ptr(), key, value) < 0) throw_pending();
        } else {
            // The keyword as the caller spelled it, whatever characters it holds.
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                         f->qualname, key);
            throw_pending();
        }
    }

    // Defaults, and the names of what is still missing.
    std::vector<const char*> missing_positional, missing_keyword;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || c.slots[i]) continue;
        if (p.dflt.tag == Default::Required)
            (p.kind == Kind::Positional ? missing_positional : missing_keyword).push_back(p.name);
        else
            c.slots[i] = PyTuple_GET_ITEM(f->defaults, i);
    }
    if (!missing_positional.empty()) {
        const size_t n = missing_positional.size();
        type_error(f, "missing " + std::to_string(n) + " required positional argument" +
                          (n == 1 ? "" : "s") + ": " + quoted_list(missing_positional));
    }
    if (!missing_keyword.empty()) {
        const size_t n = missing_keyword.size();
        type_error(f, "missing " + std::to_string(n) + " required keyword-only argument" +
                          (n == 1 ? "" : "s") + ": " + quoted_list(missing_keyword));
    }
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The call borrows the module and the stored defaults: keep both alive for its
        // whole length.
        py::object module = py::reinterpret_borrow<py::object>(f->module);
        py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
        Call c{*f->spec, self, f->module, {}, py::tuple(0), py::dict()};
        bind_arguments(f, c, args, nargsf, kwnames);
        py::object result = f->spec->impl(c);
        return result.release().ptr();
    });
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    return 0;
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_fn(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// inspect.Signature built from the parameter table, the defaults and the annotations.
PyObject* build_signature(FunctionObject* f) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list parameters;
        const auto& params = f->spec->params;
        for (size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            const char* kind = p.kind == Kind::Positional      ? "POSITIONAL_OR_KEYWORD"
                               : p.kind == Kind::KeywordOnly   ? "KEYWORD_ONLY"
                               : p.kind == Kind::VarPositional ? "VAR_POSITIONAL"
                                                               : "VAR_KEYWORD";
            py::object dflt = (p.dflt.tag == Default::Required ||
                               p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword)
                                  ? empty
                                  : py::reinterpret_borrow<py::object>(
                                        PyTuple_GET_ITEM(f->defaults, i));
            PyObject* ann = PyDict_GetItemString(f->annotations, p.name);  // borrowed
            parameters.append(Parameter(p.name, Parameter.attr(kind), "default"_a = dflt,
                                        "annotation"_a = ann ? py::handle(ann) : py::handle(empty)));
        }
        return inspect.attr("Signature")(parameters).release().ptr();
    });
}

PyObject* get_signature(PyObject* self, void*) noexcept {
    FunctionObject* f = as_fn(self);
    if (!f->signature) {
        if (cleared(f)) return nullptr;
        // Building runs Python code, which may ask for the signature itself.
        PyObject* built = build_signature(f);
        if (!built) return nullptr;
        if (f->signature)
            Py_DECREF(built);
        else
            f->signature = built;
    }
    return Py_NewRef(f->signature);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    return cleared(f) ? nullptr : Py_NewRef(f->annotations);
}
PyObject* get_globals(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    return cleared(f) ? nullptr : Py_NewRef(PyModule_GetDict(f->module));
}
// Reports the interpreter's function type, so that introspection which asks "is this
// a function?" (scikit-learn's metadata-request discovery among others) treats native
// functions exactly as the Python functions they stand in for.
PyObject* get_class(PyObject*, void*) { return Py_NewRef(&PyFunction_Type); }

PyObject* get_defaults(PyObject* self, void*) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::list out;
        const auto& params = f->spec->params;
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kind == Kind::Positional && params[i].dflt.tag != Default::Required)
                out.append(py::handle(PyTuple_GET_ITEM(f->defaults, i)));
        if (out.empty()) Py_RETURN_NONE;
        return PySequence_Tuple(out.ptr());
    });
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::dict out;
        const auto& params = f->spec->params;
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kind == Kind::KeywordOnly && params[i].dflt.tag != Default::Required)
                out[params[i].name] = py::handle(PyTuple_GET_ITEM(f->defaults, i));
        if (out.empty()) Py_RETURN_NONE;
        return out.release().ptr();
    });
}

PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_fn(self)->qualname); }

// __annotate__(format), the hook through which lazily evaluated annotations are read
// from 3.14 on (functools.wraps copies it instead of __annotations__, so a decorated
// native function keeps its annotations).  VALUE (1) and FORWARDREF (3) give the
// annotation objects, STRING (4) their source text; other formats are not offered.
PyObject* fn_annotate(PyObject* self, PyObject* format) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    const long fmt = PyLong_AsLong(format);
    if (fmt == -1 && PyErr_Occurred()) return nullptr;
    if (fmt != 1 && fmt != 3 && fmt != 4) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(f->annotations)) {
            py::handle value = item.second;
            if (fmt != 4 || PyUnicode_Check(value.ptr())) {
                out[item.first] = value;
            } else if (PyType_Check(value.ptr())) {
                py::object module = get_attr_or(value, "__module__", py::none());
                py::object name = value.attr("__qualname__");
                out[item.first] = (!module.is_none() && str(module) == "builtins")
                                      ? name
                                      : py::object(py::str(module) + py::str(".") + py::str(name));
            } else {
                out[item.first] = py::repr(value);
            }
        }
        return out.release().ptr();
    });
}

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {"__annotate__", fn_annotate, METH_O, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

py::object default_object(const Default& d) {
    switch (d.tag) {
        case Default::True: return py::bool_(true);
        case Default::False: return py::bool_(false);
        case Default::Int: return py::int_(d.i);
        case Default::Float: return py::float_(d.f);
        case Default::Str: return py::str(d.s);
        default: return py::none();
    }
}

}  // namespace

bool init_function_type() {
    PyTypeObject& t = FunctionType_;
    if (t.tp_flags & Py_TPFLAGS_READY) return true;
    t.tp_name = "brel.native_function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                 Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = fn_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_dealloc = fn_dealloc;
    t.tp_repr = fn_repr;
    t.tp_getset = fn_getset;
    t.tp_members = fn_members;
    t.tp_methods = fn_methods;
    return PyType_Ready(&t) == 0;
}

py::object make_function(const FunctionSpec& spec, py::handle module) {
    py::tuple defaults(spec.params.size());
    py::dict annotations;
    py::module_ builtins = py::module_::import("builtins");
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        defaults[i] = default_object(p.dflt);
        if (p.annotation.tag == Annotation::Builtin)
            annotations[p.name] = builtins.attr(p.annotation.text);
        else if (p.annotation.tag == Annotation::String)
            annotations[p.name] = py::str(p.annotation.text);
    }
    py::object module_name = module.attr("__name__");

    FunctionObject* f = PyObject_GC_New(FunctionObject, &FunctionType_);
    if (!f) throw_pending();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->module = Py_NewRef(module.ptr());
    f->module_name = module_name.release().ptr();
    f->doc = Py_NewRef(Py_None);
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_FromString(spec.qualname);
    f->defaults = defaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->signature = nullptr;
    f->spec = &spec;
    PyObject_GC_Track(f);
    if (!f->name || !f->qualname) {
        Py_DECREF(f);
        throw_pending();
    }
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

const FunctionSpec* spec_of(py::handle obj) {
    if (!obj || Py_TYPE(obj.ptr()) != &FunctionType_) return nullptr;
    return as_fn(obj.ptr())->spec;
}

py::object module_global(PyObject* module, const char* name) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    PyObject* value = PyDict_GetItemString(ns, name);
    if (value) return py::reinterpret_borrow<py::object>(value);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_pending();
}

py::handle Call::operator[](const char* name) const {
    for (size_t i = 0; i < spec.params.size(); ++i)
        if (std::strcmp(spec.params[i].name, name) == 0) {
            if (spec.params[i].kind == Kind::VarPositional) return varargs;
            if (spec.params[i].kind == Kind::VarKeyword) return varkw;
            return slots[i];
        }
    raise(PyExc_SystemError, std::string("brel: no parameter named ") + name);
}

py::object Call::g(const char* name) const { return module_global(module, name); }

// ---- helpers declared in py.h ----

std::vector<py::object> unpack(py::handle obj, size_t n) {
    PyObject* iter = PyObject_GetIter(obj.ptr());
    if (!iter) {
        // The interpreter's wording for an object that cannot be iterated at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj.ptr())->tp_name);
        }
        throw_pending();
    }
    py::object it = steal(iter);
    std::vector<py::object> out;
    while (PyObject* item = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(item);
#if PY_VERSION_HEX >= 0x030E0000
            // From 3.14 the interpreter also reports the length of a list, tuple or dict.
            PyObject* o = obj.ptr();
            if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o)) {
                const Py_ssize_t len = PyDict_CheckExact(o) ? PyDict_Size(o) : Py_SIZE(o);
                if (len > static_cast<Py_ssize_t>(n))
                    raise(PyExc_ValueError, "too many values to unpack (expected " +
                                                std::to_string(n) + ", got " +
                                                std::to_string(len) + ")");
            }
#endif
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(steal(item));
    }
    if (PyErr_Occurred()) throw_pending();
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(out.size()) + ")");
    return out;
}

py::object round_to_int(double value) {
    if (std::isnan(value)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(value)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return steal(PyLong_FromDouble(std::nearbyint(value)));
}

void warn(py::handle warnings_module, const std::string& message, py::handle category) {
    warnings_module.attr("warn")(message, category);
}

}  // namespace brel
