// Steps shared by the augmentation modules (see common.h).
#include "augmentation/common.h"
#include "core/rows.h"

#include <cmath>
#include <deque>

namespace brel::augmentation {

// The lowered text, not the caller's value, is compared and returned, so "Consume" matches and
// comes back as "consume". The list for the error message is built during the same scan, so it is
// complete only when no mode matched.
std::string weight_mode(py::handle sample_weight_mode, std::initializer_list<const char*> modes) {
    // Going through py::str first lets a non-string value reach lower() as its Python str form
    // instead of failing on a missing attribute.
    std::string mode = str(py::str(sample_weight_mode).attr("lower")());
    std::string listed;
    for (const char* m : modes) {
        if (mode == m) return mode;
        // For {"passthrough", "consume"} the scan builds 'passthrough','consume', which the error
        // wraps in braces.
        listed += (listed.empty() ? "'" : ",'") + std::string(m) + "'";
    }
    raise(PyExc_ValueError, "sample_weight_mode must be one of {" + listed + "}");
}

namespace {

// check_weight_shape and row_weights both call this, so both report the same message with the
// expected shape written as (n,).
[[noreturn]] void refuse_weight_shape(py::handle shape, py::handle n_rows) {
    raise(PyExc_ValueError,
          "sample_weight should have shape (" + formatted(n_rows) + ",), got " + formatted(shape));
}

}  // namespace

void check_weight_shape(py::handle sw, py::handle n_rows) {
    py::object shape = sw.attr("shape");
    // Comparing the whole shape tuple with (n_rows,) rejects both a wrong length and an extra
    // axis: with n_rows 4, the shapes (3,) and (4, 1) both fail.
    if (compare(shape, py::make_tuple(n_rows), Py_NE)) refuse_weight_shape(shape, n_rows);
}

py::object row_weights(const Call& c, py::handle sample_weight, py::handle n_rows) {
    if (sample_weight.is_none()) return py::none();
    py::object sw = c.g("np").attr("asarray")(sample_weight);
    py::object shape = sw.attr("shape");
    // Only the first axis is checked here, so a (4, 2) array passes for 4 rows. A 0-d value has an
    // empty shape and is refused before shape[0] is read, which would fail on an empty tuple.
    if (py::len(shape) == 0 || compare(shape[py::int_(0)], n_rows, Py_NE)) refuse_weight_shape(shape, n_rows);
    return sw;
}

void check_weight_entries(const Call& c, py::handle sw, py::handle n_samples) {
    check_weight_shape(sw, n_samples);
    // The comparison is elementwise and np.any reduces it. A NaN entry compares false and passes
    // this test; only the finite-sum test in check_sample_weight catches it.
    if (truth(c.g("np").attr("any")(compared(sw, py::int_(0), Py_LT))))
        raise(PyExc_ValueError, "sample_weight must be non-negative");
}

double check_sample_weight(const Call& c, py::handle sw, py::handle n_samples) {
    check_weight_entries(c, sw, n_samples);
    // The shape and sign checks run first, so this total comes from non-negative entries. All
    // zeros give 0 and are refused, and NaN or inf are refused too. gaussian_augment divides by
    // the returned total to turn weights into draw probabilities.
    double total = float_of(sw.attr("sum")());
    if (!std::isfinite(total) || total <= 0)
        raise(PyExc_ValueError, "Sum of sample_weight must be positive");
    return total;
}

void call_fit(py::handle estimator, py::handle X, py::handle y, py::handle weights,
              py::handle fit_params) {
    // The method is fetched once so that its __qualname__ can name it in the duplicate-keyword
    // error.
    py::object fit = estimator.attr("fit");
    py::dict kwargs;
    // A null handle, not None, means no weights. fit_unweighted_retry turns None into a null
    // handle before calling.
    if (weights) kwargs["sample_weight"] = weights;
    if (fit_params) {
        for (auto item : py::reinterpret_borrow<py::dict>(fit_params)) {
            // A sample_weight key in fit_params is refused only when weights are also given;
            // otherwise it is passed on like any other fit parameter.
            if (weights && compare(item.first, py::str("sample_weight"), Py_EQ))
                raise(PyExc_TypeError,
                      str(get_attr_or(fit, "__qualname__", py::str("fit"))) +
                          "() got multiple values for keyword argument 'sample_weight'");
            kwargs[item.first] = item.second;
        }
    }
    call_merged(fit, py::make_tuple(X, y), kwargs);
}

void fit_unweighted_retry(py::handle estimator, py::handle X, py::handle y, py::handle weights,
                          py::handle fit_params) {
    // fit_params go to both calls, so a TypeError caused by them is raised again by the retry.
    if (auto e = attempt(PyExc_TypeError,
                         [&] { call_fit(estimator, X, y, weights.is_none() ? py::handle() : weights, fit_params); }))
        while_handling(*e, [&] { call_fit(estimator, X, y, py::handle(), fit_params); });
}

py::object selected_weights(const Call& c, bool consume, py::handle sample_weight, py::handle n_rows,
                            py::handle indices) {
    // In consume mode the weights already steered which rows were drawn, so each output row gets
    // 1.0 and both sample_weight and indices are ignored.
    if (consume) return c.g("np").attr("ones")(n_rows, "dtype"_a = c.g("float"));
    if (sample_weight.is_none()) return py::none();
    py::object weights = c.g("np").attr("asarray")(sample_weight);
    // No length check is made here. gaussian_augment passes weights that row_weights has already
    // checked whenever it gives indices.
    return indices ? take_rows(weights, indices) : weights;
}

void store_augmented(py::handle self, py::handle X, py::handle y) {
    // Any truthy value of the parameter enables storing.
    if (truth(self.attr("store_augmented"))) {
        set_attr(self, "augmented_X_", X);
        set_attr(self, "augmented_y_", y);
    }
}

std::vector<py::object> validated_training_data(const Call& c, bool regressor) {
    py::object check_X_y = c.g("check_X_y");
    // unpack with 2 requires check_X_y to return exactly X and y.
    return unpack(regressor ? check_X_y(c["X"], c["y"], "multi_output"_a = true, "y_numeric"_a = true)
                            : check_X_y(c["X"], c["y"], "multi_output"_a = false),
                  2);
}

void record_feature_names(const Call& c, py::handle self, py::handle X) {
    // Callers pass the caller's own X rather than the validated array, because validation turns a
    // table into a plain array without column names.
    c.g("_check_feature_names")(self, X, "reset"_a = true);
}

void check_feature_names(const Call& c, py::handle self, py::handle X) {
    // As in fit, this runs on the caller's X so that the column names are still present to
    // compare.
    c.g("_check_feature_names")(self, X, "reset"_a = false);
}

py::object shape_at(py::handle array, Py_ssize_t n) {
    // With a validated X of shape (100, 3), shape_at(X, 1) returns 3.
    return array.attr("shape")[py::int_(n)];
}

void record_shapes(py::handle self, py::handle X, py::handle y, bool outputs) {
    set_attr(self, "n_features_in_", shape_at(X, 1));
    // Classifier wrappers record only n_features_in_.
    if (!outputs) return;
    // A 1-D y counts as one output; a y of shape (n, 3) gives n_outputs_ 3.
    if (compare(y.attr("ndim"), py::int_(1), Py_EQ))
        set_attr(self, "n_outputs_", py::int_(1));
    else
        set_attr(self, "n_outputs_", shape_at(y, 1));
}

void record_classes(const Call& c, py::handle self, py::handle y) {
    py::object absent = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))();
    py::object classes = get_attr_or(self.attr("estimator_"), "classes_", absent);
    if (classes.is(absent)) classes = c.g("np").attr("unique")(y);
    set_attr(self, "classes_", classes);
}

py::object fit_clone(const Call& c, py::handle self, py::handle X_aug, py::handle y_aug, py::handle weights,
                     py::handle fit_params, py::handle labels) {
    // The rows were put together from the caller's arrays, and Python code ran since
    // (a generator's draws, a weight's methods): they line up only if those arrays
    // are as they were when fit began.
    recheck_open_calls();
    // Storing happens before the inner fit, so the augmented data stays on self even when that fit
    // raises.
    store_augmented(self, X_aug, y_aug);
    // clone gives an unfitted copy, so the estimator the user passed is never fitted itself.
    py::object fitted = c.g("clone")(self.attr("estimator"));
    fit_unweighted_retry(fitted, X_aug, y_aug, weights, fit_params);
    // This is set only after the fit returns, so a failing fit leaves an earlier estimator_ in
    // place.
    set_attr(self, "estimator_", fitted);
    // This comes after estimator_ is set because record_classes reads classes_ from it.
    if (labels) record_classes(c, self, labels);
    return py::reinterpret_borrow<py::object>(self);
}

py::object checked_predict(const Call& c, std::string (*message)(py::handle, py::handle, py::handle),
                           py::dict check_kwargs) {
    py::handle self = c["self"], X = c["X"];
    // The fitted check comes first, so an unfitted wrapper raises scikit-learn's NotFittedError
    // before n_features_in_ is read.
    c.g("check_is_fitted")(self);
    check_feature_names(c, self, X);
    py::object Xv = call_merged(c.g("check_array"), py::make_tuple(X), check_kwargs);
    py::object columns = shape_at(Xv, 1);
    py::object expected = self.attr("n_features_in_");
    // For 3 columns when 4 were fitted, the message pointer builds the text. self is passed along
    // so expecting_message can name the class.
    if (compare(columns, expected, Py_NE)) raise(PyExc_ValueError, message(self, columns, expected));
    return self.attr("estimator_").attr("predict")(Xv);
}

// self goes unused here but keeps the signature that checked_predict's message pointer requires.
std::string fitted_with_message(py::handle, py::handle columns, py::handle expected) {
    return "X has " + str(columns) + " features, but this estimator was fitted with " +
           str(expected) + " features";
}

std::string expecting_message(py::handle self, py::handle columns, py::handle expected) {
    return "X has " + str(columns) + " features, but " +
           str(self.attr("__class__").attr("__name__")) + " is expecting " + str(expected) +
           " features as input.";
}

// ---- module bodies ----

void import_common_names(py::handle mod, std::initializer_list<const char*> param_validation,
                         std::initializer_list<const char*> validation) {
    // def_wrapper_class later looks up the mixins, BaseEstimator and UnwrapMetaEstimatorMixin on
    // the module, so these imports must run first.
    import_as(mod, "numpy", "np");
    import_from(mod, "sklearn.base", {"BaseEstimator", "ClassifierMixin", "RegressorMixin", "clone"});
    import_from(mod, "sklearn.utils._param_validation", param_validation);
    import_from(mod, "sklearn.utils.validation", validation);
    import_from(mod, "brel.augmentation._meta_estimator_mixins", {"UnwrapMetaEstimatorMixin"});
}

py::list real_from(py::handle mod, py::handle low, const char* closed) {
    // The upper bound None leaves the interval open-ended. "neither" excludes low and "left"
    // includes it, which is how gaussian's table gets factor > 0 and std >= 0.
    return list_of(mod.attr("Interval")(mod.attr("Real"), low, py::none(), "closed"_a = closed));
}

py::list one_of(py::handle mod, std::initializer_list<const char*> options) {
    py::set set;
    // Going through a set drops duplicate options, so StrOptions receives them without order.
    for (const char* option : options) set.add(option);
    return list_of(mod.attr("StrOptions")(set));
}

void def_validated_function(py::handle mod, const FunctionSpec& spec, py::dict constraints) {
    py::dict table;
    table["X"] = list_of("array-like");
    table["y"] = list_of("array-like");
    // These entries are assigned after the X and y defaults, so a constraint given for X or y
    // replaces them.
    for (auto item : constraints) table[item.first] = item.second;
    py::object decorator = mod.attr("validate_params")(table, "prefer_skip_nested_validation"_a = true);
    bind(mod, spec.name, decorator(make_function(spec, mod)));
}

namespace {

// A copy of `text` kept for the life of the process (a deque never moves what it holds).
const char* kept(std::string text) {
    // This is a static local, and push_back on a deque keeps earlier elements in place, so every
    // pointer handed out stays valid. Each call adds a new copy, even for a repeated name.
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

}  // namespace

const WrapperMethods& wrapper_methods(const char* name, std::vector<Param> init_params, Impl fit,
                                      Impl predict, bool fit_takes_params) {
    // For the same reason as kept, each returned reference stays valid while later tables are
    // added; the gaussian module holds its two as references from static initialization.
    static std::deque<WrapperMethods> tables;
    // self is prepended here, so callers list only the constructor's own parameters.
    init_params.insert(init_params.begin(), Param{"self"});
    std::vector<Param> fit_params{{"self"}, {"X"}, {"y"}, {"sample_weight", Kind::Positional, none}};
    // gaussian's wrappers pass true, so their fit accepts **fit_params and forwards them to the
    // inner fit.
    if (fit_takes_params) fit_params.push_back({"fit_params", Kind::VarKeyword});
    tables.push_back(WrapperMethods{
        kept(name),
        {"__init__", nullptr, std::move(init_params), store_parameters},
        {"fit", nullptr, std::move(fit_params), fit},
        {"predict", nullptr, {{"self"}, {"X"}}, predict}});
    return tables.back();
}

py::object def_wrapper_class(py::handle mod, const char* name, const char* mixin, ClassBody body) {
    // The mixin goes before BaseEstimator, so its methods come first in the method resolution
    // order.
    py::tuple bases = py::make_tuple(mod.attr(mixin), mod.attr("UnwrapMetaEstimatorMixin"),
                                     mod.attr("BaseEstimator"));
    return def_class(mod, name, bases, body);
}

void def_wrapper_classes(py::handle mod, const WrapperMethods& regressor, const WrapperMethods& classifier,
                         ConstraintsOf constraints) {
    for (const WrapperMethods* methods : {&regressor, &classifier}) {
        // The role is decided by address: the table passed as `regressor` gets RegressorMixin.
        const bool is_regressor = methods == &regressor;
        const char* mixin = is_regressor ? "RegressorMixin" : "ClassifierMixin";
        // Each class gets its own function objects, made from its own table.
        py::object init = make_function(methods->init, mod), fit = make_function(methods->fit, mod),
                   predict = make_function(methods->predict, mod);
        // A null constraints pointer leaves _parameter_constraints out of the body; otherwise it
        // is built per class, so y_std appears only in the regressor's gaussian table.
        if (!constraints)
            def_wrapper_class(mod, methods->class_name, mixin, {{"__init__", init}, {"fit", fit}, {"predict", predict}});
        else
            def_wrapper_class(mod, methods->class_name, mixin,
                              {{"_parameter_constraints", constraints(mod, is_regressor)},
                               {"__init__", init},
                               {"fit", fit},
                               {"predict", predict}});
    }
}

}  // namespace brel::augmentation
