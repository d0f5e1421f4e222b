// Core layer of brel: module definitions, import statements and the class builder.
#include "core/module.h"

#include <string>
#include <vector>

namespace brel {

ModuleDef::ModuleDef(const char* name, int (*exec)(PyObject*)) {
    int n = 0;
    slots[n++] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
#if PY_VERSION_HEX >= 0x030C0000
    slots[n++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
    slots[n] = {0, nullptr};
    def = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}

void import_as(py::handle module, const char* name, const char* alias) {
    bind(module, alias, steal(PyImport_ImportModule(name)));
}

void import_from(py::handle module, const char* source, std::initializer_list<const char*> names) {
    py::object src = steal(PyImport_ImportModule(source));
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(src.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
            PyErr_Clear();
            // A submodule that is loaded but not yet bound on its package.
            std::string full = std::string(source) + "." + name;
            PyObject* sub = PyImport_GetModule(py::str(full).ptr());
            if (!sub) {
                if (PyErr_Occurred()) throw_pending();
                py::object file = get_attr_or(src, "__file__", py::none());
                std::string where = file.is_none() ? "unknown location" : str(file);
                py::object err = py::module_::import("builtins").attr("ImportError")(
                    std::string("cannot import name '") + name + "' from '" + source + "' (" +
                        where + ")",
                    "name"_a = source, "path"_a = file);
                PyErr_SetObject(PyExc_ImportError, err.ptr());
                throw_pending();
            }
            value = sub;
        }
        bind(module, name, steal(value));
    }
}

void bind(py::handle module, const char* name, py::handle value) {
    if (PyObject_SetAttrString(module.ptr(), name, value.ptr()) < 0) throw_pending();
}

py::object def_function(py::handle module, const FunctionSpec& spec) {
    py::object f = make_function(spec, module);
    bind(module, spec.name, f);
    return f;
}

py::object def_class(py::handle module, const char* name, py::tuple bases, ClassBody body) {
    // The most derived metaclass among the bases, as a class statement picks it.
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (py::handle base : bases) {
        py::handle base_meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta.ptr()),
                             reinterpret_cast<PyTypeObject*>(base_meta.ptr())))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base_meta.ptr()),
                             reinterpret_cast<PyTypeObject*>(meta.ptr()))) {
            meta = py::reinterpret_borrow<py::object>(base_meta);
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    // Native methods take their qualified names before the class is made: whatever
    // runs while it is made (__init_subclass__, a metaclass) may wrap them, copying the
    // name the method has at that moment, and the wrapper must pickle by that name.
    // So does the native function inside a decorator's wrapper, and the wrapper its
    // name.
    std::vector<py::object> methods;  // the native functions of the body, in order
    for (const auto& item : body) {
        const std::string qualname = std::string(name) + "." + item.first;
        py::handle value = item.second;
        if (spec_of(value)) {
            name_method(value, qualname.c_str());
            methods.push_back(py::reinterpret_borrow<py::object>(value));
            continue;
        }
        py::object wrapped = get_attr_or(value, "__wrapped__", py::none());
        if (!spec_of(wrapped)) continue;
        name_method(wrapped, qualname.c_str());
        methods.push_back(wrapped);
        py::object wrapper_name = get_attr_or(value, "__qualname__", py::none());
        if (!wrapper_name.is_none() && str(wrapper_name) == item.first)
            set_attr(value, "__qualname__", wrapped.attr("__qualname__"));
    }

    py::object ns = has_attr(meta, "__prepare__") ? meta.attr("__prepare__")(name, bases)
                                                 : py::dict();
    ns[py::str("__module__")] = module.attr("__name__");
    ns[py::str("__qualname__")] = py::str(name);
    for (const auto& item : body) ns[py::str(item.first)] = item.second;
    py::object cls = meta(name, bases, ns);
    // Then they learn their class, for super().
    for (const py::object& method : methods) adopt_method(method, cls);
    bind(module, name, cls);
    return cls;
}

}  // namespace brel
