// brel.augmentation._resample_augmentation: resample_augment, which redraws the rows of
// a data set to round(n_samples * factor) rows, and its two meta-estimators.
#include "augmentation/common.h"
#include "core/rows.h"
#include "modules.h"

namespace brel::augmentation {

namespace {

// Returns the tuple (X_res, y_res, sw_res); with n_samples=100, factor 0.25 draws 25 distinct
// rows, while factor 2.5 draws 250 rows with replacement.
py::object resample_augment(Call& c) {
    auto Xy = unpack(c.g("check_X_y")(c["X"], c["y"], "multi_output"_a = true), 2);
    py::object X = Xy[0], y = Xy[1];
    const bool y_was_1d = compare(y.attr("ndim"), py::int_(1), Py_EQ);
    // A 1-D y is made a column so rows are taken the same way as from X; it is flattened back
    // before returning.
    if (y_was_1d) y = y.attr("reshape")(-1, 1);
    py::object n_samples = shape_at(X, 0);

    const std::string mode = weight_mode(c["sample_weight_mode"], {"passthrough", "consume"});
    const bool consume = mode == "consume";
    py::object rng = c.g("check_random_state")(c["random_state"]);

    py::handle factor = c["factor"];
    // For example, n_samples=3 and factor 0.1 give round(0.3)=0, which the next line raises to 1
    // so a shrink never returns an empty set; factor >= 1 needs no such floor.
    py::object n_target = round_to_int(to_double(n_samples) * float_of(factor));
    if (compare(factor, py::float_(1.0), Py_LT) && compare(n_target, py::int_(1), Py_LT))
        n_target = py::int_(1);

    const bool shuffle = truth(c["shuffle"]);
    // Rounding can land on the original size, e.g. 10 rows at factor 1.04 give round(10.4)=10,
    // which takes the permute-or-copy branch and not a draw.
    const bool same_size = compare(n_target, n_samples, Py_EQ);
    // Passthrough weights are selected or permuted with the rows, so they must hold one
    // entry per row; checked before any draw.  Unshuffled at the same size they come
    // back as they came.
    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    // In consume mode the weights become draw probabilities instead and are checked where they are
    // normalised.
    if (!consume && (shuffle || !same_size)) sample_weight = row_weights(c, sample_weight, n_samples);
    py::object X_res, y_res, sw_res = py::none();

    if (same_size) {
        if (shuffle) {
            py::object indices = rng.attr("permutation")(n_samples);
            X_res = take_rows(X, indices);
            y_res = take_rows(y, indices);
            sw_res = selected_weights(c, consume, sample_weight, n_samples, indices);
        } else {
            X_res = X.attr("copy")();
            y_res = y.attr("copy")();
            sw_res = selected_weights(c, consume, sample_weight, n_samples, py::handle());
        }
    } else {
        // Shrinking draws without replacement, so each row appears at most once; growing must
        // repeat rows and draws with replacement.
        const bool shrinking = compare(n_target, n_samples, Py_LT);
        py::object p = py::none();
        // In consume mode the weights, divided by the total returned by check_sample_weight,
        // become the draw probabilities; without weights p stays None and the draw is uniform.
        if (consume && !sample_weight.is_none()) {
            py::object sw = c.g("np").attr("asarray")(sample_weight);
            const double total = check_sample_weight(c, sw, n_samples);
            p = sw / py::float_(total);
        }
        py::object indices = rng.attr("choice")(n_samples, "size"_a = n_target,
                                                "replace"_a = !shrinking, "p"_a = p);
        // Selecting the drawn rows and then reordering them equals one selection by
        // the reordered positions, which copies each row once.
        if (shuffle) indices = indices[rng.attr("permutation")(n_target)];
        X_res = take_rows(X, indices);
        y_res = take_rows(y, indices);
        sw_res = selected_weights(c, consume, sample_weight, n_target, indices);
    }
    if (y_was_1d) y_res = y_res.attr("reshape")(-1);
    return py::make_tuple(X_res, y_res, sw_res);
}

// Everything after X and y is keyword-only; factor defaults to 10.0 and shuffle to True.
const FunctionSpec resample_augment_spec{
    "resample_augment",
    "resample_augment",
    {{"X"},
     {"y"},
     {"factor", Kind::KeywordOnly, real(10.0), builtin("float")},
     {"shuffle", Kind::KeywordOnly, yes, builtin("bool")},
     {"random_state", Kind::KeywordOnly, none},
     {"sample_weight", Kind::KeywordOnly, none},
     {"sample_weight_mode", Kind::KeywordOnly, text("passthrough"), builtin("str")}},
    resample_augment};

// ---- meta-estimators ----

py::object fit(Call& c, bool regressor) {
    py::handle self = c["self"];
    // The inner call goes through the module's `resample_augment` global, so the validated
    // function, not the raw C++ one, runs on the training data.
    auto Xy = validated_training_data(c, regressor);
    py::object X = Xy[0], y = Xy[1];
    record_feature_names(c, self, c["X"]);
    record_shapes(self, X, y, regressor);
    // The function, then each parameter once, in the order of the keywords.
    py::object augment = c.g("resample_augment");
    py::object factor = self.attr("factor");
    py::object shuffle = self.attr("shuffle");
    py::object random_state = self.attr("random_state");
    py::object mode = self.attr("sample_weight_mode");
    auto aug = unpack(augment(X, y, "factor"_a = factor, "shuffle"_a = shuffle,
                              "random_state"_a = random_state, "sample_weight"_a = c["sample_weight"],
                              "sample_weight_mode"_a = mode),
                      3);
    // Only the classifier passes the validated y on as its labels; the regressor passes an empty
    // handle.
    return fit_clone(c, self, aug[0], aug[1], aug[2], py::handle(), regressor ? py::handle() : y);
}

py::object fit_regressor(Call& c) { return fit(c, true); }
py::object fit_classifier(Call& c) { return fit(c, false); }

py::object predict(Call& c) { return checked_predict(c, fitted_with_message); }

// The constructor parameters after `estimator`, the same for both classes.
std::vector<Param> init_params() {
    return {{"estimator"},
            {"factor", Kind::Positional, real(10.0), builtin("float")},
            {"shuffle", Kind::Positional, yes, builtin("bool")},
            {"random_state", Kind::Positional, none},
            {"sample_weight_mode", Kind::Positional, text("passthrough"), builtin("str")},
            {"store_augmented", Kind::Positional, no, builtin("bool")}};
}

const WrapperMethods& regressor_methods =
    wrapper_methods("ResampleAugmentedRegressor", init_params(), fit_regressor, predict);
const WrapperMethods& classifier_methods =
    wrapper_methods("ResampleAugmentedClassifier", init_params(), fit_classifier, predict);

// The bool flag is ignored: both classes share these constraints, and factor must be strictly
// positive.
py::dict parameter_constraints(py::handle mod, bool) {
    py::dict d;
    d["estimator"] = list_of(mod.attr("BaseEstimator"));
    d["factor"] = real_from(mod, py::float_(0.0), "neither");
    d["shuffle"] = list_of("boolean");
    d["random_state"] = list_of("random_state");
    d["sample_weight_mode"] = one_of(mod, {"passthrough", "consume"});
    d["store_augmented"] = list_of("boolean");
    return d;
}

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_common_names(mod, {"Interval", "Real", "StrOptions", "validate_params"},
                            {"_check_feature_names", "check_array", "check_is_fitted",
                             "check_random_state", "check_X_y"});

        // `sample_weight_mode` has no constraint here; `weight_mode` inside the function checks it
        // against its two allowed values.
        py::dict constraints;
        constraints["factor"] = real_from(mod, py::float_(0.0), "neither");
        constraints["shuffle"] = list_of("boolean");
        constraints["random_state"] = list_of("random_state");
        def_validated_function(mod, resample_augment_spec, constraints);

        def_wrapper_classes(mod, regressor_methods, classifier_methods, parameter_constraints);
    });
}

}  // namespace

// Registers `exec` as the initialiser of the private module under its dotted name.
ModuleDef resample_module("brel.augmentation._resample_augmentation", exec);

}  // namespace brel::augmentation
