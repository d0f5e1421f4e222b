// brel.augmentation._smote_augmentation: smote_augment, which grows a data set with
// synthetic rows placed between a drawn row and one of its nearest neighbours, the
// regressor wrapper around it, and a classifier wrapper that synthesises rows within
// each class.
#include "augmentation/common.h"
#include "core/rows.h"
#include "core/arrays.h"
#include "modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace brel::augmentation {

namespace {

const char* const kTooFewMessage =
    "Not enough samples for k-nearest neighbors. Returning original data without augmentation.";

py::slice slice_from(Py_ssize_t start) { return py::slice(start, std::nullopt, std::nullopt); }
py::slice slice_all() { return py::slice(std::nullopt, std::nullopt, std::nullopt); }


// int(round(n_samples * (factor - 1.0))) with the interpreter's arithmetic and round.
py::object synthetic_count(const Call& c, py::handle n_samples, py::handle factor) {
    py::object product = n_samples * (factor - py::float_(1.0));
    return c.g("int")(c.g("round")(product));
}

// The draw factors: rand(n), widened to [-e/2, 1 + e/2) when extrapolation is positive.
py::object draw_alpha(py::handle rng, py::handle n, py::handle extrapolation) {
    py::object alpha = rng.attr("rand")(n);
    if (truth(extrapolation) && compare(extrapolation, py::float_(0.0), Py_GT))
        alpha = (extrapolation + py::float_(1.0)) * alpha - extrapolation / py::float_(2.0);
    return alpha;
}

// One block of synthetic rows: source[base] + alpha[:, None] * (source[partner] - source[base]).
// While `rows` is None the block is deferred: its rows are written straight into the
// assembled output by the native loop (or computed by NumPy if that loop cannot run).
struct Block {
    py::object source, base, partner, alpha;
    py::object rows;
};

// True when the native loop can interpolate the block: float64 rows, int64 positions,
// one float64 factor per synthetic row (positions are checked where they are read).
bool native_layout(py::handle source, py::handle base, py::handle partner, py::handle alpha) {
    F64Matrix s(source);
    I64Vector b(base), p(partner);
    F64Vector a(alpha);
    return s.ok() && b.ok() && p.ok() && a.ok() && b.size() == p.size() && a.size() == b.size();
}

// The NumPy expression of a block's rows.
py::object interpolate_numpy(const Call& c, const Block& b) {
    py::object first = b.source[b.base];
    py::object step = b.alpha[py::make_tuple(slice_all(), c.g("np").attr("newaxis"))];
    return first + step * (b.source[b.partner] - b.source[b.base]);
}

Block make_block(const Call& c, py::object source, py::object base, py::object partner, py::object alpha) {
    Block b{std::move(source), std::move(base), std::move(partner), std::move(alpha), py::none()};
    if (!native_layout(b.source, b.base, b.partner, b.alpha)) b.rows = interpolate_numpy(c, b);
    return b;
}

Py_ssize_t block_size(const Block& b) { return py::len(b.rows.is_none() ? b.base : b.rows); }

// The float64 array np.vstack([A, block rows...]), reindexed by `perm` unless it is None,
// written in one pass.  Returns None when an array does not have the layout the loop
// needs, or when a position falls outside its range (NumPy then reports it).
py::object assemble_native(py::handle A, const std::vector<Block>& blocks, py::handle perm) {
    struct View {
        std::unique_ptr<F64Matrix> source, rows;
        std::unique_ptr<F64Vector> alpha;
        std::unique_ptr<I64Vector> base, partner;
        Py_ssize_t offset = 0, size = 0;
        void recheck() const { recheck_views(source, rows, alpha, base, partner); }
    };
    // Every view below is taken and checked after the last call into Python, and
    // positions are checked where the loop reads them.
    Py_ssize_t total = to_ssize(shape_at(A, 0));
    for (const Block& b : blocks) total += block_size(b);

    F64Matrix a(A);
    if (!a.ok()) return py::none();
    const Py_ssize_t n = a.rows(), cols = a.cols();
    std::vector<View> views(blocks.size());
    Py_ssize_t filled = n;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        View& v = views[i];
        v.offset = filled;
        if (!b.rows.is_none()) {
            v.rows.reset(new F64Matrix(b.rows));
            if (!v.rows->ok() || v.rows->cols() != cols) return py::none();
            v.size = v.rows->rows();
        } else {
            v.source.reset(new F64Matrix(b.source));
            v.base.reset(new I64Vector(b.base));
            v.partner.reset(new I64Vector(b.partner));
            v.alpha.reset(new F64Vector(b.alpha));
            if (!v.source->ok() || v.source->cols() != cols || !v.base->ok() || !v.partner->ok() ||
                !v.alpha->ok())
                return py::none();
            v.size = v.base->size();
            if (v.partner->size() != v.size || v.alpha->size() != v.size) return py::none();
        }
        filled += v.size;
    }
    if (filled != total) return py::none();
    std::unique_ptr<I64Vector> order;
    if (!perm.is_none()) {
        order.reset(new I64Vector(perm));
        if (!order->ok() || order->size() != total) return py::none();
    }
    F64Output o(py::none(), {total, cols});  // an array of brel's own

    size_t last = 0;  // the block of the previous synthetic row (rows arrive in runs)
    auto rows = [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t k = begin; k < end; ++k) {
            const Py_ssize_t src = order ? order->checked(k, total) : k;
            if (src < 0) return false;
            double* dst = o.row(k, cols);
            if (src < n) {
                a.copy_row(src, dst);
                continue;
            }
            if (!(views[last].offset <= src && src < views[last].offset + views[last].size)) {
                // Blocks are few and sorted by offset: the last one starting at or before src.
                auto it = std::upper_bound(views.begin(), views.end(), src,
                                           [](Py_ssize_t s, const View& v) { return s < v.offset; });
                last = static_cast<size_t>(it - views.begin()) - 1;
            }
            const View& v = views[last];
            const Py_ssize_t i = src - v.offset;
            if (v.rows) {
                v.rows->copy_row(i, dst);
                continue;
            }
            const F64Matrix& s = *v.source;
            const Py_ssize_t from = v.base->checked(i, s.rows());
            const Py_ssize_t to = v.partner->checked(i, s.rows());
            if (from < 0 || to < 0) return false;
            const double alpha = (*v.alpha)[i];
            if (s.row_contiguous()) {
                const double* p = s.row(from);
                const double* q = s.row(to);
                for (Py_ssize_t j = 0; j < cols; ++j) dst[j] = p[j] + alpha * (q[j] - p[j]);
            } else {
                for (Py_ssize_t j = 0; j < cols; ++j) {
                    const double p = s.at(from, j);
                    dst[j] = p + alpha * (s.at(to, j) - p);
                }
            }
        }
        return true;
    };
    if (!run_released(total, block_for(static_cast<Py_ssize_t>(sizeof(double)) * (3 * cols + 2)), rows, a, views,
                      order, o))
        return py::none();
    return o.array();
}

// np.vstack([A, np.vstack(block rows)]), reindexed by `perm` unless it is None.
py::object assemble(const Call& c, py::handle A, std::vector<Block>& blocks, py::handle perm) {
    py::object out = assemble_native(A, blocks, perm);
    if (!out.is_none()) return out;
    py::object np = c.g("np");
    py::list synthetic;
    for (Block& b : blocks) {
        if (b.rows.is_none()) b.rows = interpolate_numpy(c, b);
        synthetic.append(b.rows);
    }
    out = np.attr("vstack")(list_of(A, np.attr("vstack")(synthetic)));
    if (!perm.is_none()) out = take_rows(out, perm);
    return out;
}

// The weights of the exits that return the data unchanged and unshuffled.
py::object unchanged_weights(const Call& c, bool consume, py::handle sample_weight, py::handle n_samples) {
    if (consume) return c.g("np").attr("ones")(n_samples, "dtype"_a = c.g("float"));
    if (sample_weight.is_none()) return py::none();
    return c.g("np").attr("asarray")(sample_weight);
}

py::object smote_augment(Call& c) {
    py::object check_array = c.g("check_array");
    py::object X = check_array(c["X"], "accept_sparse"_a = false, "ensure_2d"_a = true);
    py::object y = check_array(c["y"], "ensure_2d"_a = false);
    const bool y_was_1d = compare(y.attr("ndim"), py::int_(1), Py_EQ);
    if (y_was_1d) y = y.attr("reshape")(-1, 1);
    c.g("check_consistent_length")(X, y);
    py::object n_samples = c.g("_num_samples")(X);
    auto y_out = [&](py::object v) { return y_was_1d ? v.attr("reshape")(-1) : v; };

    py::handle factor = c["factor"];
    if (compare(factor, py::float_(1.0), Py_LT))
        raise(PyExc_ValueError, "factor must be >= 1.0 for SMOTE augmentation, got " + repr_of(factor));
    const bool consume =
        weight_mode(c["sample_weight_mode"], {"passthrough", "consume"}) == "consume";
    py::handle sample_weight = c["sample_weight"];
    py::object np = c.g("np");

    if (compare(factor, py::float_(1.0), Py_EQ)) {
        if (!truth(c["shuffle"]))
            return py::make_tuple(X, y_out(y), unchanged_weights(c, consume, sample_weight, n_samples));
        // Passthrough weights are permuted with the rows, so they must hold one entry per row.
        py::object w = py::none();
        if (!consume && !sample_weight.is_none()) {
            w = np.attr("asarray")(sample_weight);
            check_weight_shape(w, n_samples);
        }
        py::object rng = c.g("check_random_state")(c["random_state"]);
        py::object indices = rng.attr("permutation")(n_samples);
        py::object weights = py::none();
        if (consume)
            weights = np.attr("ones")(n_samples, "dtype"_a = c.g("float"));
        else if (!w.is_none())
            weights = take_rows(w, indices);
        return py::make_tuple(take_rows(X, indices), y_out(take_rows(y, indices)), weights);
    }

    py::object n_synthetic = synthetic_count(c, n_samples, factor);
    if (compare(n_synthetic, py::int_(0), Py_EQ))
        return py::make_tuple(X, y_out(y), unchanged_weights(c, consume, sample_weight, n_samples));

    py::object k = c.g("min")(c["k_neighbors"], n_samples - py::int_(1));
    if (compare(k, py::int_(0), Py_LE)) {
        warn(c.g("warnings"), kTooFewMessage, c.g("UserWarning"));
        return py::make_tuple(X, y_out(y), unchanged_weights(c, consume, sample_weight, n_samples));
    }

    py::object rng = c.g("check_random_state")(c["random_state"]);

    // Neighbour search: each row's k nearest other rows, nearest first.
    py::object metric_params = py::none();
    py::handle distance_weights = c["distance_weights"];
    if (!distance_weights.is_none()) {
        py::object dw = np.attr("asarray")(distance_weights);
        py::object n_features = shape_at(X, 1);
        py::object shape = dw.attr("shape");
        if (compare(shape, py::make_tuple(n_features), Py_NE))
            raise(PyExc_ValueError, "distance_weights must have shape (" + str(n_features) + ",), got " +
                                        str(shape));
        // The distance metric reads its weights as one contiguous run: a strided vector
        // (every other entry of an array, say) is copied into one.
        py::dict params;
        params["w"] = np.attr("ascontiguousarray")(dw);
        metric_params = params;
    }
    py::object nn = c.g("NearestNeighbors")("n_neighbors"_a = k + py::int_(1), "algorithm"_a = c["algorithm"],
                                            "n_jobs"_a = c["n_jobs"], "metric"_a = "minkowski",
                                            "metric_params"_a = metric_params);
    nn.attr("fit")(X);
    py::object neighbor_indices = unpack(nn.attr("kneighbors")(X), 2)[1];
    neighbor_indices = neighbor_indices[py::make_tuple(slice_all(), slice_from(1))];

    // Draws: base rows, partner ranks, factors.
    py::object selected_indices;
    py::object w = py::none();
    if (!sample_weight.is_none()) w = np.attr("asarray")(sample_weight);
    if (consume && !w.is_none()) {
        const double total = check_sample_weight(c, w, n_samples);
        selected_indices = rng.attr("choice")(n_samples, "size"_a = n_synthetic, "replace"_a = true,
                                              "p"_a = w / py::float_(total));
    } else {
        // Passthrough weights travel with their rows into the synthetic rows, so they
        // must hold one entry per row.
        if (!w.is_none()) check_weight_shape(w, n_samples);
        selected_indices = rng.attr("randint")(0, n_samples, "size"_a = n_synthetic);
    }
    py::object selected_neighbors = rng.attr("randint")(0, k, "size"_a = n_synthetic);
    py::object chosen_neighbor_indices = neighbor_indices[py::make_tuple(selected_indices, selected_neighbors)];
    py::object alpha = draw_alpha(rng, n_synthetic, c["extrapolation"]);

    // Synthetic rows of X and y (computed now by NumPy when the native loop cannot run).
    std::vector<Block> x_blocks{make_block(c, X, selected_indices, chosen_neighbor_indices, alpha)};
    std::vector<Block> y_blocks{make_block(c, y, selected_indices, chosen_neighbor_indices, alpha)};

    py::object n_total = n_samples + n_synthetic;
    py::object weights = py::none();
    if (consume) {
        weights = np.attr("ones")(n_total, "dtype"_a = c.g("float"));
    } else if (!w.is_none()) {
        py::object alpha_clip = np.attr("clip")(alpha, 0.0, 1.0);
        py::object w_syn = (py::float_(1.0) - alpha_clip) * take_rows(w, selected_indices) +
                           alpha_clip * take_rows(w, chosen_neighbor_indices);
        weights = np.attr("concatenate")(list_of(w, w_syn));
    }

    py::object indices = py::none();
    if (truth(c["shuffle"])) {
        indices = rng.attr("permutation")(n_total);
        if (!weights.is_none()) weights = take_rows(weights, indices);
    }
    py::object X_augmented = assemble(c, X, x_blocks, indices);
    py::object y_augmented = assemble(c, y, y_blocks, indices);
    return py::make_tuple(X_augmented, y_out(y_augmented), weights);
}

const FunctionSpec smote_augment_spec{
    "smote_augment",
    "smote_augment",
    {{"X"},
     {"y"},
     {"factor", Kind::Positional, real(10.0)},
     {"k_neighbors", Kind::Positional, integer(5)},
     {"random_state", Kind::Positional, none},
     {"distance_weights", Kind::Positional, none},
     {"shuffle", Kind::Positional, yes},
     {"algorithm", Kind::Positional, text("auto")},
     {"n_jobs", Kind::Positional, none},
     {"extrapolation", Kind::Positional, real(0.0)},
     {"sample_weight", Kind::KeywordOnly, none},
     {"sample_weight_mode", Kind::KeywordOnly, text("passthrough")}},
    smote_augment};

// ---- meta-estimators ----

py::object validate_estimator(Call& c) {
    py::object estimator = c["self"].attr("estimator");
    if (!has_attr(estimator, "fit"))
        raise(PyExc_ValueError, "estimator " + str(estimator) + " does not have a 'fit' method");
    if (!has_attr(estimator, "predict"))
        raise(PyExc_ValueError, "estimator " + str(estimator) + " does not have a 'predict' method");
    return py::none();
}

py::object predict(Call& c) { return checked_predict(c, fitted_with_message); }

py::object fit_regressor(Call& c) {
    py::handle self = c["self"];
    auto Xy = validated_training_data(c, true);
    py::object X = Xy[0], y = Xy[1];
    self.attr("_validate_estimator")();
    set_attr(self, "random_state_", c.g("check_random_state")(self.attr("random_state")));
    set_attr(self, "n_samples_", c.g("_num_samples")(X));
    record_feature_names(c, self, c["X"]);
    set_attr(self, "n_features_in_", shape_at(X, 1));
    const bool y_was_1d = py::len(y.attr("shape")) == 1;
    set_attr(self, "_y_was_1d", py::bool_(y_was_1d));
    if (y_was_1d) y = y.attr("reshape")(-1, 1);
    set_attr(self, "n_outputs_", shape_at(y, 1));

    auto aug = unpack(c.g("smote_augment")(
                          X, y, "factor"_a = self.attr("factor"),
                          "distance_weights"_a = self.attr("distance_weights"),
                          "k_neighbors"_a = self.attr("k_neighbors"),
                          "random_state"_a = self.attr("random_state_"), "shuffle"_a = false,
                          "algorithm"_a = self.attr("algorithm"), "n_jobs"_a = self.attr("n_jobs"),
                          "extrapolation"_a = self.attr("extrapolation"), "sample_weight"_a = c["sample_weight"],
                          "sample_weight_mode"_a = self.attr("sample_weight_mode")),
                      3);
    py::object X_aug = aug[0], y_aug = aug[1], sw_aug = aug[2];
    set_attr(self, "n_synthetic_", c.g("_num_samples")(X_aug) - self.attr("n_samples_"));

    if (truth(self.attr("shuffle"))) {
        py::object n_rows = c.g("_num_samples")(X_aug);
        // Weights returned unchanged by the unchanged-size exits are permuted with the
        // rows here, so they must hold one entry per row.
        if (!sw_aug.is_none()) check_weight_shape(sw_aug, n_rows);
        py::object indices = c.g("np").attr("arange")(n_rows);
        self.attr("random_state_").attr("shuffle")(indices);
        X_aug = take_rows(X_aug, indices);
        y_aug = take_rows(y_aug, indices);
        if (!sw_aug.is_none()) sw_aug = take_rows(sw_aug, indices);
    }
    if (truth(self.attr("_y_was_1d"))) y_aug = y_aug.attr("ravel")();
    return fit_clone(c, self, X_aug, y_aug, sw_aug, py::handle(), py::handle());
}

// How many synthetic rows each class gets: its share of the total, rounded, then
// corrected so that the quotas add up to the total.  A shortfall goes to the classes
// rounded down most; an excess is taken from the classes rounded up most, never below 0.
std::vector<long long> class_quotas(const std::vector<long long>& counts, long long n_total, double total) {
    const size_t n_classes = counts.size();
    std::vector<long long> quota(n_classes);
    std::vector<double> remainder(n_classes);
    long long assigned = 0;
    for (size_t i = 0; i < n_classes; ++i) {
        const double share = static_cast<double>(n_total) * (static_cast<double>(counts[i]) / total);
        quota[i] = std::max<long long>(0, to_ssize(round_to_int(share)));
        remainder[i] = share - static_cast<double>(quota[i]);
        assigned += quota[i];
    }
    long long delta = n_total - assigned;
    if (delta == 0 || n_classes == 0) return quota;
    std::vector<size_t> order(n_classes);
    for (size_t i = 0; i < n_classes; ++i) order[i] = i;
    if (delta > 0) {
        // One unit per class in turn, largest remainder first: whole rounds, then the rest.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return remainder[a] > remainder[b]; });
        const long long n = static_cast<long long>(n_classes);
        for (size_t i = 0; i < n_classes; ++i)
            quota[order[i]] += delta / n + (static_cast<long long>(i) < delta % n ? 1 : 0);
    } else {
        // One unit in turn from each class that still has one, smallest remainder first.
        // The quotas add up to n_total - delta >= -delta, so the rounds always find rows.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return remainder[a] < remainder[b]; });
        while (delta < 0) {
            long long holders = 0, smallest = 0;
            for (size_t i : order)
                if (quota[i] > 0) {
                    smallest = holders == 0 ? quota[i] : std::min(smallest, quota[i]);
                    ++holders;
                }
            if (holders == 0) break;
            // Whole rounds while every holder keeps a unit and the excess covers a round.
            const long long rounds = std::min(-delta / holders, smallest);
            if (rounds > 0) {
                for (size_t i : order)
                    if (quota[i] > 0) quota[i] -= rounds;
                delta += rounds * holders;
                continue;
            }
            // Less than a round left: the first holders in turn give one unit each.
            for (size_t i : order)
                if (delta < 0 && quota[i] > 0) {
                    quota[i] -= 1;
                    delta += 1;
                }
        }
    }
    return quota;
}

py::object fit_classifier(Call& c) {
    py::handle self = c["self"];
    auto Xy = validated_training_data(c, false);
    py::object X = Xy[0], y = Xy[1];
    const py::object given_labels = y;
    self.attr("_validate_estimator")();
    py::object rng = c.g("check_random_state")(self.attr("random_state"));
    record_feature_names(c, self, c["X"]);
    set_attr(self, "n_features_in_", shape_at(X, 1));
    py::object n_samples = c.g("_num_samples")(X);
    py::object factor = self.attr("factor");
    if (compare(factor, py::float_(1.0), Py_LT))
        raise(PyExc_ValueError, "factor must be >= 1.0 for SMOTE augmentation");
    const bool consume =
        weight_mode(self.attr("sample_weight_mode"), {"passthrough", "consume"}) == "consume";
    py::handle sample_weight = c["sample_weight"];
    py::object np = c.g("np");

    if (compare(factor, py::float_(1.0), Py_EQ)) {
        py::object weights = py::reinterpret_borrow<py::object>(sample_weight);
        if (truth(self.attr("shuffle"))) {
            // Weights permuted with the rows must hold one entry per row.
            if (!weights.is_none()) {
                weights = np.attr("asarray")(weights);
                check_weight_shape(weights, n_samples);
            }
            py::object idx = rng.attr("permutation")(n_samples);
            X = take_rows(X, idx);
            y = take_rows(y, idx);
            if (!weights.is_none()) weights = take_rows(weights, idx);
        }
        return fit_clone(c, self, X, y, weights, py::handle(), given_labels);
    }

    py::object y_arr = np.attr("asarray")(y);
    py::object classes = np.attr("unique")(y_arr);
    py::object n_synthetic_total = synthetic_count(c, n_samples, factor);
    // Too few synthetic rows to share out: fit on the data as it is, weights included.
    if (compare(n_synthetic_total, py::int_(0), Py_LE))
        return fit_clone(c, self, X, y, sample_weight, py::handle(), given_labels);
    // Every class takes its rows' weights by the class mask, and the weights go on with
    // their rows to the inner fit, so they must hold one entry per row; checked before
    // any draw.
    const py::object weights = row_weights(c, sample_weight, n_samples);
    const bool weighted = !weights.is_none();

    std::vector<py::object> labels;
    std::vector<long long> counts;
    for (py::handle label : classes) {
        labels.push_back(py::reinterpret_borrow<py::object>(label));
        counts.push_back(to_ssize(c.g("int")(np.attr("sum")(compared(y_arr, label, Py_EQ)))));
    }
    const std::vector<long long> quotas =
        class_quotas(counts, to_ssize(n_synthetic_total), to_double(py::float_(n_samples)));

    std::vector<Block> blocks;
    py::list y_synth_list;
    for (size_t ci = 0; ci < labels.size(); ++ci) {
        const long long n_synth_c = quotas[ci];
        if (n_synth_c <= 0) continue;
        py::handle label = labels[ci];
        py::object mask = compared(y_arr, label, Py_EQ);
        py::object X_c = X[mask];
        py::object sw_c = py::none();
        if (weighted) sw_c = weights[mask];
        py::object n_c = shape_at(X_c, 0);
        if (compare(n_c, py::int_(1), Py_LE)) continue;
        py::object k = c.g("min")(self.attr("k_neighbors"), n_c - py::int_(1));
        if (compare(k, py::int_(0), Py_LE)) continue;

        py::object nn = c.g("NearestNeighbors")("n_neighbors"_a = k + py::int_(1),
                                                "algorithm"_a = self.attr("algorithm"),
                                                "n_jobs"_a = self.attr("n_jobs"));
        nn.attr("fit")(X_c);
        py::object neigh_idx = unpack(nn.attr("kneighbors")(X_c), 2)[1];
        neigh_idx = neigh_idx[py::make_tuple(slice_all(), slice_from(1))];

        py::object base_idx;
        if (weighted && consume) {
            const double total = float_of(sw_c.attr("sum")());
            if (!std::isfinite(total) || total <= 0)
                raise(PyExc_ValueError, "Sum of sample_weight must be positive");
            base_idx = rng.attr("choice")(n_c, "size"_a = n_synth_c, "replace"_a = true,
                                          "p"_a = sw_c / py::float_(total));
        } else {
            base_idx = rng.attr("randint")(0, n_c, "size"_a = n_synth_c);
        }
        py::object neigh_choice = rng.attr("randint")(0, k, "size"_a = n_synth_c);
        py::object neigh_pick = neigh_idx[py::make_tuple(base_idx, neigh_choice)];
        py::object alpha = draw_alpha(rng, py::int_(n_synth_c), self.attr("extrapolation"));
        blocks.push_back(make_block(c, X_c, base_idx, neigh_pick, alpha));
        y_synth_list.append(np.attr("full")(n_synth_c, label));
    }

    py::object X_aug, y_aug, sw_aug = py::none(), idx = py::none();
    if (blocks.empty()) {
        X_aug = X;
        y_aug = y;
        if (weighted) sw_aug = weights;
        if (truth(self.attr("shuffle"))) {
            idx = rng.attr("permutation")(shape_at(X_aug, 0));
            X_aug = take_rows(X_aug, idx);
            y_aug = take_rows(y_aug, idx);
            if (!sw_aug.is_none()) sw_aug = take_rows(sw_aug, idx);
        }
        return fit_clone(c, self, X_aug, y_aug, sw_aug, py::handle(), given_labels);
    }

    // The rows are put together from here on, from the caller's arrays as they were when
    // fit began (the draws ran Python code since).
    recheck_open_calls();
    py::object y_synth = np.attr("concatenate")(y_synth_list);
    y_aug = np.attr("concatenate")(list_of(y_arr, y_synth));
    Py_ssize_t n_rows = to_ssize(n_samples);
    for (const Block& b : blocks) n_rows += block_size(b);
    if (weighted && !consume)
        sw_aug = np.attr("concatenate")(list_of(weights,
                                                np.attr("ones")(n_rows - to_ssize(n_samples),
                                                                "dtype"_a = c.g("float"))));
    if (truth(self.attr("shuffle"))) {
        idx = rng.attr("permutation")(n_rows);
        y_aug = take_rows(y_aug, idx);
        if (!sw_aug.is_none()) sw_aug = take_rows(sw_aug, idx);
    }
    X_aug = assemble(c, X, blocks, idx);
    return fit_clone(c, self, X_aug, y_aug, sw_aug, py::handle(), given_labels);
}

// The constructor parameters after `estimator`; only the regressor has
// `distance_weights`, and the two default `factor`s differ.
std::vector<Param> init_params(bool regressor) {
    std::vector<Param> params{{"estimator"},
                              {"factor", Kind::Positional, real(regressor ? 10.0 : 2.0)},
                              {"k_neighbors", Kind::Positional, integer(5)}};
    if (regressor) params.push_back({"distance_weights", Kind::Positional, none});
    params.insert(params.end(), {{"random_state", Kind::Positional, none},
                                 {"shuffle", Kind::Positional, yes},
                                 {"algorithm", Kind::Positional, text("auto")},
                                 {"n_jobs", Kind::Positional, none},
                                 {"extrapolation", Kind::Positional, real(0.0)},
                                 {"sample_weight_mode", Kind::Positional, text("passthrough")},
                                 {"store_augmented", Kind::Positional, no}});
    return params;
}

const WrapperMethods& regressor_methods =
    wrapper_methods("SMOTEAugmentedRegressor", init_params(true), fit_regressor, predict);
const WrapperMethods& classifier_methods =
    wrapper_methods("SMOTEAugmentedClassifier", init_params(false), fit_classifier, predict);
const FunctionSpec regressor_validate{
    "_validate_estimator", "SMOTEAugmentedRegressor._validate_estimator", {{"self"}}, validate_estimator};
const FunctionSpec classifier_validate{
    "_validate_estimator", "SMOTEAugmentedClassifier._validate_estimator", {{"self"}}, validate_estimator};

py::dict parameter_constraints(py::module_ mod, bool regressor) {
    py::object Integral = mod.attr("Integral");
    py::dict d;
    d["estimator"] = list_of(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    d["factor"] = real_from(mod, py::float_(1.0), "left");
    d["k_neighbors"] = list_of(mod.attr("Interval")(Integral, 1, py::none(), "closed"_a = "left"));
    if (regressor) d["distance_weights"] = list_of("array-like", py::none());
    d["random_state"] = list_of("random_state");
    d["shuffle"] = list_of("boolean");
    d["algorithm"] = one_of(mod, {"auto", "brute", "ball_tree", "kd_tree"});
    d["n_jobs"] = list_of(Integral, py::none());
    d["extrapolation"] = real_from(mod, py::float_(0.0), "left");
    d["sample_weight_mode"] = one_of(mod, {"consume", "passthrough"});
    d["store_augmented"] = list_of("boolean");
    return d;
}

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_as(mod, "warnings", "warnings");
        import_common_names(mod, {"Integral", "Interval", "Real", "StrOptions", "validate_params"},
                            {"_check_feature_names", "_check_sample_weight", "_num_samples", "check_array",
                             "check_is_fitted", "check_random_state", "check_X_y"});
        import_from(mod, "sklearn.neighbors", {"NearestNeighbors"});
        import_from(mod, "sklearn.utils", {"check_consistent_length"});
        def_function(mod, smote_augment_spec);

        py::dict fit_constraints;
        fit_constraints["X"] = list_of("array-like", "sparse matrix");
        fit_constraints["y"] = list_of("array-like");
        fit_constraints["sample_weight"] = list_of("array-like", py::none());
        py::object decorated_fit = mod.attr("validate_params")(fit_constraints,
                                                               "prefer_skip_nested_validation"_a = true)(
            make_function(regressor_methods.fit, mod));

        def_wrapper_class(mod, "SMOTEAugmentedRegressor", "RegressorMixin",
                          {{"_parameter_constraints", parameter_constraints(mod, true)},
                           {"__init__", make_function(regressor_methods.init, mod)},
                           {"_validate_estimator", make_function(regressor_validate, mod)},
                           {"fit", decorated_fit},
                           {"predict", make_function(regressor_methods.predict, mod)}});
        def_wrapper_class(mod, "SMOTEAugmentedClassifier", "ClassifierMixin",
                          {{"_parameter_constraints", parameter_constraints(mod, false)},
                           {"__init__", make_function(classifier_methods.init, mod)},
                           {"_validate_estimator", make_function(classifier_validate, mod)},
                           {"fit", make_function(classifier_methods.fit, mod)},
                           {"predict", make_function(classifier_methods.predict, mod)}});
    });
}

}  // namespace

ModuleDef smote_module("brel.augmentation._smote_augmentation", exec);

}  // namespace brel::augmentation
