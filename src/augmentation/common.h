// Steps shared by the augmentation functions and the augmented meta-estimators:
// the weight-mode check, the sample-weight checks, the unweighted retry of the
// inner fit, the fitted attributes every wrapper records, and the module preamble,
// constraint entries and class registration of the augmentation modules.
#pragma once

#include "core/module.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace brel::augmentation {

// mode = str(sample_weight_mode).lower(); a mode outside `modes` raises ValueError
// "sample_weight_mode must be one of {'m1','m2',...}", the modes in the order given.
std::string weight_mode(py::handle sample_weight_mode, std::initializer_list<const char*> modes);

// Weights that travel with the rows must hold one entry per row: ValueError
// "sample_weight should have shape (n,), got <shape>".
void check_weight_shape(py::handle sw, py::handle n_rows);

// The weights of rows that are selected or reordered, converted once: None stays
// None; anything else becomes np.asarray(sample_weight), whose first axis must hold one
// entry per row (they are taken along it), else the ValueError of check_weight_shape;
// so no weight can part from its row.
py::object row_weights(const Call& c, py::handle sample_weight, py::handle n_rows);

// That shape check, then ValueError "sample_weight must be non-negative" for a
// negative entry.
void check_weight_entries(const Call& c, py::handle sw, py::handle n_samples);

// The three sample-weight checks on an array `sw` (already converted by the caller):
// shape (n_samples,), no negative entry, a finite positive sum.  Returns the sum.
double check_sample_weight(const Call& c, py::handle sw, py::handle n_samples);

// estimator.fit(X, y, [sample_weight=weights,] **fit_params), `fit` looked up afresh
// on the estimator; `weights` and `fit_params` may be null handles.
void call_fit(py::handle estimator, py::handle X, py::handle y, py::handle weights,
              py::handle fit_params = py::handle());

// Fits `estimator` on (X, y): with sample_weight=weights when weights is not None,
// without otherwise; a TypeError from that call leads to one more call without
// weights.  `fit_params` (may be null) are passed to both calls.
void fit_unweighted_retry(py::handle estimator, py::handle X, py::handle y, py::handle weights,
                          py::handle fit_params = py::handle());

// The weights that travel with selected rows: ones (n_rows of them, float) in
// "consume" mode; otherwise the caller's weights at `indices` (all of them, in order,
// when `indices` is a null handle), or None without weights.
py::object selected_weights(const Call& c, bool consume, py::handle sample_weight, py::handle n_rows,
                            py::handle indices);

// `if self.store_augmented: self.augmented_X_ = X; self.augmented_y_ = y`
void store_augmented(py::handle self, py::handle X, py::handle y);

// fit's validation of the training data: check_X_y(X, y, multi_output=True,
// y_numeric=True) for a regressor, check_X_y(X, y, multi_output=False) for a
// classifier.  Returns the validated X and y.
std::vector<py::object> validated_training_data(const Call& c, bool regressor);

// feature_names_in_ from the caller's X in fit, as scikit-learn's own estimators set
// it: the column names of a table, removed when X has none.
void record_feature_names(const Call& c, py::handle self, py::handle X);

// predict's check of the caller's X against feature_names_in_: scikit-learn's
// ValueError for other or reordered names, its warnings when only one side has names.
void check_feature_names(const Call& c, py::handle self, py::handle X);

// n_features_in_ and, for a regressor, n_outputs_ from the validated X and y.
void record_shapes(py::handle self, py::handle X, py::handle y, bool outputs);

// classes_ of a fitted classifier wrapper: the fitted inner estimator's classes_ when
// it has them, else np.unique(y) of the labels given to fit.
void record_classes(const Call& c, py::handle self, py::handle y);

// The end of every wrapper's fit: refuses with RuntimeError when an array argument of
// the call changed under it (its rows would not line up), stores the augmented data
// when asked, fits a clone
// of `estimator` on it with the unweighted retry, keeps it as estimator_, and for a
// classifier (`labels` given: the labels passed to fit) records classes_.  Returns self.
py::object fit_clone(const Call& c, py::handle self, py::handle X_aug, py::handle y_aug, py::handle weights,
                     py::handle fit_params, py::handle labels);

// predict of the wrappers that check their input: check_is_fitted(self); the
// feature-name check; X = check_array(X, **check_kwargs); a column count other than
// n_features_in_ raises ValueError(message(columns, expected)); then
// estimator_.predict(X) on the validated X.
py::object checked_predict(const Call& c,
                           std::string (*message)(py::handle self, py::handle columns, py::handle expected),
                           py::dict check_kwargs = py::dict());

// The message of the resample wrappers: "X has 3 features, but this estimator was
// fitted with 4 features".
std::string fitted_with_message(py::handle self, py::handle columns, py::handle expected);

// "X has 3 features, but <Class> is expecting 4 features as input."
std::string expecting_message(py::handle self, py::handle columns, py::handle expected);

// The attribute n of a validated array's shape.
py::object shape_at(py::handle array, Py_ssize_t n);

// ---- module bodies ----

// The imports every augmentation module makes, in this order:
//   import numpy as np
//   from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
//   from sklearn.utils._param_validation import <param_validation>
//   from sklearn.utils.validation import <validation>
//   from brel.augmentation._meta_estimator_mixins import UnwrapMetaEstimatorMixin
void import_common_names(py::handle mod, std::initializer_list<const char*> param_validation,
                         std::initializer_list<const char*> validation);

// Constraint entries built from the module's Interval, Real and StrOptions:
// [Interval(Real, low, None, closed=closed)] and [StrOptions({modes...})].
py::list real_from(py::handle mod, py::handle low, const char* closed);
py::list one_of(py::handle mod, std::initializer_list<const char*> options);

// Binds `spec.name` to the function of `spec` wrapped by validate_params with
// {"X": ["array-like"], "y": ["array-like"], **constraints} and
// prefer_skip_nested_validation=True.
void def_validated_function(py::handle mod, const FunctionSpec& spec, py::dict constraints);

// The __init__, fit and predict of one wrapper class (their qualified names come from
// the class).  Each table is made once and kept for the life of the process, as
// make_function requires.
struct WrapperMethods {
    const char* class_name;
    FunctionSpec init, fit, predict;
};

// `fit(self, X, y, sample_weight=None[, **fit_params])` and `predict(self, X)` of the
// class `name`, and its __init__ with `init_params` after `self`, stored by
// store_parameters.
const WrapperMethods& wrapper_methods(const char* name, std::vector<Param> init_params, Impl fit,
                                      Impl predict, bool fit_takes_params = false);

// `class <name>(<mixin>, UnwrapMetaEstimatorMixin, BaseEstimator): <body>` with the
// scikit-learn mix-in named `mixin` ("RegressorMixin" or "ClassifierMixin"), all
// three looked up in the module.
py::object def_wrapper_class(py::handle mod, const char* name, const char* mixin, ClassBody body);

// The regressor, then the classifier of one method, each with the class body
// `_parameter_constraints` (constraints(mod, regressor); left out when `constraints` is
// null), `__init__`, `fit`, `predict`.
using ConstraintsOf = py::dict (*)(py::handle mod, bool regressor);
void def_wrapper_classes(py::handle mod, const WrapperMethods& regressor, const WrapperMethods& classifier,
                         ConstraintsOf constraints);

}  // namespace brel::augmentation
