// Core layer of brel: the native function type.  One parameter table per callable
// drives both the argument parser and the inspect.Signature, so they cannot drift.
// Functions bind to instances as Python functions do, carry a __dict__, and look
// module-level names up in their module at call time.
#pragma once

#include "core/py.h"

#include <initializer_list>
#include <vector>

namespace brel {

enum class Kind { Positional, KeywordOnly, VarPositional, VarKeyword };

// A default value, created as a Python object when the function object is made.
struct Default {
    enum Tag { Required, None, True, False, Int, Float, Str } tag = Required;
    long long i = 0;
    double f = 0.0;
    const char* s = nullptr;
};
inline constexpr Default required{};
inline constexpr Default none{Default::None};
inline constexpr Default yes{Default::True};
inline constexpr Default no{Default::False};
inline constexpr Default integer(long long v) { return Default{Default::Int, v}; }
inline constexpr Default real(double v) { return Default{Default::Float, 0, v}; }
inline constexpr Default text(const char* v) { return Default{Default::Str, 0, 0.0, v}; }

// An annotation: none, a built-in type looked up by name, or a string (the form
// annotations take in modules that postpone their evaluation).
struct Annotation {
    enum Tag { Absent, Builtin, String } tag = Absent;
    const char* text = nullptr;
};
inline constexpr Annotation builtin(const char* name) { return {Annotation::Builtin, name}; }
inline constexpr Annotation deferred(const char* text) { return {Annotation::String, text}; }

struct Param {
    const char* name;
    Kind kind = Kind::Positional;
    Default dflt = required;
    Annotation annotation = {};
};

struct Call;
using Impl = py::object (*)(Call&);

// The static description of one callable.
struct FunctionSpec {
    const char* name;
    const char* qualname;
    std::vector<Param> params;
    Impl impl;
};

// What one call sees: its arguments by parameter name, *args and **kwargs, and the
// namespace of the module the function belongs to.
struct Call {
    const FunctionSpec& spec;
    PyObject* function;                  // the native function object
    PyObject* module;                    // its module (borrowed)
    std::vector<PyObject*> slots;        // borrowed: arguments or the stored defaults
    py::tuple varargs;                   // *args, when the table has one
    py::dict varkw;                      // **kwargs, when the table has one

    // The argument bound to the named parameter.
    py::handle operator[](const char* name) const;
    // A module-level name, looked up in the module namespace, then in the built-ins.
    py::object g(const char* name) const;
};

// Looks `name` up in the namespace of `module`, then among the built-in names;
// raises NameError when neither has it.
py::object module_global(PyObject* module, const char* name);

// Makes a function object for `spec` that belongs to `module`.  The FunctionSpec must
// outlive the process (a static).
py::object make_function(const FunctionSpec& spec, py::handle module);

// The FunctionSpec a native function object was made from, or nullptr for any other object
// (a Python function, a decorated wrapper, a callable of another kind).
const FunctionSpec* spec_of(py::handle obj);

// Registers the function type; called once from the root module.
bool init_function_type();

}  // namespace brel
