// brel.preprocessing._logarithm_scaler: LogarithmScaler, which maps features into
// log10, log or log1p space (optionally negated and clipped from below) and back.
// When the module's logarithm (or exponential) is NumPy's own ufunc, transform and
// inverse_transform make one pass over cache-sized blocks: the sign and the lower bound
// are applied in C++, the ufunc runs in place on the block, and NumPy's floating-point
// errors are reported once per call.  Any other function there is called on the whole
// array, and its result is the one used.
#include "core/arrays.h"
#include "core/float_errors.h"
#include "core/ufuncs.h"
#include "modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brel::preprocessing {

namespace {

const char* const kModes[] = {"log10", "log", "log1p"};

// Elements per block: a block of the output stays in the core's cache between the C++
// passes and the ufunc call.
constexpr Py_ssize_t kBlock = 32768;

// ---- parameters read at call time ----

// True when `mode` is one of the three names (a str equal to one of them).
bool known_mode(py::handle mode) {
    for (const char* name : kModes)
        if (text_is(mode, name)) return true;
    return false;
}

// A mode set after construction is checked against the same constraint as the
// constructor's, with scikit-learn's error for an estimator parameter.
void check_mode(const Call& c, py::handle self) {
    py::object mode = self.attr("mode");
    if (known_mode(mode)) return;
    py::set names;
    for (const char* name : kModes) names.add(name);
    py::dict constraints = dict_of({{"mode", list_of(c.g("StrOptions")(names))}});
    py::object validate =
        py::module_::import("sklearn.utils._param_validation").attr("validate_parameter_constraints");
    validate(constraints, dict_of({{"mode", mode}}),
             "caller_name"_a = py::type::of(self).attr("__name__"));
}

bool mode_is(py::handle mode, const char* name) { return compare(mode, py::str(name), Py_EQ); }

py::object prepared(const Call& c, py::handle X) {
    return c.g("check_array")(X, "ensure_2d"_a = true, "dtype"_a = c.g("float"),
                              "ensure_all_finite"_a = false);
}

void check_feature_count(py::handle self, py::handle X) {
    py::object n = X.attr("shape")[py::int_(1)];
    py::object expected = self.attr("n_features_in_");
    if (compare(n, expected, Py_NE))
        raise(PyExc_ValueError, py::str("X has ") + fstring(n) + py::str(" features, expected ") +
                                    fstring(expected) + py::str("."));
}

// ---- the blocked pass ----

// One pass over X into a new C-ordered float64 array of brel's own: each block is
// written by `before` (C++), handed to `ufunc` (NumPy's own) in place, then rewritten by
// `after` (C++).  `first` is a leading ufunc argument (the base of np.power), or null.
struct Pass {
    bool negate_in = false;   // Z = -X
    bool clip = false;        // Z = max(Z, lower) with NaN kept
    double lower = 0.0;
    bool negate_out = false;  // result = -ufunc(Z)
};

// An input value of each floating-point error the ufunc can raise, to report the
// collected errors through NumPy itself (same text, category and error state).
struct ErrorExamples {
    double divide, overflow, underflow, invalid;  // NaN where the ufunc never raises it
};

void report(py::handle np, py::handle ufunc, py::handle first, int flags, const ErrorExamples& ex) {
    py::list values;
    const std::pair<int, double> table[] = {{CollectedFloatErrors::Divide, ex.divide},
                                            {CollectedFloatErrors::Overflow, ex.overflow},
                                            {CollectedFloatErrors::Underflow, ex.underflow},
                                            {CollectedFloatErrors::Invalid, ex.invalid}};
    for (const auto& [flag, value] : table)
        if ((flags & flag) && !std::isnan(value)) values.append(py::float_(value));
    if (values.empty()) return;
    py::object arr = np.attr("array")(values, "dtype"_a = np.attr("float64"));
    if (first) ufunc(first, arr);
    else ufunc(arr);
}

inline double clipped(double v, double lower) {
    // np.clip(Z, lower, None): NaN stays, and the bound wins a tie (also -0.0 vs 0.0).
    return std::isnan(v) ? v : (v > lower ? v : lower);
}

py::object blocked(const Call& c, py::object X, py::handle ufunc, py::handle first, const Pass& pass,
                   const ErrorExamples& examples) {
    py::object np = c.g("np");
    if (!F64Matrix(X).ok()) X = np.attr("array")(X, "dtype"_a = np.attr("float64"), "order"_a = "C");

    int flags = 0;
    py::object result;
    {
        CollectedFloatErrors errors(np);
        // Views taken after the last call that could replace the arrays; both stay
        // exported (so neither can be resized) while the ufunc runs on the blocks.
        F64Matrix in(X);
        if (!in.ok()) raise(PyExc_SystemError, "brel: unexpected array layout");
        const Py_ssize_t rows = in.rows(), cols = in.cols(), total = rows * cols;
        F64Output out(py::none(), {rows, cols});
        result = out.array();
        const bool flat_in = in.row_contiguous() && (rows < 2 || in.row(1) - in.row(0) == cols);
        double* dst_all = out.data();
        Py_ssize_t i = 0, j = 0;  // position of the next input element
        for (Py_ssize_t start = 0; start < total; start += kBlock) {
            const Py_ssize_t end = std::min(total, start + kBlock);
            double* dst = dst_all + start;
            const Py_ssize_t n = end - start;
            if (flat_in) {
                const double* src = in.row(0) + start;
                if (pass.negate_in && pass.clip)
                    for (Py_ssize_t k = 0; k < n; ++k) dst[k] = clipped(-src[k], pass.lower);
                else if (pass.negate_in)
                    for (Py_ssize_t k = 0; k < n; ++k) dst[k] = -src[k];
                else if (pass.clip)
                    for (Py_ssize_t k = 0; k < n; ++k) dst[k] = clipped(src[k], pass.lower);
                else
                    std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(double));
            } else {
                for (Py_ssize_t k = 0; k < n; ++k) {
                    // Negation flips the sign bit, as np.negative does (also of a NaN).
                    const double x = in.at(i, j), v = pass.negate_in ? -x : x;
                    dst[k] = pass.clip ? clipped(v, pass.lower) : v;
                    if (++j == cols) j = 0, ++i;
                }
            }
            py::object block = out.slice(start, end);
            if (first) ufunc(first, block, block);
            else ufunc(block, block);
            out.recheck();
            if (pass.negate_out)
                for (Py_ssize_t k = 0; k < n; ++k) dst[k] = -dst[k];
            check_signals(in, out);
        }
        flags = errors.close();
    }
    if (flags) report(np, ufunc, first, flags, examples);
    return result;
}

constexpr double kNone = NAN;
const ErrorExamples kLogErrors{0.0, kNone, kNone, -1.0};
const ErrorExamples kLog1pErrors{-1.0, kNone, kNone, -2.0};
const ErrorExamples kExpErrors{kNone, 1000.0, -1000.0, kNone};
const ErrorExamples kExpm1Errors{kNone, 1000.0, kNone, kNone};

// ---- methods ----

py::object fit(Call& c) {
    py::handle self = c["self"];
    check_mode(c, self);
    py::object X = prepared(c, c["X"]);
    set_attr(self, "n_features_in_", X.attr("shape")[py::int_(1)]);
    return py::reinterpret_borrow<py::object>(self);
}

py::object lower_bound(Call& c) {
    py::handle self = c["self"];
    py::object mode = self.attr("mode");
    if (mode_is(mode, "log10") || mode_is(mode, "log")) {
        py::object vmin = self.attr("vmin");
        if (vmin.is_none()) return py::none();
        return py::float_(float_of(vmin));
    }
    py::object vmin = self.attr("vmin");
    py::object eps = self.attr("eps");
    if (vmin.is_none() && compare(eps, py::float_(0.0), Py_LE)) return py::none();
    const double e = float_of(eps);
    const double v = truth(vmin) ? float_of(vmin) : float_of(py::float_(0.0));
    const double delta = v > e ? v : e;  // max(e, v): the first wins a tie or a NaN
    return py::float_(delta - 1.0);
}

// The function of a mode, as the module's `np` names it now, and whether it is NumPy's
// own ufunc of that name (then the blocked pass may run it in place).
struct ModeFunction {
    py::object f;
    bool own = false;
    const ErrorExamples* examples = nullptr;
};

ModeFunction mode_function(const Call& c, const char* name, const ErrorExamples& examples) {
    ModeFunction m{c.g("np").attr(name), false, &examples};
    m.own = is_numpy_ufunc(m.f, name);
    return m;
}

// The logarithm of a mode (log1p for anything but "log10" and "log").
ModeFunction log_of(const Call& c, py::handle mode) {
    if (mode_is(mode, "log10")) return mode_function(c, "log10", kLogErrors);
    if (mode_is(mode, "log")) return mode_function(c, "log", kLogErrors);
    return mode_function(c, "log1p", kLog1pErrors);
}

py::object forward(Call& c) {
    py::handle self = c["self"];
    py::object lb = self.attr("_lower_bound")();
    py::object Z = py::reinterpret_borrow<py::object>(c["Z"]);
    if (!lb.is_none()) Z = c.g("np").attr("clip")(Z, lb, py::none());
    return log_of(c, self.attr("mode")).f(Z);
}

extern const FunctionSpec forward_spec;

// True when the class of `self` takes _forward from this module (no subclass replaced it).
bool own_forward(py::handle self) {
    return spec_of(py::getattr(py::type::handle_of(self), "_forward", py::none())) == &forward_spec;
}

py::object transform(Call& c) {
    py::handle self = c["self"];
    c.g("check_is_fitted")(self, "attributes"_a = list_of("n_features_in_"));
    check_mode(c, self);
    py::object X = prepared(c, c["X"]);
    check_feature_count(self, X);
    Pass pass;
    pass.negate_in = truth(self.attr("inverted"));
    py::object lb = self.attr("_lower_bound")();
    const ModeFunction log = log_of(c, self.attr("mode"));
    if (!log.own || !own_forward(self) || (!lb.is_none() && !is_numpy_function(c.g("np").attr("clip"), "clip"))) {
        // Another logarithm, clip or _forward: the steps as written, using what they return.
        return self.attr("_forward")(pass.negate_in ? py::object(-X) : X);
    }
    if (!lb.is_none()) {
        pass.clip = true;
        pass.lower = to_double(lb);
    }
    if (!pass.negate_in && !pass.clip) return log.f(X);
    return blocked(c, X, log.f, py::handle(), pass, *log.examples);
}

py::object inverse_transform(Call& c) {
    py::handle self = c["self"];
    c.g("check_is_fitted")(self, "attributes"_a = list_of("n_features_in_"));
    check_mode(c, self);
    py::object X = prepared(c, c["X"]);
    check_feature_count(self, X);
    py::object mode = self.attr("mode");
    py::object first;
    ModeFunction exp;
    if (mode_is(mode, "log10")) {
        exp = mode_function(c, "power", kExpErrors);
        first = py::float_(10.0);
    } else if (mode_is(mode, "log")) {
        exp = mode_function(c, "exp", kExpErrors);
    } else {
        exp = mode_function(c, "expm1", kExpm1Errors);
    }
    Pass pass;
    pass.negate_out = truth(self.attr("inverted"));
    if (!pass.negate_out || !exp.own) {
        // Without negation, or for another function: the steps as written, using what
        // the function returns.
        py::object Z = first ? exp.f(first, X) : exp.f(X);
        return pass.negate_out ? py::object(-Z) : Z;
    }
    return blocked(c, X, exp.f, first, pass, *exp.examples);
}

// The tags of a transformer.  The bases put BaseEstimator before TransformerMixin, so
// the mix-in's tags never reach the class; these are the values it would add.  The
// output is float64 whatever the input, so float64 is the one dtype preserved.
py::object sklearn_tags(Call& c) {
    py::object tags = c.super_attr("__sklearn_tags__")();
    py::object TransformerTags = py::module_::import("sklearn.utils").attr("TransformerTags");
    set_attr(tags, "transformer_tags", TransformerTags("preserves_dtype"_a = list_of("float64")));
    return tags;
}

// ---- tables ----

const FunctionSpec init_spec{
    "__init__",
    nullptr,
    {{"self"},
     {"mode", Kind::Positional, text("log10"), deferred("str")},
     {"inverted", Kind::KeywordOnly, no, deferred("bool")},
     {"eps", Kind::KeywordOnly, real(0.0), deferred("float")},
     {"vmin", Kind::KeywordOnly, none, deferred("Optional[float]")}},
    store_parameters,
    deferred("None")};
const FunctionSpec fit_spec{"fit", nullptr, {{"self"}, {"X"}, {"y", Kind::Positional, none}}, fit};
const FunctionSpec lower_bound_spec{"_lower_bound", nullptr, {{"self"}}, lower_bound,
                                    deferred("Optional[float]")};
const FunctionSpec forward_spec{"_forward", nullptr,
                                {{"self"}, {"Z", Kind::Positional, required, deferred("np.ndarray")}},
                                forward, deferred("np.ndarray")};
const FunctionSpec transform_spec{"transform", nullptr, {{"self"}, {"X"}}, transform};
const FunctionSpec inverse_transform_spec{"inverse_transform", nullptr, {{"self"}, {"X"}},
                                          inverse_transform};
const FunctionSpec sklearn_tags_spec{"__sklearn_tags__", nullptr, {{"self"}}, sklearn_tags};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "typing", {"Optional", "Union"});
        import_as(mod, "numpy", "np");
        capture_numpy_functions();
        import_from(mod, "sklearn.base", {"BaseEstimator", "OneToOneFeatureMixin", "TransformerMixin"});
        import_from(mod, "sklearn.utils._param_validation",
                    {"Interval", "Real", "StrOptions", "validate_params"});
        import_from(mod, "sklearn.utils.validation", {"check_array", "check_is_fitted"});

        py::set modes;
        for (const char* name : kModes) modes.add(name);
        py::object Interval = mod.attr("Interval"), Real = mod.attr("Real");
        py::dict constraints = dict_of({
            {"mode", list_of(mod.attr("StrOptions")(modes))},
            {"inverted", list_of("boolean")},
            {"eps", list_of(Interval(Real, 0.0, py::none(), "closed"_a = "left"))},
            {"vmin", list_of(Interval(Real, 0.0, py::none(), "closed"_a = "left"), py::none())},
        });
        py::object decorator =
            mod.attr("validate_params")(constraints, "prefer_skip_nested_validation"_a = true);

        def_class(mod, "LogarithmScaler",
                  py::make_tuple(mod.attr("OneToOneFeatureMixin"), mod.attr("BaseEstimator"),
                                 mod.attr("TransformerMixin")),
                  {{"__init__", decorator(make_function(init_spec, mod))},
                   {"fit", make_function(fit_spec, mod)},
                   {"_lower_bound", make_function(lower_bound_spec, mod)},
                   {"_forward", make_function(forward_spec, mod)},
                   {"transform", make_function(transform_spec, mod)},
                   {"inverse_transform", make_function(inverse_transform_spec, mod)},
                   {"__sklearn_tags__", make_function(sklearn_tags_spec, mod)}});
    });
}

}  // namespace

ModuleDef logarithm_scaler_module("brel.preprocessing._logarithm_scaler", exec);

}  // namespace brel::preprocessing
