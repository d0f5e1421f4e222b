// Steps shared by the augmentation modules (see common.h).
#include "augmentation/common.h"

#include <cmath>

namespace brel::augmentation {

std::string weight_mode(py::handle sample_weight_mode, std::initializer_list<const char*> modes,
                        const char* message) {
    std::string mode = str(py::str(sample_weight_mode).attr("lower")());
    for (const char* m : modes)
        if (mode == m) return mode;
    raise(PyExc_ValueError, message);
}

double check_sample_weight(const Call& c, py::handle sw, py::handle n_samples) {
    py::object shape = sw.attr("shape");
    py::tuple expected = py::make_tuple(n_samples);
    if (compare(shape, expected, Py_NE))
        raise(PyExc_ValueError, "sample_weight should have shape (" + str(n_samples) +
                                    ",), got " + str(shape));
    py::object np = c.g("np");
    if (truth(np.attr("any")(compared(sw, py::int_(0), Py_LT))))
        raise(PyExc_ValueError, "sample_weight must be non-negative");
    double total = float_of(sw.attr("sum")());
    if (!std::isfinite(total) || total <= 0)
        raise(PyExc_ValueError, "Sum of sample_weight must be positive");
    return total;
}

namespace {

// fit(X, y, **kwargs) looked up afresh on the estimator, as `estimator.fit(...)` does.
void call_fit(py::handle estimator, py::handle X, py::handle y, py::handle weights,
              py::handle fit_params) {
    py::object fit = estimator.attr("fit");
    py::dict kwargs;
    if (weights) kwargs["sample_weight"] = weights;
    if (fit_params) {
        for (auto item : py::reinterpret_borrow<py::dict>(fit_params)) {
            if (weights && compare(item.first, py::str("sample_weight"), Py_EQ))
                raise(PyExc_TypeError,
                      str(get_attr_or(fit, "__qualname__", py::str("fit"))) +
                          "() got multiple values for keyword argument 'sample_weight'");
            kwargs[item.first] = item.second;
        }
    }
    py::tuple args = py::make_tuple(X, y);
    steal(PyObject_Call(fit.ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace

void fit_unweighted_retry(py::handle estimator, py::handle X, py::handle y, py::handle weights,
                          py::handle fit_params) {
    try {
        call_fit(estimator, X, y, weights.is_none() ? py::handle() : weights, fit_params);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        while_handling(e, [&] { call_fit(estimator, X, y, py::handle(), fit_params); });
    }
}

py::object store_parameters(Call& c) {
    py::handle self = c.slots[0];
    for (size_t i = 1; i < c.spec.params.size(); ++i)
        set_attr(self, c.spec.params[i].name, c.slots[i]);
    return py::none();
}

void store_augmented(py::handle self, py::handle X, py::handle y) {
    if (truth(self.attr("store_augmented"))) {
        set_attr(self, "augmented_X_", X);
        set_attr(self, "augmented_y_", y);
    }
}

py::object shape_at(py::handle array, Py_ssize_t n) {
    return array.attr("shape")[py::int_(n)];
}

void record_shapes(py::handle self, py::handle X, py::handle y, bool outputs) {
    set_attr(self, "n_features_in_", shape_at(X, 1));
    if (!outputs) return;
    if (compare(y.attr("ndim"), py::int_(1), Py_EQ))
        set_attr(self, "n_outputs_", py::int_(1));
    else
        set_attr(self, "n_outputs_", shape_at(y, 1));
}

py::object validated_predict_input(const Call& c, py::handle self, py::handle X,
                                   std::string (*message)(py::handle, py::handle, py::handle)) {
    c.g("check_is_fitted")(self);
    py::object Xv = c.g("check_array")(X);
    py::object columns = shape_at(Xv, 1);
    py::object expected = self.attr("n_features_in_");
    if (compare(columns, expected, Py_NE)) raise(PyExc_ValueError, message(self, columns, expected));
    return Xv;
}

std::string fitted_with_message(py::handle, py::handle columns, py::handle expected) {
    return "X has " + str(columns) + " features, but this estimator was fitted with " +
           str(expected) + " features";
}

std::string expecting_message(py::handle self, py::handle columns, py::handle expected) {
    return "X has " + str(columns) + " features, but " +
           str(self.attr("__class__").attr("__name__")) + " is expecting " + str(expected) +
           " features as input.";
}

}  // namespace brel::augmentation
