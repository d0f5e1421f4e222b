// Core layer of brel: a meta-path finder and loader serving every brel module from
// the one extension file, from a table of served modules that the caller provides.
#include "core/module_tree.h"

#include <cstring>

namespace brel {

namespace {

using Entry = ServedModule;

const Entry* table = nullptr;
size_t table_size = 0;

const Entry* find_entry(PyObject* name) {
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!s) {
        PyErr_Clear();
        return nullptr;
    }
    for (size_t i = 0; i < table_size; ++i)
        if (std::strcmp(table[i].name, s) == 0) return &table[i];
    return nullptr;
}

struct FinderObject {
    PyObject_HEAD
    PyObject* origin;  // path of the extension file
};

PyTypeObject FinderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(kwlist),
                                     &fullname, &path, &target))
        return nullptr;
    const Entry* e = find_entry(fullname);
    if (!e) Py_RETURN_NONE;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::object ModuleSpec = py::module_::import("importlib.machinery").attr("ModuleSpec");
        py::object spec = ModuleSpec(py::handle(fullname), py::handle(self),
                                     "origin"_a = py::handle(reinterpret_cast<FinderObject*>(self)->origin),
                                     "is_package"_a = e->is_package);
        spec.attr("has_location") = true;
        return spec.release().ptr();
    });
}

PyObject* finder_create_module(PyObject*, PyObject* spec) noexcept {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    const Entry* e = find_entry(name);
    if (!e) {
        PyErr_Format(PyExc_ImportError, "brel does not serve the module %R", name);
        Py_DECREF(name);
        return nullptr;
    }
    Py_DECREF(name);
    return PyModule_FromDefAndSpec(e->def, spec);
}

PyObject* finder_exec_module(PyObject*, PyObject* module) noexcept {
    PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
    if (!def) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "not a brel module");
        return nullptr;
    }
    if (PyModule_ExecDef(module, def) < 0) return nullptr;
    Py_RETURN_NONE;
}

void finder_dealloc(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FinderObject*>(self)->origin);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", finder_create_module, METH_O, nullptr},
    {"exec_module", finder_exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void install_module_tree(py::handle origin, const ServedModule* served, size_t count) {
    table = served;
    table_size = count;
    if (!(FinderType.tp_flags & Py_TPFLAGS_READY)) {
        FinderType.tp_name = "brel.ModuleTreeFinder";
        FinderType.tp_basicsize = sizeof(FinderObject);
        FinderType.tp_flags = Py_TPFLAGS_DEFAULT;
        FinderType.tp_dealloc = finder_dealloc;
        FinderType.tp_methods = finder_methods;
        if (PyType_Ready(&FinderType) < 0) throw_pending();
    }
    FinderObject* finder = PyObject_New(FinderObject, &FinderType);
    if (!finder) throw_pending();
    finder->origin = Py_NewRef(origin.ptr());
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(finder));

    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(meta_path)) - 1; i >= 0; --i)
        if (Py_TYPE(PyList_GET_ITEM(meta_path.ptr(), i)) == &FinderType)
            if (PySequence_DelItem(meta_path.ptr(), i) < 0) throw_pending();
    if (PyList_Insert(meta_path.ptr(), 0, owned.ptr()) < 0) throw_pending();
}

}  // namespace brel
