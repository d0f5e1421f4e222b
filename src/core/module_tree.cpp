// Core layer of brel: a meta-path finder and loader serving every brel module from
// the one extension file, from a table of served modules that the caller provides;
// and the path-entry importer that makes each package's __path__ listable.
#include "core/module_tree.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brel {

namespace {

using Entry = ServedModule;

const Entry* table = nullptr;
size_t table_size = 0;
PyObject* current_finder = nullptr;  // the installed finder (owned)
PyObject* package_entries = nullptr;  // {path entry: package name} (owned)

// The row of a served module by its full name, compared as the whole string: a name
// with an embedded NUL (or any character the table's names lack) is no row's.
const Entry* find_entry(PyObject* name) {
    if (!PyUnicode_Check(name)) return nullptr;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &size);
    if (!s) {  // lone surrogates: no served name has them
        PyErr_Clear();
        return nullptr;
    }
    for (size_t i = 0; i < table_size; ++i)
        if (std::strlen(table[i].name) == static_cast<size_t>(size) &&
            std::memcmp(table[i].name, s, static_cast<size_t>(size)) == 0)
            return &table[i];
    return nullptr;
}

// The row whose definition a module object was created from, or null for a module the
// finder did not create (another extension's, a Python module, brel's root package).
const Entry* entry_of_module(PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) {
        PyErr_Clear();
        return nullptr;
    }
    for (size_t i = 0; i < table_size; ++i)
        if (table[i].def == def) return &table[i];
    return nullptr;
}

// The names of the packages: the rows marked as packages and every dotted prefix of a
// row's name (the root).
std::vector<std::string> package_names() {
    std::vector<std::string> out;
    auto add = [&](const std::string& name) {
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    for (size_t i = 0; i < table_size; ++i) {
        const std::string name = table[i].name;
        for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
            add(name.substr(0, dot));
        if (table[i].is_package) add(name);
    }
    return out;
}

struct FinderObject {
    PyObject_HEAD
    PyObject* origin;  // path of the extension file
};

PyTypeObject FinderType = {PyVarObject_HEAD_INIT(nullptr, 0)};

py::object path_entry(py::handle origin, const std::string& package) {
    py::list parts;
    parts.append(origin);
    size_t start = 0;
    for (size_t dot = package.find('.');; dot = package.find('.', start)) {
        parts.append(py::str(package.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return py::module_::import("os").attr("path").attr("join")(*parts);
}

// The ModuleSpec of a served module, loaded by `finder`.
py::object make_spec(PyObject* finder, PyObject* fullname, const Entry* e) {
    py::object ModuleSpec = py::module_::import("importlib.machinery").attr("ModuleSpec");
    py::object spec = ModuleSpec(py::handle(fullname), py::handle(finder),
                                 "origin"_a = py::handle(reinterpret_cast<FinderObject*>(finder)->origin),
                                 "is_package"_a = e->is_package);
    spec.attr("has_location") = true;
    if (e->is_package) spec.attr("submodule_search_locations") = package_path(e->name);
    return spec;
}

PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(kwlist),
                                     &fullname, &path, &target))
        return nullptr;
    const Entry* e = find_entry(fullname);
    if (!e) Py_RETURN_NONE;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return make_spec(self, fullname, e).release().ptr();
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

// Runs the body of a module that create_module made (again, for importlib.reload).
// Any other module is refused, as a loader refuses modules it cannot handle.
PyObject* finder_exec_module(PyObject*, PyObject* module) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "exec_module() argument must be a module, not %.200s",
                     Py_TYPE(module)->tp_name);
        return nullptr;
    }
    const Entry* e = entry_of_module(module);
    if (!e) {
        PyObject* name = PyModule_GetNameObject(module);
        if (!name) {
            PyErr_Clear();
            name = Py_NewRef(Py_None);
        }
        PyObject* message =
            PyUnicode_FromFormat("brel's module finder did not create the module %R and does not execute it", name);
        if (message) {
            PyErr_SetImportError(message, name, nullptr);
            Py_DECREF(message);
        }
        Py_DECREF(name);
        return nullptr;
    }
    if (PyModule_ExecDef(module, e->def) < 0) return nullptr;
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

// ---- the path-entry importer of a package ----
// The type itself is the path hook: ModuleTreeImporter(entry) makes the importer of a
// package's path entry and raises ImportError for any other path, so that every other
// entry of sys.path or of a package's __path__ goes on to the next hook.

struct ImporterObject {
    PyObject_HEAD
    PyObject* path;     // the path entry
    PyObject* package;  // the package's full name
};

PyTypeObject ImporterType = {PyVarObject_HEAD_INIT(nullptr, 0)};

ImporterObject* as_importer(PyObject* o) { return reinterpret_cast<ImporterObject*>(o); }

PyObject* importer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"path", nullptr};
    PyObject* path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ModuleTreeImporter",
                                     const_cast<char**>(kwlist), &path))
        return nullptr;
    PyObject* package = nullptr;
    if (PyUnicode_Check(path) && package_entries) {
        package = PyDict_GetItemWithError(package_entries, path);  // borrowed
        if (!package && PyErr_Occurred()) return nullptr;
    }
    if (!package) {
        PyObject* message = PyUnicode_FromString("not a brel package path");
        if (!message) return nullptr;
        PyErr_SetImportError(message, nullptr, path);
        Py_DECREF(message);
        return nullptr;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_importer(self)->path = Py_NewRef(path);
    as_importer(self)->package = Py_NewRef(package);
    return self;
}

void importer_dealloc(PyObject* self) {
    Py_CLEAR(as_importer(self)->path);
    Py_CLEAR(as_importer(self)->package);
    Py_TYPE(self)->tp_free(self);
}

PyObject* importer_repr(PyObject* self) {
    return PyUnicode_FromFormat("ModuleTreeImporter(%R)", as_importer(self)->path);
}

// The direct children of the importer's package, in name order: (name, is_package).
std::vector<std::pair<std::string, bool>> children(PyObject* self) {
    const std::string prefix = utf8_of(as_importer(self)->package) + ".";
    std::vector<std::pair<std::string, bool>> out;
    for (size_t i = 0; i < table_size; ++i) {
        const std::string name = table[i].name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string child = name.substr(prefix.size());
        if (child.empty() || child.find('.') != std::string::npos) continue;
        out.emplace_back(child, table[i].is_package);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// find_spec(fullname, target=None): the module spec of a child of the package, or None.
PyObject* importer_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"fullname", "target", nullptr};
    PyObject *fullname, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:find_spec", const_cast<char**>(kwlist),
                                     &fullname, &target))
        return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const Entry* e = find_entry(fullname);
        if (!e || !current_finder) Py_RETURN_NONE;
        const std::string prefix = utf8_of(as_importer(self)->package) + ".";
        const std::string name = e->name;
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            name.find('.', prefix.size()) != std::string::npos)
            Py_RETURN_NONE;
        return make_spec(current_finder, fullname, e).release().ptr();
    });
}

// iter_modules(prefix=''): what pkgutil.iter_modules lists for the package's path
// entry, (prefix + name, is_package) for each child; nothing is imported.
PyObject* importer_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"prefix", nullptr};
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules", const_cast<char**>(kwlist),
                                     &prefix))
        return nullptr;
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        py::object head = prefix ? py::reinterpret_borrow<py::object>(prefix) : py::str("");
        py::list out;
        for (const auto& child : children(self))
            out.append(py::make_tuple(head + py::str(child.first), py::bool_(child.second)));
        return out.release().ptr();
    });
}

PyObject* importer_invalidate_caches(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"iter_modules",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"invalidate_caches", importer_invalidate_caches, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Removes the entries of `list` whose identity test `is_ours` passes, then puts
// `item` first.
template <class Test>
void put_first(py::handle list, py::handle item, Test is_ours) {
    if (!PyList_Check(list.ptr())) raise(PyExc_TypeError, "brel: sys.meta_path and sys.path_hooks must be lists");
    for (Py_ssize_t i = PyList_GET_SIZE(list.ptr()) - 1; i >= 0; --i)
        if (is_ours(PyList_GET_ITEM(list.ptr(), i)))
            if (PySequence_DelItem(list.ptr(), i) < 0) throw_pending();
    if (PyList_Insert(list.ptr(), 0, item.ptr()) < 0) throw_pending();
}

// Readies one of the static types of the module tree, once.
void ready_type(PyTypeObject& type, const char* name, size_t size, destructor dealloc,
                PyMethodDef* methods) {
    if (type.tp_flags & Py_TPFLAGS_READY) return;
    type.tp_name = name;
    type.tp_basicsize = static_cast<Py_ssize_t>(size);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = dealloc;
    type.tp_methods = methods;
    if (PyType_Ready(&type) < 0) throw_pending();
}

}  // namespace

py::list package_path(const char* package) {
    py::list out;
    if (!package_entries) return out;
    py::str name(package);
    for (auto item : py::reinterpret_borrow<py::dict>(package_entries))
        if (compare(item.second, name, Py_EQ)) out.append(item.first);
    return out;
}

void install_module_tree(py::handle origin, const ServedModule* served, size_t count) {
    table = served;
    table_size = count;
    ready_type(FinderType, "brel.ModuleTreeFinder", sizeof(FinderObject), finder_dealloc,
               finder_methods);
    if (!(ImporterType.tp_flags & Py_TPFLAGS_READY)) {
        ImporterType.tp_new = importer_new;
        ImporterType.tp_repr = importer_repr;
    }
    ready_type(ImporterType, "brel.ModuleTreeImporter", sizeof(ImporterObject), importer_dealloc,
               importer_methods);
    FinderObject* finder = PyObject_New(FinderObject, &FinderType);
    if (!finder) throw_pending();
    finder->origin = Py_NewRef(origin.ptr());
    py::object owned = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(finder));

    py::dict entries;
    for (const std::string& package : package_names())
        entries[path_entry(origin, package)] = py::str(package);

    py::module_ sys = py::module_::import("sys");
    put_first(sys.attr("meta_path"), owned,
              [](PyObject* o) { return Py_TYPE(o) == &FinderType; });
    put_first(sys.attr("path_hooks"), py::handle(reinterpret_cast<PyObject*>(&ImporterType)),
              [](PyObject* o) { return o == reinterpret_cast<PyObject*>(&ImporterType); });
    // Importers made for older entries go with them.
    py::object cache = sys.attr("path_importer_cache");
    if (PyDict_Check(cache.ptr())) {
        py::dict snapshot = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(cache.ptr())).release());
        for (auto item : snapshot)
            if (Py_TYPE(item.second.ptr()) == &ImporterType &&
                PyDict_DelItem(cache.ptr(), item.first.ptr()) < 0)
                throw_pending();
    }
    Py_XSETREF(current_finder, owned.release().ptr());
    Py_XSETREF(package_entries, entries.release().ptr());
}

}  // namespace brel
