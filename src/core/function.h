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
// `computed` defaults are Python expressions evaluated once in the module namespace
// while the module body runs (`computed("np.finfo(float).eps")` stores that very object).
struct Default {
    enum Tag { Required, None, True, False, Int, Float, Str, Computed } tag = Required;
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
inline constexpr Default computed(const char* expr) { return Default{Default::Computed, 0, 0.0, expr}; }

// An annotation: none, a built-in type looked up by name, a string (the form
// annotations take in modules that postpone their evaluation), or a Python expression
// evaluated once in the module namespace when the function object is made.
struct Annotation {
    enum Tag { Absent, Builtin, String, Evaluated } tag = Absent;
    const char* text = nullptr;
};
inline constexpr Annotation builtin(const char* name) { return {Annotation::Builtin, name}; }
inline constexpr Annotation deferred(const char* text) { return {Annotation::String, text}; }
inline constexpr Annotation evaluated(const char* expr) { return {Annotation::Evaluated, expr}; }

struct Param {
    const char* name;
    Kind kind = Kind::Positional;
    Default dflt = required;
    Annotation annotation = {};
};

struct Call;
using Impl = py::object (*)(Call&);

// The static description of one callable.
//  - qualname: nullptr for a method takes "<Class>.<name>" from the class it is placed
//    in (def_class), and for a nested function "<enclosing>.<locals>.<name>".
//  - returns: the return annotation.
//  - data: whatever the implementation needs beside the arguments, so that one
//    implementation serves several tables (read it with Call::data<T>()).
//  - freevars: for a nested function, the names of the values it captures (its
//    closure), read with Call::cell(name).
//  - locals: the nested functions this one makes with make_closure; a closure is
//    pickled as "<enclosing function>, nested function name, captured values".
struct FunctionSpec {
    const char* name;
    const char* qualname;
    std::vector<Param> params;
    Impl impl;
    Annotation returns = {};
    const void* data = nullptr;
    std::vector<const char*> freevars = {};
    std::vector<const FunctionSpec*> locals = {};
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
    // The module namespace's binding of a name, or a null object when it has none (the
    // built-ins are not searched, and nothing is raised).
    py::object bound(const char* name) const;
    // The table's data (FunctionSpec::data).
    template <class T>
    const T& data() const { return *static_cast<const T*>(spec.data); }
    // A captured value of a nested function, by its name in FunctionSpec::freevars.
    py::object cell(const char* name) const;
    // `super().<name>` inside a method: looked up on the bases of the class that
    // defines the method, bound to the first argument.
    py::object super_attr(const char* name) const;
};

// Makes the nested function `spec` (listed in the locals of the function that is
// running `enclosing`), capturing `captured` in the order of spec.freevars.  It
// belongs to the same module, binds and calls like a Python closure, and pickles by
// reference to the enclosing function plus its captured values.
py::object make_closure(const FunctionSpec& spec, const Call& enclosing,
                        std::initializer_list<py::handle> captured);

// __init__ of an estimator that stores each argument after `self` under its parameter
// name, in the order of the parameter table, and does nothing else.
py::object store_parameters(Call& c);

// fit's refusal of a missing target, in the words of scikit-learn's input validation:
// when `y` is None, ValueError "This <Class> estimator requires y to be passed, but the
// target y is None." with the class name of `estimator` (a subclass names itself).
void require_target(py::handle estimator, py::handle y);

// Gives a native function placed in a class body its qualified name (unless its table
// fixes one).  def_class does this for every native function of the body, and for the
// native function inside a decorator's wrapper, before the class is made.
void name_method(py::handle function, const char* qualname);

// Sets the defining class of a native method (for super()), once the class exists.
void adopt_method(py::handle function, py::handle owner);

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
