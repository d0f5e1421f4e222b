// Steps shared by the augmentation functions and the augmented meta-estimators:
// the weight-mode check, the sample-weight checks, the unweighted retry of the
// inner fit, and the storing of augmented arrays.
#pragma once

#include "core/function.h"

#include <initializer_list>
#include <string>

namespace brel::augmentation {

// mode = str(sample_weight_mode).lower(); a mode outside `modes` raises
// ValueError(message).
std::string weight_mode(py::handle sample_weight_mode, std::initializer_list<const char*> modes,
                        const char* message);

// The three sample-weight checks on an array `sw` (already converted by the caller):
// shape (n_samples,), no negative entry, a finite positive sum.  Returns the sum.
double check_sample_weight(const Call& c, py::handle sw, py::handle n_samples);

// Fits `estimator` on (X, y): with sample_weight=weights when weights is not None,
// without otherwise; a TypeError from that call leads to one more call without
// weights.  `fit_params` (may be null) are passed to both calls.
void fit_unweighted_retry(py::handle estimator, py::handle X, py::handle y, py::handle weights,
                          py::handle fit_params = py::handle());

// __init__ of every augmented meta-estimator: stores each argument after `self`
// under its parameter name, in the order of the parameter table, and does nothing else.
py::object store_parameters(Call& c);

// `if self.store_augmented: self.augmented_X_ = X; self.augmented_y_ = y`
void store_augmented(py::handle self, py::handle X, py::handle y);

// n_features_in_ and, for a regressor, n_outputs_ from the validated X and y.
void record_shapes(py::handle self, py::handle X, py::handle y, bool outputs);

// predict's feature-count check: check_is_fitted(self); X = check_array(X); a column
// count other than n_features_in_ raises ValueError(message(columns, expected)).
// Returns the validated X.
py::object validated_predict_input(const Call& c, py::handle self, py::handle X,
                                   std::string (*message)(py::handle self, py::handle columns,
                                                          py::handle expected));

// The message of the resample wrappers: "X has 3 features, but this estimator was
// fitted with 4 features".
std::string fitted_with_message(py::handle self, py::handle columns, py::handle expected);

// "X has 3 features, but <Class> is expecting 4 features as input."
std::string expecting_message(py::handle self, py::handle columns, py::handle expected);

// The attribute n of a validated array's shape.
py::object shape_at(py::handle array, Py_ssize_t n);

}  // namespace brel::augmentation
