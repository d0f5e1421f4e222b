// brel.metrics._balanced_scorer: make_categorical_balanced_scorer, a factory of scorers
// that weight the rows of X so that the groups of chosen categorical columns count as if
// balanced, and the balancing weights themselves (_compute_balancing_weights).
#include "core/arrays.h"
#include "core/key_groups.h"
#include "modules.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace brel::metrics {

namespace {

// ---- balancing weights ----

py::object compute_balancing_weights(Call& c) {
    // group_keys gives the size of each group and each row's group. Every group smaller than the
    // largest is raised to max(n_g, ceil(n_max * strength)) effective rows by giving each of its
    // rows the weight target / n_g. Take the keys a, a, a, b with strength 1: n_max = 3 and the
    // target is 3, so the b row gets 3 and the weights are [1, 1, 1, 3]. sum_to_n then scales them
    // by 4/6 to [0.667, 0.667, 0.667, 2].
    py::handle keys = c["keys"];
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(keys));
    py::object np = c.g("np");
    KeyGroups groups = group_keys(keys);
    // No groups gives plain ones of length n.
    if (groups.sizes.empty()) return np.attr("ones")(n, "dtype"_a = c.g("float"));

    Py_ssize_t n_max = 0;
    for (Py_ssize_t size : groups.sizes) n_max = std::max(n_max, size);
    const double strength = float_of(c["balance_strength"]);
    // Strength 0.5 with n_max = 3 gives ceil(1.5) = 2. A group of size 2 or more then keeps a
    // factor of 1, and any strength of 0 or less leaves every group at 1.
    py::object target_obj = int_of(np.attr("ceil")(py::float_(static_cast<double>(n_max) * strength)));
    py::object w = np.attr("ones")(n, "dtype"_a = c.g("float"));

    // The factor of each group (1.0 for groups that keep their weight).
    std::vector<double> factor(groups.sizes.size(), 1.0);
    for (size_t g = 0; g < groups.sizes.size(); ++g) {
        const Py_ssize_t n_g = groups.sizes[g];
        // Groups at the largest size are skipped, since a factor of 1 is already stored for them.
        if (n_g >= n_max) continue;
        py::object n_g_obj = py::int_(n_g);
        py::object t = n_g_obj >= target_obj ? n_g_obj : target_obj;  // max(n_g, target)
        const double f = float_of(t) / static_cast<double>(n_g);
        // The factor equals 1 when n_g already reaches the target; only factors above 1 are
        // stored.
        if (f > 1.0) factor[g] = f;
    }

    F64Output out(std::move(w), {n}, 1.0);
    w = out.array();
    double* data = out.data();
    // Rows with a factor of 1 are skipped, since w was created full of ones.
    for (size_t i = 0; i < groups.group_of.size(); ++i) {
        const double f = factor[static_cast<size_t>(groups.group_of[i])];
        if (f == 1.0) continue;
        if (static_cast<Py_ssize_t>(i) >= n)
            raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                                        std::to_string(n));
        data[i] = f;
    }

    // Any normalize value other than "sum_to_n" returns the raw factors.
    if (c["normalize"].equal(py::str("sum_to_n"))) {
        const double s = float_of(w.attr("sum")());
        out.recheck();
        // A sum that is zero, negative, NaN or infinite leaves the weights unscaled.
        if (s > 0 && std::isfinite(s)) {
            const double scale = static_cast<double>(n) / s;
            for (Py_ssize_t i = 0; i < n; ++i) data[i] *= scale;
        }
    }
    return w;
}

// ---- the factory and its two nested functions ----

py::object get_response(Call& c) {
    // response_method comes from the closure cell, and None means "predict". For a list or tuple,
    // the first name the estimator has is called. When no name matches, predict is the fallback.
    py::handle estimator = c["estimator"], X = c["X"];
    py::object methods = c.cell("response_method");
    if (methods.is_none()) methods = py::str("predict");
    if (py::isinstance<py::list>(methods) || py::isinstance<py::tuple>(methods)) {
        for (py::handle name : methods)
            if (has_attr(estimator, name)) return py::getattr(estimator, name)(X);
        return estimator.attr("predict")(X);
    }
    if (has_attr(estimator, methods)) return py::getattr(estimator, methods)(X);
    return estimator.attr("predict")(X);
}

// An Exception from check_is_fitted is caught and discarded, so the scorer goes on to
// _get_response anyway; other error_already_set exceptions are raised again.
py::object scorer(Call& c) {
    py::handle estimator = c["estimator"], X = c["X"], y_true = c["y_true"];
    try {
        c.g("check_is_fitted")(estimator);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object y_pred = c.cell("_get_response")(estimator, X);
    // Of the three values _resolve_columns_and_groups returns, only the third, the per-row keys,
    // is used.
    py::object keys = unpack(c.g("_resolve_columns_and_groups")(X, c.cell("columns")), 3)[2];
    py::object w_bal = c.g("_compute_balancing_weights")(keys, c.cell("balance_strength"), c.cell("normalize_weights"));

    py::dict score_kwargs = c.varkw;
    // Removed from the call keywords so it is not passed twice; a given sample_weight is
    // multiplied into the balancing weights.
    py::object user_sw = score_kwargs.attr("pop")("sample_weight", py::none());
    py::object w_final = w_bal;
    if (!user_sw.is_none()) {
        user_sw = c.g("np").attr("asarray")(user_sw, "dtype"_a = c.g("float"));
        py::object user_shape = user_sw.attr("shape"), bal_shape = w_bal.attr("shape");
        // The shapes must match exactly, so a (n, 1) weight against balancing weights of shape
        // (n,) is rejected.
        if (user_shape.not_equal(bal_shape))
            raise(PyExc_ValueError, percent("user sample_weight shape %s does not match (n_samples,) %s",
                                            {user_shape, bal_shape}));
        w_final = w_bal * user_sw;
    }

    py::object score_func = c.cell("score_func");
    py::dict keywords;
    keywords["sample_weight"] = w_final;
    // Joins sample_weight with the keyword arguments given to the factory; call_merged then adds
    // the keywords given at call time.
    merge_keywords(score_func, keywords, c.cell("kwargs"));
    py::object result = call_merged(score_func, py::make_tuple(y_true, y_pred), keywords, score_kwargs);
    // sign is -1 when greater_is_better is false, so a loss gives a negated score.
    return c.cell("sign") * result;
}

const FunctionSpec get_response_spec{
    "_get_response", nullptr, {{"estimator"}, {"X"}}, get_response, {}, nullptr, {"response_method"}};

// The cell names are in alphabetical order, and make_closure in the factory passes the values in
// the same order.
const FunctionSpec scorer_spec{"scorer",
                               nullptr,
                               {{"estimator"}, {"X"}, {"y_true"}, {"score_kwargs", Kind::VarKeyword}},
                               scorer,
                               {},
                               nullptr,
                               {"_get_response", "balance_strength", "columns", "kwargs", "normalize_weights",
                                "score_func", "sign"}};

// columns must be given. sign is fixed from greater_is_better when the scorer is made, not each
// time it is called.
py::object make_categorical_balanced_scorer(Call& c) {
    py::handle columns = c["columns"];
    if (columns.is_none()) raise(PyExc_ValueError, "columns must be specified to make_categorical_balanced_scorer");
    py::int_ sign(truth(c["greater_is_better"]) ? 1 : -1);
    py::object response = make_closure(get_response_spec, c, {c["response_method"]});
    return make_closure(scorer_spec, c,
                        {response, c["balance_strength"], columns, c.varkw, c["normalize_weights"],
                         c["score_func"], sign});
}

const FunctionSpec compute_weights_spec{
    "_compute_balancing_weights",
    "_compute_balancing_weights",
    {{"keys"},
     {"balance_strength", Kind::Positional, required, deferred("float")},
     {"normalize", Kind::Positional, text("sum_to_n"), deferred("str")}},
    compute_balancing_weights};

const FunctionSpec factory_spec{
    "make_categorical_balanced_scorer",
    "make_categorical_balanced_scorer",
    {{"score_func"},
     {"response_method", Kind::KeywordOnly, text("predict")},
     {"greater_is_better", Kind::KeywordOnly, yes},
     {"columns", Kind::KeywordOnly, none},
     {"balance_strength", Kind::KeywordOnly, real(1.0), deferred("float")},
     {"normalize_weights", Kind::KeywordOnly, text("sum_to_n"), deferred("str")},
     {"kwargs", Kind::VarKeyword}},
    make_categorical_balanced_scorer,
    {},
    nullptr,
    {},
    {&get_response_spec, &scorer_spec}};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "__future__", {"annotations"});
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.utils.validation", {"check_is_fitted"});
        import_from(mod, "brel.augmentation._category_balance_augmentation", {"_resolve_columns_and_groups"});
        def_function(mod, compute_weights_spec);
        def_function(mod, factory_spec);
    });
}

}  // namespace

ModuleDef balanced_scorer_module("brel.metrics._balanced_scorer", exec);

}  // namespace brel::metrics
