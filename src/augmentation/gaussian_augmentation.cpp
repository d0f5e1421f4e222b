// brel.augmentation._gaussian_augmentation: gaussian_augment, which grows a data set by
// appending jittered copies of drawn rows (or shrinks it by drawing a subset), and its
// two meta-estimators.
#include "augmentation/common.h"
#include "core/rows.h"
#include "core/arrays.h"
#include "modules.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace brel::augmentation {

namespace {

// `noise_std` for one block of new rows: |rows * std| when relative, else std itself.
py::object noise_scale(const Call& c, py::handle rows, py::handle std, bool relative) {
    if (!relative) return py::reinterpret_borrow<py::object>(std);
    return c.g("np").attr("abs")(rows * std);
}

// Assembles the grown block `np.vstack([A, A[indices] + noise])[perm]` (perm may be None,
// noise is float64 of shape (len(indices), A.shape[1])), in one pass over float64 rows.
// `base` is A[indices] when the caller already holds it, else None.
// Returns None when the arrays do not have the layout the loop needs, or when a
// position falls outside its range (NumPy then reports it).
py::object assemble_float64(py::handle A, py::handle indices, py::handle base,
                            py::handle noise, py::handle perm) {
    // Every view below is taken and checked after the last call into Python, and
    // positions are checked where the loop reads them.
    const Py_ssize_t n_target = to_ssize(shape_at(A, 0)) + py::len(indices);

    F64Matrix a(A), n(noise);
    I64Vector idx(indices);
    if (!a.ok() || !n.ok() || !idx.ok()) return py::none();
    const Py_ssize_t n_samples = a.rows(), cols = a.cols(), n_new = idx.size();
    if (n.rows() != n_new || n.cols() != cols) return py::none();
    if (n_target != n_samples + n_new) return py::none();
    std::unique_ptr<F64Matrix> b;
    if (!base.is_none()) {
        b.reset(new F64Matrix(base));
        if (!b->ok() || b->rows() != n_new || b->cols() != cols) return py::none();
    }
    std::unique_ptr<I64Vector> order;
    if (!perm.is_none()) {
        order.reset(new I64Vector(perm));
        if (!order->ok() || order->size() != n_target) return py::none();
    }
    F64Output o(py::none(), {n_target, cols});  // an array of brel's own
    const Py_ssize_t total = n_target;
    auto rows = [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; ++k) {
            const Py_ssize_t src = order ? order->checked(k, total) : k;
            if (src < 0) return false;
            double* dst = o.row(k, cols);
            if (src < n_samples) {
                a.copy_row(src, dst);
                continue;
            }
            const Py_ssize_t i = src - n_samples;
            if (b) {
                for (Py_ssize_t j = 0; j < cols; ++j) dst[j] = b->at(i, j) + n.at(i, j);
                continue;
            }
            const Py_ssize_t from = idx.checked(i, n_samples);
            if (from < 0) return false;
            for (Py_ssize_t j = 0; j < cols; ++j) dst[j] = a.at(from, j) + n.at(i, j);
        }
        return true;
    };
    if (!run_released(total, block_for(static_cast<Py_ssize_t>(sizeof(double)) * (2 * cols + 1)), rows, a, n, idx,
                      b, order, o))
        return py::none();
    return o.array();
}

bool is_float64(py::handle array) { return str(array.attr("dtype")) == "float64"; }

// The noise of one block (X or y) of the growth branch, drawn on rng when its
// standard deviation applies.
struct GrownBlock {
    py::object noise;       // drawn noise or None
    py::object base;        // A[indices] as float64, when it had to be formed before the draw
};

// `if std is not None and std > 0:` the copied rows are scaled (when `rel_std` is
// true), converted to float64, and then the noise is drawn, in this order, so that a
// failing conversion leaves the generator as it was.
GrownBlock draw_noise(const Call& c, py::handle rng, py::handle A, py::handle indices,
                      py::handle std, py::handle rel_std) {
    GrownBlock block{py::none(), py::none()};
    if (std.is_none() || !compare(std, py::int_(0), Py_GT)) return block;
    const bool relative = truth(rel_std);
    const bool float64 = is_float64(A);
    py::object shape = py::make_tuple(py::len(indices), shape_at(A, 1));
    if (relative || !float64) {
        block.base = take_rows(A, indices);
        shape = block.base.attr("shape");
    }
    py::object scale = relative ? noise_scale(c, block.base, std, true)
                                : py::reinterpret_borrow<py::object>(std);
    if (!float64) block.base = block.base.attr("astype")(c.g("np").attr("float64"));
    block.noise = rng.attr("normal")(0, scale, shape);
    return block;
}

py::object assemble(const Call& c, py::handle A, py::handle indices, const GrownBlock& block,
                    py::handle perm) {
    py::object np = c.g("np");
    if (block.noise.is_none()) {
        // Without noise the grown block is a selection of input rows.
        py::object positions = np.attr("concatenate")(
            py::make_tuple(np.attr("arange")(shape_at(A, 0)), indices));
        if (!perm.is_none()) positions = take_rows(positions, perm);
        return take_rows(A, positions);
    }
    if (is_float64(A)) {
        py::object out = assemble_float64(A, indices, block.base, block.noise, perm);
        if (!out.is_none()) return out;
    }
    py::object grown =
        block.base.is_none() ? take_rows(A, indices).attr("astype")(np.attr("float64")) : block.base;
    grown += block.noise;
    refuse_stale(A);  // the draws ran Python code: A is handed on only while it is in place
    py::object combined = np.attr("vstack")(list_of(A, grown));
    if (!perm.is_none()) combined = take_rows(combined, perm);
    return combined;
}

py::object gaussian_augment(Call& c) {
    py::handle y_std = c["y_std"];
    const bool y_numeric = !y_std.is_none() && float_of(y_std) > 0.0;
    auto Xy = unpack(c.g("check_X_y")(c["X"], c["y"], "multi_output"_a = true, "y_numeric"_a = y_numeric), 2);
    py::object X = Xy[0], y = Xy[1];
    const bool y_was_1d = compare(y.attr("ndim"), py::int_(1), Py_EQ);
    if (y_was_1d) y = y.attr("reshape")(-1, 1);
    py::object n_samples = shape_at(X, 0);

    py::handle factor = c["factor"];
    if (compare(factor, py::int_(0), Py_LE))
        raise(PyExc_ValueError, "factor must be positive, got " + repr_of(factor));
    py::object rng = c.g("check_random_state")(c["random_state"]);
    py::object n_target = round_to_int(to_double(n_samples) * float_of(factor));
    if (compare(n_target, py::int_(1), Py_LT)) n_target = py::int_(1);

    const std::string mode = weight_mode(c["sample_weight_mode"], {"passthrough", "consume"});
    const bool consume = mode == "consume";
    py::object sample_weight = py::reinterpret_borrow<py::object>(c["sample_weight"]);
    py::object np = c.g("np");
    py::object p = py::none();
    if (consume && !sample_weight.is_none()) {
        py::object sw = np.attr("asarray")(sample_weight);
        const double total = check_sample_weight(c, sw, n_samples);
        p = sw / py::float_(total);
    }

    const bool shuffle = truth(c["shuffle"]);
    const bool same_size = compare(n_target, n_samples, Py_EQ);
    // Passthrough weights are selected, repeated or permuted with the rows, so they must
    // hold one entry per row; checked before any draw.  Unshuffled at the same size they
    // come back as they came.
    if (!consume && (shuffle || !same_size)) sample_weight = row_weights(c, sample_weight, n_samples);
    py::object X_out, y_out, w_out = py::none();
    if (same_size) {
        if (shuffle) {
            py::object indices = rng.attr("permutation")(n_samples);
            X_out = take_rows(X, indices);
            y_out = take_rows(y, indices);
            w_out = selected_weights(c, consume, sample_weight, n_samples, indices);
        } else {
            X_out = X;
            y_out = y;
            w_out = selected_weights(c, consume, sample_weight, n_samples, py::handle());
        }
    } else if (compare(n_target, n_samples, Py_LT)) {
        py::object indices = rng.attr("choice")(n_samples, "size"_a = n_target, "replace"_a = false, "p"_a = p);
        // Selecting and then reordering equals one selection by the reordered positions.
        if (shuffle) indices = indices[rng.attr("permutation")(n_target)];
        X_out = take_rows(X, indices);
        y_out = take_rows(y, indices);
        w_out = selected_weights(c, consume, sample_weight, n_target, indices);
    } else {
        py::object n_new = n_target - n_samples;
        py::object indices =
            consume ? rng.attr("choice")(n_samples, "size"_a = n_new, "replace"_a = true, "p"_a = p)
                    : rng.attr("randint")(0, n_samples, "size"_a = n_new);
        GrownBlock x_block = draw_noise(c, rng, X, indices, c["X_std"], c["rel_std"]);
        GrownBlock y_block = draw_noise(c, rng, y, indices, y_std, c["rel_std"]);
        py::object n_combined = n_samples + n_new;
        if (consume) {
            w_out = c.g("np").attr("ones")(n_combined, "dtype"_a = c.g("float"));
        } else if (!sample_weight.is_none()) {
            py::object sw = c.g("np").attr("asarray")(sample_weight);
            w_out = c.g("np").attr("concatenate")(
                list_of(sw, take_rows(c.g("np").attr("asarray")(sample_weight), indices)));
        }
        py::object perm = py::none();
        if (shuffle) {
            perm = rng.attr("permutation")(n_combined);
            if (!w_out.is_none()) w_out = take_rows(w_out, perm);
        }
        X_out = assemble(c, X, indices, x_block, perm);
        y_out = assemble(c, y, indices, y_block, perm);
    }
    if (y_was_1d) y_out = y_out.attr("reshape")(-1);
    return py::make_tuple(X_out, y_out, w_out);
}

const FunctionSpec gaussian_augment_spec{
    "gaussian_augment",
    "gaussian_augment",
    {{"X"},
     {"y"},
     {"factor", Kind::Positional, real(10.0)},
     {"sample_weight", Kind::Positional, none},
     {"sample_weight_mode", Kind::Positional, text("passthrough")},
     {"X_std", Kind::Positional, none},
     {"y_std", Kind::Positional, none},
     {"rel_std", Kind::Positional, no},
     {"shuffle", Kind::Positional, yes},
     {"random_state", Kind::Positional, none}},
    gaussian_augment};

// ---- meta-estimators ----

py::object fit(Call& c, bool regressor) {
    py::handle self = c["self"];
    auto Xy = unpack(c.g("check_X_y")(c["X"], c["y"], "multi_output"_a = regressor), 2);
    py::object X = Xy[0], y = Xy[1];
    record_feature_names(c, self, c["X"]);
    record_shapes(self, X, y, regressor);
    // The function, then each parameter once, in the order of the keywords.
    py::object augment = c.g("gaussian_augment");
    py::object factor = self.attr("factor");
    py::object mode = self.attr("sample_weight_mode");
    py::object X_std = self.attr("X_std");
    py::object y_std = regressor ? py::object(self.attr("y_std")) : py::object(py::none());
    py::object rel_std = self.attr("rel_std");
    py::object shuffle = self.attr("shuffle");
    py::object random_state = self.attr("random_state");
    auto aug = unpack(augment(X, y, "factor"_a = factor, "sample_weight"_a = c["sample_weight"],
                              "sample_weight_mode"_a = mode, "X_std"_a = X_std, "y_std"_a = y_std,
                              "rel_std"_a = rel_std, "shuffle"_a = shuffle,
                              "random_state"_a = random_state),
                      3);
    return fit_clone(c, self, aug[0], aug[1], aug[2], c["fit_params"], regressor ? py::handle() : y);
}

py::object fit_regressor(Call& c) { return fit(c, true); }
py::object fit_classifier(Call& c) { return fit(c, false); }

py::object predict(Call& c) { return checked_predict(c, expecting_message); }

// The constructor parameters after `estimator`; only the regressor has `y_std`.
std::vector<Param> init_params(bool regressor) {
    std::vector<Param> params{{"estimator"},
                              {"factor", Kind::Positional, real(10.0)},
                              {"sample_weight_mode", Kind::Positional, text("passthrough")},
                              {"X_std", Kind::Positional, none}};
    if (regressor) params.push_back({"y_std", Kind::Positional, none});
    params.insert(params.end(), {{"rel_std", Kind::Positional, no},
                                 {"shuffle", Kind::Positional, yes},
                                 {"random_state", Kind::Positional, none},
                                 {"store_augmented", Kind::Positional, no}});
    return params;
}

const WrapperMethods& regressor_methods =
    wrapper_methods("GaussianAugmentedRegressor", init_params(true), fit_regressor, predict, true);
const WrapperMethods& classifier_methods =
    wrapper_methods("GaussianAugmentedClassifier", init_params(false), fit_classifier, predict, true);

py::dict parameter_constraints(py::handle mod, bool regressor) {
    py::dict d;
    d["estimator"] = list_of(mod.attr("BaseEstimator"));
    d["factor"] = real_from(mod, py::float_(0.0), "neither");
    d["sample_weight_mode"] = one_of(mod, {"consume", "passthrough"});
    auto std_entry = [&] {
        py::list entry = real_from(mod, py::float_(0.0), "left");
        entry.append(py::none());
        return entry;
    };
    d["X_std"] = std_entry();
    if (regressor) d["y_std"] = std_entry();
    d["rel_std"] = list_of("boolean");
    d["shuffle"] = list_of("boolean");
    d["random_state"] = list_of("random_state");
    d["store_augmented"] = list_of("boolean");
    return d;
}

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_common_names(mod, {"Interval", "Real", "StrOptions", "validate_params"},
                            {"_check_feature_names", "check_array", "check_is_fitted",
                             "check_random_state", "check_X_y"});
        def_function(mod, gaussian_augment_spec);

        def_wrapper_classes(mod, regressor_methods, classifier_methods, parameter_constraints);
    });
}

}  // namespace

ModuleDef gaussian_module("brel.augmentation._gaussian_augmentation", exec);

}  // namespace brel::augmentation
