// Core layer of brel: the native function type (see function.h) and the call-time
// lookup of module-level names.
#include "core/function.h"
#include "core/arrays.h"

#include <structmember.h>

#include <cmath>
#include <cstring>
#include <new>

namespace brel {

// A new native function object for `spec` in `module` (defined below).
PyObject* new_function(const FunctionSpec& spec, py::handle module, py::handle qualname);

namespace {

// Layout of a native function object. fn_clear drops every owned reference except name and
// qualname, so cleared(), fn_repr and the name getters can still read those two after the
// collector has cleared the object; fn_dealloc releases them last.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Instance dict, reached through tp_dictoffset; null until first use.
    PyObject* dict;
    // Weak-reference list, reached through tp_weaklistoffset.
    PyObject* weakrefs;
    PyObject* module;       // the module whose namespace the function reads
    PyObject* module_name;  // __module__
    PyObject* doc;          // __doc__
    PyObject* name;
    PyObject* qualname;
    PyObject* defaults;     // tuple, one entry per parameter (None where required)
    PyObject* annotations;  // dict
    PyObject* signature;    // inspect.Signature, built on first use
    PyObject* owner;        // the class that defines a method (for super()), or null
    PyObject* closure;      // a nested function's captured values (tuple), or null
    PyObject* outer;        // the function that made a nested function, or null
    PyObject* code;         // __code__, built on first use
    // Not owned and never released: the spec must outlive every function object made from it.
    const FunctionSpec* spec;
};

// Zero-filled until init_function_type fills it in and readies it.
PyTypeObject FunctionType_ = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Unchecked cast: the caller must already know that `o` is of FunctionType_.
FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// True, with an error set, for a function whose references the collector has already
// cleared (it can still be reached from other garbage while a cycle is torn down).
bool cleared(const FunctionObject* f) {
    // These three are the references fn_clear nulls that calls and getters depend on; qualname
    // survives the clear, so it can name the function in the message.
    if (f->module && f->defaults && f->annotations) return false;
    PyErr_Format(PyExc_SystemError, "the function %U has been cleared", f->qualname);
    return true;
}

// Empty input gives an empty string; ['x', 'y', 'z'] gives "'x', 'y', and 'z'".
std::string quoted_list(const std::vector<const char*>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'  (the interpreter's wording)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Exactly two names take " and " without a comma; three or more take ", " and ", and "
        // before the last.
        if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// Messages are prefixed with the qualified name, as in "fit() takes 2 positional arguments but 3
// were given".
[[noreturn]] void type_error(const FunctionObject* f, const std::string& what) {
    raise(PyExc_TypeError, utf8_of(f->qualname) + "() " + what);
}

// Binds the vectorcall arguments to the parameter table, Python's way.
void bind_arguments(FunctionObject* f, Call& c, PyObject* const* args, size_t nargsf,
                    PyObject* kwnames) {
    // Each slot holds a borrowed reference or null for "not yet bound". The references come from
    // `args` or from f->defaults, both of which outlive the call.
    const auto& params = f->spec->params;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    c.slots.assign(params.size(), nullptr);

    // n_positional_defaults only feeds the "from N to M" wording of the too-many-arguments error.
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
    // Argument i goes to parameter i, so the table must list its positional-or-keyword parameters
    // first.
    for (Py_ssize_t i = 0; i < n_taken; ++i) c.slots[i] = args[i];
    if (nargs > n_positional) {
        if (var_positional < 0) {
            std::string takes;
            // With parameters (a, b=1) and three arguments: "takes from 1 to 2 positional
            // arguments but 3 were given".
            if (n_positional_defaults > 0)
                takes = "from " + std::to_string(n_positional - n_positional_defaults) + " to " +
                        std::to_string(n_positional) + " positional arguments";
            else
                takes = std::to_string(n_positional) +
                        (n_positional == 1 ? " positional argument" : " positional arguments");
            type_error(f, "takes " + takes + " but " + std::to_string(nargs) +
                              (nargs == 1 ? " was given" : " were given"));
        }
        // PyTuple_SET_ITEM takes over a reference, hence the Py_INCREF; the tuple then owns its
        // items while the slots stay borrowed.
        c.varargs = py::reinterpret_steal<py::tuple>(
            steal(PyTuple_New(nargs - n_positional)).release());
        for (Py_ssize_t i = n_positional; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(c.varargs.ptr(), i - n_positional, args[i]);
        }
    } else if (var_positional >= 0) {
        // A declared *args with no extra arguments still gets an empty tuple, never a leftover
        // one.
        c.varargs = py::tuple(0);
    }
    // A fresh dict for **kwargs on every call, filled by the keyword loop below.
    if (var_keyword >= 0) c.varkw = py::dict();

    // Keyword arguments.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Vectorcall places keyword values right after the positional ones, in the order of
        // kwnames.
        PyObject* value = args[nargs + k];
        int found = -1;
        // Only positional-or-keyword and keyword-only names match, so a keyword spelled like the
        // *args or **kwargs parameter goes to **kwargs or is rejected.
        for (size_t i = 0; i < params.size(); ++i) {
            if ((params[i].kind == Kind::Positional || params[i].kind == Kind::KeywordOnly) &&
                PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
                found = static_cast<int>(i);
                break;
            }
        }
        if (found >= 0) {
            // Filled already, by a positional argument or by an earlier keyword of the same name.
            if (c.slots[found])
                type_error(f, std::string("got multiple values for argument '") +
                                  params[found].name + "'");
            c.slots[found] = value;
        } else if (var_keyword >= 0) {
            // The dict takes its own references to key and value.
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
    // The defaults tuple is indexed like the parameter table, so slot i takes entry i.
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || c.slots[i]) continue;
        // Positional and keyword-only gaps are reported separately, positional first: for (a, b,
        // *, c) called with nothing, the error names 'a' and 'b' only.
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

// Calls run in this order: refuse a cleared function, enter the recursion guard, bind the
// arguments, run the implementation under a CallRecord, then leave the guard. The result is a new
// reference, or nullptr with an error set.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    // Native calls count towards the interpreter's recursion limit, as Python calls do.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* out = guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The call borrows the module, the stored defaults and the captured values:
        // keep them alive for its whole length.
        py::object module = py::reinterpret_borrow<py::object>(f->module);
        py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
        py::object closure = py::reinterpret_borrow<py::object>(f->closure);
        py::object owner = py::reinterpret_borrow<py::object>(f->owner);
        // The Call borrows f->module; the `module` holder above keeps it alive.
        Call c{*f->spec, self, f->module, {}, py::tuple(0), py::dict()};
        bind_arguments(f, c, args, nargsf, kwnames);
        CallRecord record(c.slots, c.varargs, c.varkw);
        // The inner guarded turns a failing implementation into a null result, so record.finish
        // still runs and sees it; release() hands the new reference on.
        PyObject* result = guarded<PyObject*>(nullptr, [&] { return f->spec->impl(c).release().ptr(); });
        return record.finish(result);
    });
    // Reached whether or not the body failed, so each successful Py_EnterRecursiveCall is matched.
    Py_LeaveRecursiveCall();
    return out;
}

// Binds like a Python function: read through a class, or with None, it yields itself; read through
// an instance, it yields a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Every owned reference except name and qualname is visited; those two are not, and fn_clear
// leaves them in place.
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
    Py_VISIT(f->owner);
    Py_VISIT(f->closure);
    Py_VISIT(f->outer);
    Py_VISIT(f->code);
    return 0;
}

// Breaks reference cycles. Afterwards cleared() reports true, so later calls and getters fail
// instead of reading null fields.
int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->outer);
    Py_CLEAR(f->code);
    return 0;
}

// Untracked first so the collector never sees a half-freed object; weak references are cleared
// while the fields are still intact.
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

// The annotation stored for `name`, or `fallback`, as a new reference.
py::object annotation_of(FunctionObject* f, const char* name, py::handle fallback) {
    py::dict annotations = py::reinterpret_borrow<py::dict>(f->annotations);
    py::str key(name);
    if (PyObject* value = PyDict_GetItemWithError(annotations.ptr(), key.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw_pending();
    return py::reinterpret_borrow<py::object>(fallback);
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
            // Required and variadic parameters get Parameter.empty; only the others take their
            // stored default.
            py::object dflt = (p.dflt.tag == Default::Required ||
                               p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword)
                                  ? empty
                                  : py::reinterpret_borrow<py::object>(
                                        PyTuple_GET_ITEM(f->defaults, i));
            // The annotations dict is mutable: hold what is read from it.
            py::object ann = annotation_of(f, p.name, empty);
            parameters.append(Parameter(p.name, Parameter.attr(kind), "default"_a = dflt,
                                        "annotation"_a = ann));
        }
        // The return annotation sits under the key "return", as in a Python function's
        // __annotations__.
        py::object returns = annotation_of(f, "return", inspect.attr("Signature").attr("empty"));
        return inspect.attr("Signature")(parameters, "return_annotation"_a = returns).release().ptr();
    });
}

// An attribute built on first use and kept in `slot`.  Building runs Python code,
// which may ask for the attribute itself: the first value kept wins.
PyObject* built_once(PyObject* self, PyObject* FunctionObject::*slot,
                     PyObject* (*build)(FunctionObject*)) {
    FunctionObject* f = as_fn(self);
    // A cached value is returned without the cleared() check; fn_clear nulls the cached slots, so
    // a cleared function reaches the check on its next read.
    if (!(f->*slot)) {
        if (cleared(f)) return nullptr;
        PyObject* built = build(f);
        if (!built) return nullptr;
        // Filled during the build by a nested read: that value is kept and ours is dropped, so
        // every read sees the same object.
        if (f->*slot)
            Py_DECREF(built);
        else
            f->*slot = built;
    }
    return Py_NewRef(f->*slot);
}

PyObject* get_signature(PyObject* self, void*) noexcept {
    return built_once(self, &FunctionObject::signature, build_signature);
}

// Name and qualname survive fn_clear, so these two getters need no cleared() check.
PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    // The live dict, not a copy: changes made through it show in __annotate__ and in a signature
    // not built yet.
    return cleared(f) ? nullptr : Py_NewRef(f->annotations);
}
PyObject* get_globals(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    // The module's own namespace, the same dict that module_global reads at call time.
    return cleared(f) ? nullptr : Py_NewRef(PyModule_GetDict(f->module));
}
// Reports the interpreter's function type, so that introspection which asks "is this
// a function?" (scikit-learn's metadata-request discovery among others) treats native
// functions exactly as the Python functions they stand in for.  A nested function
// reports its own type: serialisers that take any function for Python byte code
// (cloudpickle) must use its __reduce__ instead.
PyObject* get_class(PyObject* self, void*) {
    if (as_fn(self)->outer) return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return Py_NewRef(&PyFunction_Type);
}

// The built-in names the function sees (those of the running interpreter).
PyObject* get_builtins(PyObject*, void*) {
    // Without an error from PyEval_GetBuiltins, one is set here, so the getter never returns null
    // with no exception.
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (!builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no built-in names");
        return nullptr;
    }
    return Py_NewRef(builtins);
}

#if PY_VERSION_HEX >= 0x030C0000
// No native function is generic.
PyObject* get_type_params(PyObject*, void*) { return PyTuple_New(0); }
#endif

// The code object that stands for the native implementation: compiled from a `def`
// with the parameter table's names and kinds, in the extension file, so that its
// argument counts, names and flags, its name and qualified name and, for a nested
// function, its free variables (in the order of the captured values) are those of
// the function.  Its body only raises: the implementation is native.
py::object build_code(FunctionObject* f) {
    // For (a, b, *, c, **kw) the list reads "a, b, *, c, **kw"; for (a, *args, c) it reads "a,
    // *args, c", because *args already makes what follows keyword-only.
    const FunctionSpec& spec = *f->spec;
    std::string params;
    bool keyword_only = false;
    for (const Param& p : spec.params) {
        if (!params.empty()) params += ", ";
        switch (p.kind) {
            case Kind::Positional: break;
            case Kind::KeywordOnly:
                // The bare "*" goes in once, before the first keyword-only parameter, and only
                // when no *args came before it.
                if (!keyword_only) params += "*, ";
                keyword_only = true;
                break;
            case Kind::VarPositional: params += "*"; keyword_only = true; break;
            case Kind::VarKeyword: params += "**"; break;
        }
        params += p.name;
    }
    const char* raise_line =
        "raise NotImplementedError('a native function: its code object describes its "
        "signature only')\n";
    std::string source;
    if (spec.freevars.empty()) {
        // For a spec "fit" with (self, X): "def fit(self, X):" followed by the raising body.
        source = std::string("def ") + spec.name + "(" + params + "):\n    " + raise_line;
    } else {
        // A nested def that reads the captured names makes them its free variables.
        std::string names, reads;
        // For captured x and y this makes the assignment line "x = y = None" and the read line "x,
        // y, ": an expression statement that makes both free in the inner def.
        for (const char* v : spec.freevars) {
            names += std::string(v) + " = ";
            reads += std::string(v) + ", ";
        }
        source = "def outer():\n    " + names + "None\n    def " + spec.name + "(" + params +
                 "):\n        " + reads + "\n        " + raise_line + "    return " + spec.name +
                 "\n";
    }
    // The code object's file name: the module's __file__ when it is a str, otherwise "<" plus the
    // module name plus ">".
    py::object file = get_attr_or(py::handle(f->module), "__file__", py::none());
    if (!PyUnicode_Check(file.ptr()))
        file = py::str("<") + py::str(py::handle(f->module_name)) + py::str(">");
    py::object module_code =
        steal(Py_CompileString(source.c_str(), str(file).c_str(), Py_file_input));
    // The function's code object is among the constants of the module's (and of the
    // enclosing function's, for a nested one).
    auto find = [&](py::handle code, const char* name) -> py::object {
        for (py::handle c : code.attr("co_consts"))
            if (PyCode_Check(c.ptr()) && str(c.attr("co_name")) == name)
                return py::reinterpret_borrow<py::object>(c);
        return py::object();
    };
    py::object code = find(module_code, spec.freevars.empty() ? spec.name : "outer");
    if (code && !spec.freevars.empty()) code = find(code, spec.name);
    if (!code) raise(PyExc_SystemError, std::string("brel: no code object for ") + spec.name);
    py::dict changes;
    changes["co_firstlineno"] = 1;
    if (!spec.freevars.empty()) {
        py::tuple freevars(spec.freevars.size());
        for (size_t i = 0; i < spec.freevars.size(); ++i) freevars[i] = py::str(spec.freevars[i]);
        // co_freevars follows spec.freevars, which is the order of the captured tuple that
        // get_closure and Call::cell index.
        changes["co_freevars"] = freevars;
    }
    // Carries the current qualified name; name_method drops the cached code whenever it renames.
    changes["co_qualname"] = py::handle(f->qualname);
    return code.attr("replace")(**changes);
}

PyObject* get_code(PyObject* self, void*) noexcept {
    // The guarded wrapper turns a failed build into the nullptr that built_once passes on.
    return built_once(self, &FunctionObject::code, [](FunctionObject* f) {
        return guarded<PyObject*>(nullptr, [&] { return build_code(f).release().ptr(); });
    });
}

// The stored defaults of the parameters of one kind: a tuple for positional
// parameters (__defaults__), a dict for keyword-only ones (__kwdefaults__); None when
// there are none.
PyObject* defaults_of_kind(PyObject* self, Kind kind) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::list values;
        py::dict by_name;
        const auto& params = f->spec->params;
        for (size_t i = 0; i < params.size(); ++i) {
            if (params[i].kind != kind || params[i].dflt.tag == Default::Required) continue;
            py::handle value = PyTuple_GET_ITEM(f->defaults, i);
            values.append(value);
            by_name[params[i].name] = value;
        }
        if (values.empty()) Py_RETURN_NONE;
        if (kind == Kind::KeywordOnly) return by_name.release().ptr();
        return PySequence_Tuple(values.ptr());
    });
}

PyObject* get_defaults(PyObject* self, void*) noexcept { return defaults_of_kind(self, Kind::Positional); }
PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return defaults_of_kind(self, Kind::KeywordOnly); }

// A function pickles by reference to its qualified name; a nested function as the
// call `enclosing._closure(name, captured)`, so only its captured values travel.
PyObject* fn_reduce(PyObject* self, PyObject*) noexcept {
    FunctionObject* f = as_fn(self);
    if (!f->outer) return Py_NewRef(f->qualname);
    if (cleared(f) || !f->closure) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::object make = py::handle(f->outer).attr("_closure");
        return py::make_tuple(make, py::make_tuple(py::handle(f->name), py::handle(f->closure)))
            .release()
            .ptr();
    });
}

// enclosing._closure(name, captured): remakes a nested function of `enclosing`.
PyObject* fn_closure(PyObject* self, PyObject* args) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    PyObject *name, *captured;
    // `name` must be a str and `captured` a tuple; anything else fails with the usual argument
    // error.
    if (!PyArg_ParseTuple(args, "UO!:_closure", &name, &PyTuple_Type, &captured)) return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        for (const FunctionSpec* inner : f->spec->locals) {
            if (PyUnicode_CompareWithASCIIString(name, inner->name) != 0) continue;
            if (static_cast<size_t>(PyTuple_GET_SIZE(captured)) != inner->freevars.size())
                raise(PyExc_ValueError, std::string(inner->name) + " captures " +
                                            std::to_string(inner->freevars.size()) + " values");
            py::object qualname = py::str(f->qualname) + py::str(".<locals>.") + py::str(name);
            PyObject* made = new_function(*inner, py::handle(f->module), qualname);
            FunctionObject* g = as_fn(made);
            // new_function leaves closure and outer null; they are set only here.
            g->closure = Py_NewRef(captured);
            g->outer = Py_NewRef(self);
            return made;
        }
        PyErr_Format(PyExc_AttributeError, "%U has no nested function %R", f->qualname, name);
        throw_pending();
    });
}

// The captured values as cells, as a Python closure's __closure__ holds them.
PyObject* get_closure(PyObject* self, void*) noexcept {
    FunctionObject* f = as_fn(self);
    if (!f->closure) Py_RETURN_NONE;
    const Py_ssize_t n = PyTuple_GET_SIZE(f->closure);
    PyObject* cells = PyTuple_New(n);
    if (!cells) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = PyCell_New(PyTuple_GET_ITEM(f->closure, i));
        if (!cell) {
            // PyTuple_New fills the items with null, so a partly filled tuple can be released
            // safely.
            Py_DECREF(cells);
            return nullptr;
        }
        PyTuple_SET_ITEM(cells, i, cell);
    }
    return cells;
}

// __annotate__(format), the hook through which lazily evaluated annotations are read
// from 3.14 on (functools.wraps copies it instead of __annotations__, so a decorated
// native function keeps its annotations).  VALUE (1) and FORWARDREF (3) give the
// annotation objects, STRING (4) their source text; other formats are not offered.
PyObject* fn_annotate(PyObject* self, PyObject* format) noexcept {
    FunctionObject* f = as_fn(self);
    if (cleared(f)) return nullptr;
    const long fmt = PyLong_AsLong(format);
    // -1 is also a valid value, so only a pending error marks a failed conversion.
    if (fmt == -1 && PyErr_Occurred()) return nullptr;
    if (fmt != 1 && fmt != 3 && fmt != 4) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::dict out;
        // A snapshot of the items, each held: repr() and attribute lookups below run
        // Python code, which may change the dict.
        py::list items = steal(PyDict_Items(f->annotations));
        for (py::handle item : items) {
            py::object key = item[py::int_(0)];
            py::object value = item[py::int_(1)];
            // Example for STRING: a str annotation stays as it is; int becomes "int"; a class from
            // module pkg.mod becomes "pkg.mod.Name"; any other object becomes its repr. VALUE and
            // FORWARDREF return a fresh copy of the stored dict.
            if (fmt != 4 || PyUnicode_Check(value.ptr())) {
                out[key] = value;
            } else if (PyType_Check(value.ptr())) {
                py::object module = get_attr_or(value, "__module__", py::none());
                py::object name = value.attr("__qualname__");
                out[key] = (!module.is_none() && str(module) == "builtins")
                               ? name
                               : py::object(py::str(module) + py::str(".") + py::str(name));
            } else {
                out[key] = py::repr(value);
            }
        }
        return out.release().ptr();
    });
}

// Every entry except __dict__ has no setter, so assigning those attributes raises.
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
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, nullptr, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Writable members; T_OBJECT reads a null field as None, so a deleted __doc__ reads as None.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// _closure serves both make_closure and unpickling, so nested functions made at run time and
// unpickled ones come out the same way.
PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                            {"_closure", fn_closure, METH_VARARGS, nullptr},
                            {"__annotate__", fn_annotate, METH_O, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

// Literal defaults. Every other tag, Required included, yields None: the placeholder the defaults
// tuple keeps for a required parameter. Computed defaults never reach here, because new_function
// evaluates them itself.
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

// Idempotent: a readied type returns at once. It must have succeeded before new_function
// allocates. tp_call routes ordinary calls through the vectorcall slot, and the method-descriptor
// flag lets the interpreter call methods without building bound-method objects, which fits the
// binding in fn_descr_get.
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

namespace {

// Evaluates a Python expression of a table (a computed default or an evaluated
// annotation) in a copy of the module namespace, with the built-ins.
py::object evaluate(const char* expr, py::handle module) {
    // Names that the expression binds, as with :=, stay in the copy. Any name it reads must
    // already be defined in the module when the function is created.
    py::dict globals = steal(PyDict_Copy(PyModule_GetDict(module.ptr())));
    if (!globals.contains("__builtins__")) globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
    return steal(PyRun_String(expr, Py_eval_input, globals.ptr(), globals.ptr()));
}

// Builtin looks the text up in builtins (e.g. "int" gives int); String keeps the text as a forward
// reference; any other tag gives an empty object, which new_function treats as "no annotation".
py::object annotation_object(const Annotation& a, py::handle module) {
    switch (a.tag) {
        case Annotation::Builtin: return py::module_::import("builtins").attr(a.text);
        case Annotation::String: return py::str(a.text);
        case Annotation::Evaluated: return evaluate(a.text, module);
        default: return py::object();
    }
}

}  // namespace

PyObject* new_function(const FunctionSpec& spec, py::handle module, py::handle qualname) {
    // Defaults and annotations are built before the object exists, so a failing evaluation throws
    // with nothing to undo.
    py::tuple defaults(spec.params.size());
    py::dict annotations;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        // A computed default is evaluated once, here, and the same object serves every call that
        // omits the argument.
        defaults[i] = p.dflt.tag == Default::Computed ? evaluate(p.dflt.s, module)
                                                       : default_object(p.dflt);
        if (py::object a = annotation_object(p.annotation, module)) annotations[p.name] = a;
    }
    if (py::object a = annotation_object(spec.returns, module)) annotations["return"] = a;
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
    f->qualname = Py_NewRef(qualname.ptr());
    f->defaults = defaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->signature = nullptr;
    f->owner = nullptr;
    f->closure = nullptr;
    f->outer = nullptr;
    f->code = nullptr;
    f->spec = &spec;
    // Tracked only once every field is set, since traverse reads them all.
    PyObject_GC_Track(f);
    // A failed intern is handled after tracking so that fn_dealloc, which untracks, can release
    // the object as usual.
    if (!f->name) {
        Py_DECREF(f);
        throw_pending();
    }
    return reinterpret_cast<PyObject*>(f);
}

py::object make_function(const FunctionSpec& spec, py::handle module) {
    // Without a qualified name in the spec, the plain name serves.
    py::str qualname(spec.qualname ? spec.qualname : spec.name);
    return py::reinterpret_steal<py::object>(new_function(spec, module, qualname));
}

py::object make_closure(const FunctionSpec& spec, const Call& enclosing,
                        std::initializer_list<py::handle> captured) {
    py::tuple values(captured.size());
    size_t i = 0;
    for (py::handle v : captured) values[i++] = v;
    // Goes through the running function's _closure, the same path unpickling takes;
    // enclosing.function is that running function object.
    py::object made = steal(PyObject_CallMethod(enclosing.function, "_closure", "sO", spec.name,
                                                values.ptr()));
    // Catches a name that leads _closure to a different spec; its loop takes the first local of
    // that name.
    if (spec_of(made) != &spec) raise(PyExc_SystemError, "brel: nested function mismatch");
    return made;
}

// A no-op for any other object, and for a spec that carries its own qualified name.
void name_method(py::handle function, const char* qualname) {
    if (Py_TYPE(function.ptr()) != &FunctionType_) return;
    FunctionObject* f = as_fn(function.ptr());
    if (f->spec->qualname) return;
    PyObject* name = PyUnicode_FromString(qualname);
    if (!name) throw_pending();
    Py_SETREF(f->qualname, name);
    // __code__ holds co_qualname, so it is rebuilt on next use; the signature does not depend on
    // the name and is kept.
    Py_CLEAR(f->code);  // built under the old name
}

// Replaces any earlier owner, releasing it; super_attr reads the owner.
void adopt_method(py::handle function, py::handle owner) {
    if (Py_TYPE(function.ptr()) != &FunctionType_) return;
    Py_XSETREF(as_fn(function.ptr())->owner, Py_NewRef(owner.ptr()));
}

// Slot 0 is the instance. Each later parameter becomes an attribute of the same name holding its
// bound value, e.g. (self, alpha=1.0) sets self.alpha = 1.0.
py::object store_parameters(Call& c) {
    py::handle self = c.slots[0];
    for (size_t i = 1; i < c.spec.params.size(); ++i)
        set_attr(self, c.spec.params[i].name, c.slots[i]);
    return py::none();
}

void require_target(py::handle estimator, py::handle y) {
    if (!y.is_none()) return;
    py::object name = estimator.attr("__class__").attr("__name__");
    // E.g. "This MyModel estimator requires y to be passed, but the target y is None."
    raise(PyExc_ValueError, py::str("This ") + fstring(name) +
                                py::str(" estimator requires y to be passed, but the target y is None."));
}

const FunctionSpec* spec_of(py::handle obj) {
    // Null for a null handle and for any object whose type is not exactly the native function
    // type.
    if (!obj || Py_TYPE(obj.ptr()) != &FunctionType_) return nullptr;
    return as_fn(obj.ptr())->spec;
}

// Module namespace first, then the built-ins, then a NameError in the interpreter's wording.
// PyDict_GetItemString suppresses lookup errors, so a failing lookup reads as absent.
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

// Variadic parameters yield their tuple or dict. Any other yields its bound slot, a borrowed
// handle valid for the call. An unknown name raises SystemError.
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

// Module namespace only, without the built-ins and without raising: an unbound name gives an empty
// object, which callers must test.
py::object Call::bound(const char* name) const {
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
    return py::reinterpret_borrow<py::object>(value);
}

py::object Call::cell(const char* name) const {
    FunctionObject* f = as_fn(function);
    // The captured value sits at the name's index in spec.freevars; a missing tuple or a size
    // mismatch falls through to the error.
    for (size_t i = 0; i < spec.freevars.size(); ++i)
        if (std::strcmp(spec.freevars[i], name) == 0 && f->closure &&
            static_cast<size_t>(PyTuple_GET_SIZE(f->closure)) == spec.freevars.size())
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->closure, i));
    raise(PyExc_SystemError, std::string("brel: no captured value named ") + name);
}

// Equivalent to zero-argument super() in a method: super(owner, first argument) and then the
// attribute. The errors use the interpreter's wording when either part is missing.
py::object Call::super_attr(const char* name) const {
    FunctionObject* f = as_fn(function);
    if (!f->owner) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    if (slots.empty() || !slots[0]) raise(PyExc_RuntimeError, "super(): no arguments");
    py::object bound = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                          f->owner, slots[0], nullptr));
    return bound.attr(name);
}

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
    // Pulling stops at item n+1, so an endless iterator still ends with "too many values".
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check below tells
    // the two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(item);
#if PY_VERSION_HEX >= 0x030E0000
            // From 3.14 the interpreter also reports the length of a list, tuple or dict.
            PyObject* o = obj.ptr();
            if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o)) {
                // On 3.14 and later, unpacking [1, 2, 3] into 2 says "(expected 2, got 3)"; other
                // iterables keep the shorter message.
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
    // Unpacking (1,) into 2: "not enough values to unpack (expected 2, got 1)".
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                    ", got " + std::to_string(out.size()) + ")");
    return out;
}

// Python's str % tuple; the arguments always form a tuple, so a single tuple argument is formatted
// as one value.
py::str percent(const char* fmt, std::initializer_list<py::handle> args) {
    py::tuple values(args.size());
    size_t i = 0;
    for (py::handle a : args) values[i++] = a;
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Format(py::str(fmt).ptr(), values.ptr())).release());
}

// format(obj) with an empty spec, the text f"{obj}" would give.
py::str fstring(py::handle obj) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(obj.ptr(), nullptr)).release());
}

py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict out;
    // A key given twice keeps its last value.
    for (const auto& item : items) out[py::str(item.first)] = item.second;
    return out;
}

namespace {

// The interpreter's name for a callable in call errors: "module.qualname()".
std::string function_str(py::handle callable) {
    // A callable with module pkg.mod and qualname Est.fit gives "pkg.mod.Est.fit()"; one from
    // builtins gives "len()"; without a __qualname__ it falls back to str(callable), with no "()".
    py::object qualname = get_attr_or(callable, "__qualname__", py::none());
    if (qualname.is_none()) return str(callable);
    py::object module = get_attr_or(callable, "__module__", py::none());
    if (!module.is_none() && !(PyUnicode_Check(module.ptr()) && str(module) == "builtins"))
        return str(module) + "." + str(qualname) + "()";
    return str(qualname) + "()";
}

}  // namespace

// Merges a ** mapping into kwargs in place, the copy of the dict handle sharing the caller's dict.
// It checks, in the interpreter's wording, that the mapping is a dict or has keys(), that every
// key is a str and that no key is given twice. A null or None mapping adds nothing.
void merge_keywords(py::handle callable, py::dict kwargs, py::handle more) {
    if (more && !more.is_none()) {
        if (!PyDict_Check(more.ptr()) && !has_attr(more, "keys"))
            raise(PyExc_TypeError, function_str(callable) + " argument after ** must be a mapping, not " +
                                       Py_TYPE(more.ptr())->tp_name);
        py::object keys = more.attr("keys")();
        for (py::handle key : keys) {
            if (!PyUnicode_Check(key.ptr()))
                raise(PyExc_TypeError, function_str(callable) + " keywords must be strings");
            if (kwargs.contains(key)) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for keyword argument '%U'",
                             function_str(callable).c_str(), key.ptr());
                throw_pending();
            }
            // Values are read with more[key], so any mapping with keys() and item access works.
            kwargs[key] = more[key];
        }
    }
}

py::object call_merged(py::handle callable, py::tuple args, py::dict kwargs, py::handle more) {
    merge_keywords(callable, kwargs, more);
    return steal(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

py::object round_to_int(double value) {
    if (std::isnan(value)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(value)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return steal(PyLong_FromDouble(std::nearbyint(value)));
}

// Goes through the warnings module that was passed in, so its filters decide whether the warning
// shows.
void warn(py::handle warnings_module, const std::string& message, py::handle category) {
    warnings_module.attr("warn")(message, category);
}

}  // namespace brel
