// brel.ensemble._mixture_of_experts: MixtureOfExpertsRegressor, clones of one regressor
// fitted on random or k-means-weighted bootstrap samples, routed per row by their
// predicted spread or by the distance to their training centres, and combined by one
// of three aggregation rules.
#include "modules.h"

namespace brel::ensemble {

namespace {

// X[:, mask]
py::object columns(py::handle X, py::handle mask) { return X[py::make_tuple(py::slice(), mask)]; }

// `exc` as the f-string shows it, after `prefix`.
py::object prefixed(const char* prefix, const py::error_already_set& e) {
    // Used when expert fitting or clustering fails: the RuntimeError's message is this prefix
    // followed by the caught exception's value as text.
    return py::str(prefix) + fstring(e.value());
}

// The column mask of the distances: distance_cols_, or, on an instance that fit has
// not prepared, the constructor's distance_cols with all columns as the fallback.
py::object distance_mask(const Call& c, py::handle self, py::handle X) {
    // distance_cols_ is the mask that fit validated and stored. Only an AttributeError falls
    // through to the fallback below; any other error from the lookup propagates.
    try {
        return self.attr("distance_cols_");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    py::object np = c.g("np");
    py::object n_features = X.attr("shape")[py::int_(1)];
    py::object all_columns = np.attr("ones")(n_features, "dtype"_a = c.g("bool"));
    // The fallback skips fit's checks. A None setting, or a mask whose length differs from X's
    // column count, yields an all-True mask. For example, distance_cols of length 3 on a 5-column
    // X selects all 5 columns instead of raising.
    py::object distance_cols = get_attr_or(self, "distance_cols", py::none());
    if (distance_cols.is_none()) return all_columns;
    py::object mask = np.attr("asarray")(distance_cols, "dtype"_a = c.g("bool"));
    if (py::object(mask.attr("shape")[py::int_(0)]).not_equal(n_features)) return all_columns;
    return mask;
}

// ---- construction and fit ----

// `if self.<name> <= 0: raise ValueError(message % self.<name>)`; returns the value.
py::object check_positive(py::handle self, const char* name, const char* message) {
    // Python's <= against 0 rejects zero as well as negatives. The message is formatted with % on
    // the offending value. The value is returned so that fit can reuse n_active.
    py::object value = self.attr(name);
    if (value <= py::int_(0)) raise(PyExc_ValueError, percent(message, {value}));
    return value;
}

// `if self.<name> not in options: raise ValueError(message % self.<name>)`.
void check_option(py::handle self, const char* name, std::initializer_list<const char*> options,
                  const char* message) {
    py::object value = self.attr(name);
    py::tuple allowed(options.size());
    size_t i = 0;
    // The options become a tuple of str, so the membership test is an equality test. A value of
    // another type, such as None, fails and is shown in the message.
    for (const char* option : options) allowed[i++] = py::str(option);
    if (!allowed.contains(value)) raise(PyExc_ValueError, percent(message, {value}));
}

py::object fit(Call& c) {
    py::handle self = c["self"];
    py::handle X_in = c["X"];
    // check_X_y converts X to a float dtype and accepts a 2-D y. X_in stays unconverted so that
    // _check_feature_names below sees the caller's original input.
    auto Xy = unpack(c.g("check_X_y")(X_in, c["y"], "dtype"_a = c.g("FLOAT_DTYPES"), "multi_output"_a = true), 2);
    py::object X = Xy[0], y = Xy[1];
    py::object n = X.attr("shape")[py::int_(0)];
    py::object d = X.attr("shape")[py::int_(1)];

    // The checks run in a fixed order and the first failure raises. The order is: estimator,
    // counts, n_active against n_estimators, string options, then the numeric settings.
    if (self.attr("estimator").is_none()) raise(PyExc_ValueError, "estimator must be provided");
    check_positive(self, "n_estimators", "n_estimators must be positive, got %d");
    py::object n_active = check_positive(self, "n_active", "n_active must be positive, got %d");
    py::object n_estimators = self.attr("n_estimators");
    // For example, n_active=3 with n_estimators=2 raises "n_active cannot exceed n_estimators, got
    // 3 > 2".
    if (n_active > n_estimators)
        raise(PyExc_ValueError,
              percent("n_active cannot exceed n_estimators, got %d > %d", {n_active, n_estimators}));
    check_option(self, "split", {"random", "kmeans"}, "split must be 'random' or 'kmeans', got %s");
    check_option(self, "routing", {"confidence", "distance"},
                 "routing must be 'confidence' or 'distance', got %s");
    check_option(self, "aggregation_method", {"mixture", "inverse_variance", "simple"},
                 "aggregation_method must be 'mixture', 'inverse_variance', or 'simple', got %s");
    check_positive(self, "sampling_factor", "sampling_factor must be positive, got %f");
    // n_clusters is checked even when split is 'random', where it is otherwise unused.
    check_positive(self, "n_clusters", "n_clusters must be positive, got %d");
    check_positive(self, "epsilon", "epsilon must be positive, got %f");
    // Only the k-means split compares n_clusters with the row count n, since clustering into more
    // clusters than rows is refused here.
    if (py::object(self.attr("split")).equal(py::str("kmeans"))) {
        py::object n_clusters = self.attr("n_clusters");
        if (n_clusters > n)
            raise(PyExc_ValueError,
                  percent("n_clusters (%d) cannot exceed number of samples (%d)", {n_clusters, n}));
    }

    // Column names, as scikit-learn's estimators record them.
    c.g("_check_feature_names")(self, X_in, "reset"_a = true);
    // Both splits draw sample indices from this generator, and the k-means split also hands it to
    // KMeans. A fixed integer random_state therefore makes every draw repeatable.
    set_attr(self, "random_state_", c.g("check_random_state")(self.attr("random_state")));
    // fit_experts appends each expert's indices to estimator_train_indices_ only under this same
    // flag, so that list exists exactly when it is filled.
    if (truth(self.attr("copy_X_y_train"))) {
        set_attr(self, "X_train_", X.attr("copy")());
        set_attr(self, "y_train_", y.attr("copy")());
        set_attr(self, "estimator_train_indices_", py::list());
    }

    py::object np = c.g("np");
    py::object distance_cols = self.attr("distance_cols");
    if (distance_cols.is_none()) {
        set_attr(self, "distance_cols_", np.attr("ones")(d, "dtype"_a = c.g("bool")));
    } else {
        py::object mask = np.attr("asarray")(distance_cols, "dtype"_a = c.g("bool"));
        py::object length = mask.attr("shape")[py::int_(0)];
        // Unlike distance_mask's fallback, a wrong-length mask is an error here. For example, a
        // 3-entry mask with d=5 reports 5 and 3.
        if (length.not_equal(d))
            raise(PyExc_ValueError,
                  percent("distance_cols mask length must equal n_features (%d), got %d", {d, length}));
        // An all-False mask is refused because the masked distances would have no columns to
        // compare.
        if (!truth(np.attr("any")(mask)))
            raise(PyExc_ValueError, "distance_cols must select at least one column");
        set_attr(self, "distance_cols_", mask);
    }
    // The list is reset on every fit, so refitting never keeps experts from an earlier fit.
    // fit_experts appends to it in expert order.
    set_attr(self, "estimators_", py::list());

    // split was validated above, so exactly one of these branches runs.
    py::object split = self.attr("split");
    if (split.equal(py::str("random")))
        self.attr("_fit_random_split")(X, y);
    else if (split.equal(py::str("kmeans")))
        self.attr("_fit_kmeans_split")(X, y);
    // Returns self, so calls can be chained as with scikit-learn's fit.
    return py::reinterpret_borrow<py::object>(self);
}

// The tags of a regressor.  The bases put BaseEstimator first, whose tags never reach
// those of RegressorMixin; these are the values the mix-in would add.
py::object sklearn_tags(Call& c) {
    // The tags start from the parent class's result, reached through super, and are then
    // overridden field by field.
    py::object tags = c.super_attr("__sklearn_tags__")();
    set_attr(tags, "estimator_type", py::str("regressor"));
    set_attr(tags, "regressor_tags", c.g("RegressorTags")());
    // Marking the target as required means y must be given to fit.
    set_attr(tags.attr("target_tags"), "required", py::bool_(true));
    return tags;
}

py::object get_n_samples(Call& c) {
    py::handle self = c["self"];
    py::object rows = c["X"].attr("shape")[py::int_(0)];
    // The result is max(1, round(rows / n_estimators * sampling_factor)). For example, 100 rows,
    // 10 estimators and factor 2.0 give 20 draws per expert. With 3 rows the quotient is 0.3,
    // times 2.0 is 0.6, which rounds to 1.
    py::object per_expert = rows / self.attr("n_estimators");
    py::object scaled = per_expert * self.attr("sampling_factor");
    py::object rounded = c.g("round")(scaled);
    // The count is also stored as n_samples_ on self before it is returned.
    set_attr(self, "n_samples_", c.g("max")(1, rounded));
    return self.attr("n_samples_");
}

// ---- training splits ----

// One expert: fit a clone of the estimator on its sample; returns (expert, centre, indices).
py::object fit_single_expert(Call& c) {
    // expert_data is the (X sample, y sample, indices) triple from sample_tuple. self comes from
    // the cell that fit_experts captured.
    auto data = unpack(c["expert_data"], 3);
    py::object self = c.cell("self");
    py::object expert, center;
    // Any Exception from clone, fit or the mean is raised again as RuntimeError, with the message
    // prefixed "Expert failed to fit: ".
    if (auto e = attempt(PyExc_Exception, [&] {
            expert = c.g("clone")(self.attr("estimator"));
            expert.attr("fit")(data[0], data[1]);
            // The centre is the column mean of this expert's own sample over all columns.
            // route_distance applies the distance mask to it later.
            center = c.g("np").attr("mean")(data[0], "axis"_a = 0);
        }))
        while_handling(*e, [&] { raise(PyExc_RuntimeError, prefixed("Expert failed to fit: ", *e)); });
    return py::make_tuple(expert, center, data[2]);
}

// Both specs share one body and differ only in name, one for each split method. Each captures self
// as its single cell.
const FunctionSpec fit_single_expert_random{
    "_fit_single_expert_random", nullptr, {{"expert_data"}}, fit_single_expert, {}, nullptr, {"self"}};
const FunctionSpec fit_single_expert_kmeans{
    "_fit_single_expert_kmeans", nullptr, {{"expert_data"}}, fit_single_expert, {}, nullptr, {"self"}};

// (X[indices], y[indices], indices) for one expert.
py::tuple sample_tuple(py::handle X, py::handle y, py::handle indices) {
    // Indices are drawn with replacement, so a row can appear several times in one expert's
    // sample.
    return py::make_tuple(X[indices], y[indices], indices);
}

// Runs the expert tasks and stores their results in expert order.
void fit_experts(const Call& c, py::handle self, py::object parallel, const FunctionSpec& task_spec,
                 const py::list& sampled_data) {
    // A single closure over self serves every task; each task differs only in its data triple.
    py::object task = make_closure(task_spec, c, {self});
    py::object delayed = c.g("delayed");
    py::list tasks;
    for (py::handle data : sampled_data) tasks.append(delayed(task)(data));
    // joblib's Parallel returns results in the order the tasks were given, so the i-th result
    // belongs to the i-th sample.
    py::list results = py::list(parallel(tasks));
    Py_ssize_t i = 0;
    for (py::handle result : results) {
        auto parts = unpack(result, 3);
        self.attr("estimators_").attr("append")(parts[0]);
        // estimator_centers_ must already hold n_estimators rows. Both split methods allocate it
        // as zeros before calling here.
        self.attr("estimator_centers_")[py::int_(i)] = parts[1];
        if (truth(self.attr("copy_X_y_train")))
            self.attr("estimator_train_indices_").attr("append")(parts[2]);
        ++i;
    }
}

py::object fit_random_split(Call& c) {
    py::handle self = c["self"];
    py::handle X = c["X"], y = c["y"];
    // _get_n_samples also stores n_samples_ on self as a side effect.
    py::object n_samples_abs = self.attr("_get_n_samples")(X);
    set_attr(self, "estimator_centers_",
             c.g("np").attr("zeros")(py::make_tuple(self.attr("n_estimators"), X.attr("shape")[py::int_(1)])));
    py::object rng = self.attr("random_state_");
    const Py_ssize_t n_experts = to_ssize(self.attr("n_estimators"));
    py::list sampled_data;
    for (Py_ssize_t i = 0; i < n_experts; ++i) {
        // Each expert gets an independent uniform bootstrap of n_samples_abs row indices.
        py::object indices =
            rng.attr("choice")(py::len(X), "size"_a = n_samples_abs, "replace"_a = true);
        sampled_data.append(sample_tuple(X, y, indices));
    }
    // The random split uses the threading backend, while the k-means split and the prediction
    // paths use joblib's default backend.
    py::object parallel = c.g("Parallel")("n_jobs"_a = self.attr("n_jobs"), "backend"_a = "threading");
    fit_experts(c, self, parallel, fit_single_expert_random, sampled_data);
    return py::none();
}

py::object fit_kmeans_split(Call& c) {
    py::handle self = c["self"];
    py::handle X = c["X"], y = c["y"];
    py::object np = c.g("np");
    // The mask, the clustering and the centre lookup share one guard. Any failure among them
    // becomes a RuntimeError prefixed "K-means clustering failed: ".
    if (auto e = attempt(PyExc_Exception, [&] {
        py::object mask = distance_mask(c, self, X);
        py::object X_masked = columns(X, mask);
        set_attr(self, "kmeans_",
                 c.g("KMeans")("n_clusters"_a = self.attr("n_clusters"),
                               "random_state"_a = self.attr("random_state_"), "n_init"_a = "auto"));
        // KMeans sees only the masked columns, so cluster_centers_masked_ lives in the masked
        // space that the distances below use.
        self.attr("kmeans_").attr("fit")(X_masked);
        set_attr(self, "cluster_centers_masked_", self.attr("kmeans_").attr("cluster_centers_"));
    }))
        while_handling(*e, [&] { raise(PyExc_RuntimeError, prefixed("K-means clustering failed: ", *e)); });
    py::object rng = self.attr("random_state_");
    // Each expert's target cluster is drawn uniformly with replacement. Several experts may share
    // a cluster, and a cluster may get no expert.
    set_attr(self, "target_clusters_", rng.attr("choice")(self.attr("n_clusters"), self.attr("n_estimators")));
    set_attr(self, "estimator_centers_",
             np.attr("zeros")(py::make_tuple(self.attr("n_estimators"), X.attr("shape")[py::int_(1)])));
    py::object n_samples_abs = self.attr("_get_n_samples")(X);
    py::object mask = distance_mask(c, self, X);
    py::object all_distances = c.g("cdist")(columns(X, mask), self.attr("cluster_centers_masked_"));
    // Each weight is the inverse of a row's distance to a centre; epsilon keeps a row that sits on
    // a centre finite. Dividing by the column sums turns each cluster's column into a probability
    // over rows. For example, distances 1 and 3 give 1 and 1/3, which normalise to 0.75 and 0.25.
    py::object all_weights = py::float_(1.0) / (all_distances + self.attr("epsilon"));
    all_weights = all_weights / np.attr("sum")(all_weights, "axis"_a = 0, "keepdims"_a = true);

    const Py_ssize_t n_experts = to_ssize(self.attr("n_estimators"));
    py::list sampled_data;
    for (Py_ssize_t i = 0; i < n_experts; ++i) {
        py::object target_cluster = self.attr("target_clusters_")[py::int_(i)];
        // This column sums to 1, as choice's p argument requires, so rows near the expert's target
        // centre are drawn more often.
        py::object weights = all_weights[py::make_tuple(py::slice(), target_cluster)];
        py::object indices = rng.attr("choice")(py::len(X), "size"_a = n_samples_abs, "replace"_a = true,
                                                "p"_a = weights);
        sampled_data.append(sample_tuple(X, y, indices));
    }
    py::object parallel = c.g("Parallel")("n_jobs"_a = self.attr("n_jobs"));
    fit_experts(c, self, parallel, fit_single_expert_kmeans, sampled_data);
    return py::none();
}

// ---- prediction and routing ----

py::object predict(Call& c) {
    py::handle self = c["self"];
    // Fittedness is checked before the feature names. reset=False compares the new input's column
    // names with those recorded by fit.
    c.g("check_is_fitted")(self, list_of("estimators_"));
    c.g("_check_feature_names")(self, c["X"], "reset"_a = false);
    py::object X = c.g("check_array")(c["X"], "dtype"_a = c.g("FLOAT_DTYPES"));
    py::object routing = self.attr("routing");
    py::object routed;
    // Extra keyword arguments given to predict travel through the routing method down to every
    // expert's predict call.
    if (routing.equal(py::str("confidence")))
        routed = call_merged(self.attr("_route_confidence"), py::make_tuple(X), py::dict(), c.varkw);
    else if (routing.equal(py::str("distance")))
        routed = call_merged(self.attr("_route_distance"), py::make_tuple(X), py::dict(), c.varkw);
    else
        raise(PyExc_ValueError, py::str("Unknown routing strategy: ") + fstring(routing));
    // Routing always yields a (means, stds) pair; the stds are dropped unless return_std is true.
    auto pair = unpack(routed, 2);
    if (truth(c["return_std"])) return py::make_tuple(pair[0], pair[1]);
    return pair[0];
}

// est.predict(X, return_std=True, **kwargs) with the captured X and kwargs.
py::object predict_expert(Call& c) {
    // Each expert is asked for return_std=True, so the wrapped estimator's predict must accept
    // that argument and return a pair.
    return call_merged(c["est"].attr("predict"), py::make_tuple(c.cell("X")), dict_of({{"return_std", py::bool_(true)}}),
                       c.cell("kwargs"));
}

const FunctionSpec predict_expert_spec{
    "_predict_expert", nullptr, {{"est"}}, predict_expert, {}, nullptr, {"X", "kwargs"}};

// np.array([r[index] for r in results])
py::object element_array(const Call& c, py::handle results, int index) {
    // Each result is a (mean, std) pair. Stacking puts the expert axis first: (n_estimators,
    // n_rows), or (n_estimators, n_rows, n_outputs) for several outputs.
    py::list items;
    for (py::handle r : results) items.append(r[py::int_(index)]);
    return c.g("np").attr("array")(items);
}

py::object route_confidence(Call& c) {
    py::handle self = c["self"];
    py::object np = c.g("np");
    py::object parallel = c.g("Parallel")("n_jobs"_a = self.attr("n_jobs"));
    py::object task = make_closure(predict_expert_spec, c, {c["X"], c.varkw});
    py::object delayed = c.g("delayed");
    py::list tasks;
    for (py::handle est : self.attr("estimators_")) tasks.append(delayed(task)(est));
    py::object all_predictions = parallel(tasks);
    py::object all_preds = element_array(c, all_predictions, 0);
    py::object all_stds = element_array(c, all_predictions, 1);
    py::object first_k = py::slice(py::none(), self.attr("n_active"), py::none());
    py::object active_preds, active_stds;
    // With several outputs, experts are ranked by their std averaged over the outputs, so that
    // each row picks the same experts for all of its outputs.
    if (py::object(all_stds.attr("ndim")).equal(py::int_(3))) {
        py::object mean_stds = np.attr("mean")(all_stds, "axis"_a = 2);
        // Ascending argsort along the expert axis, cut to the first n_active, keeps the least
        // uncertain experts for each row. For example, stds [0.5, 0.1, 0.3] with n_active=2 keep
        // experts 1 and 2.
        py::object active_indices = np.attr("argsort")(mean_stds, "axis"_a = 0)[py::make_tuple(first_k, py::slice())];
        // The added trailing axis of length 1 lets take_along_axis apply each row's expert choice
        // to every output.
        py::object gather_idx = active_indices[py::make_tuple(py::ellipsis(), py::none())];
        active_preds = np.attr("take_along_axis")(all_preds, gather_idx, "axis"_a = 0);
        active_stds = np.attr("take_along_axis")(all_stds, gather_idx, "axis"_a = 0);
    } else {
        py::object active_indices = np.attr("argsort")(all_stds, "axis"_a = 0)[py::make_tuple(first_k, py::slice())];
        active_preds = np.attr("take_along_axis")(all_preds, active_indices, "axis"_a = 0);
        active_stds = np.attr("take_along_axis")(all_stds, active_indices, "axis"_a = 0);
    }
    // No weights are passed here, so the mixture rule weighs the active experts equally on this
    // path.
    return self.attr("_aggregate_predictions")(active_preds, active_stds);
}

// One row of the distance routing: its active experts predict it one after another.
py::object predict_point(Call& c) {
    py::object self = c.cell("self"), X = c.cell("X"), kwargs = c.cell("kwargs");
    py::object np = c.g("np");
    py::handle i = c["i"];
    // This is row i of active_indices: its n_active nearest experts, nearest first.
    py::object row_indices = c.cell("active_indices")[i];
    py::list experts;
    for (py::handle j : row_indices) experts.append(self.attr("estimators_")[j]);
    // The row is reshaped to a one-row 2-D array because the experts' predict takes 2-D input.
    py::object X_i = X[i].attr("reshape")(1, -1);
    py::list means, stds;
    for (py::handle expert : experts) {
        py::object result = call_merged(expert.attr("predict"), py::make_tuple(X_i),
                                        dict_of({{"return_std", py::bool_(true)}}), kwargs);
        means.append(result[py::int_(0)]);
        stds.append(result[py::int_(1)]);
    }
    py::object point_preds, point_stds;
    // multi_output comes from route_distance's probe prediction and selects how the per-expert
    // results are stacked.
    if (truth(c.cell("multi_output"))) {
        point_preds = np.attr("stack")(means, "axis"_a = 0);
        point_stds = np.attr("stack")(stds, "axis"_a = 0);
    } else {
        // Single-output results of shape (1,) become a (k, 1) array, so after aggregation over the
        // expert axis [0] below takes out the scalar.
        point_preds = np.attr("array")(means).attr("reshape")(-1, 1);
        point_stds = np.attr("array")(stds).attr("reshape")(-1, 1);
    }
    py::object pair;
    // Under the mixture rule with at least two experts, each expert is weighted by the inverse of
    // this row's distance to its centre. For example, distances 1 and 2 give weights 2/3 and 1/3.
    // A single expert falls back to _aggregate_predictions.
    if (py::object(self.attr("aggregation_method")).equal(py::str("mixture")) && py::len(experts) > 1) {
        py::object point_distances = c.cell("all_distances")[py::make_tuple(i, row_indices)];
        py::object weights = py::float_(1.0) / (point_distances + self.attr("epsilon"));
        weights = weights / np.attr("sum")(weights);
        pair = self.attr("_mixture_aggregation")(point_preds, point_stds, weights);
    } else {
        pair = self.attr("_aggregate_predictions")(point_preds, point_stds);
    }
    auto ps = unpack(pair, 2);
    // Aggregation leaves a leading axis of length 1 for this one row, which [0] removes.
    return py::make_tuple(ps[0][py::int_(0)], ps[1][py::int_(0)]);
}

const FunctionSpec predict_point_spec{
    "_predict_point", nullptr, {{"i"}}, predict_point, {}, nullptr,
    {"X", "kwargs", "active_indices", "all_distances", "multi_output", "self"}};

py::object route_distance(Call& c) {
    py::handle self = c["self"];
    py::object np = c.g("np");
    py::handle X = c["X"];
    // The same mask is applied to rows and to centres, so both sides of the distances cover the
    // same columns.
    py::object mask = distance_mask(c, self, X);
    py::object X_masked = columns(X, mask);
    // estimator_centers_ holds the unmasked sample means from fitting, so they are masked here to
    // match X_masked.
    py::object centers_masked = columns(self.attr("estimator_centers_"), mask);
    py::object all_distances = c.g("cdist")(X_masked, centers_masked);
    py::object nearest = py::slice(py::none(), self.attr("n_active"), py::none());
    // Ascending argsort along each row gives that row's n_active nearest centres, nearest first.
    py::object active_indices =
        np.attr("argsort")(all_distances, "axis"_a = 1)[py::make_tuple(py::slice(), nearest)];

    // The nearest expert of row 0 predicts row 0 once, only to learn whether outputs are 1-D or
    // 2-D; this result is discarded. X must therefore have at least one row.
    py::object probe_expert = self.attr("estimators_")[active_indices[py::make_tuple(0, 0)]];
    py::object probe = call_merged(probe_expert.attr("predict"), py::make_tuple(X[py::slice(0, 1, 1)]),
                                   dict_of({{"return_std", py::bool_(true)}}), c.varkw);
    py::object example_pred = unpack(probe, 2)[0];
    // An example prediction with two dimensions, shaped (1, n_outputs), means several outputs per
    // row.
    const bool multi_output = np.attr("ndim")(example_pred).equal(py::int_(2));
    py::object n_rows = X.attr("shape")[py::int_(0)];
    py::object final_preds, final_stds;
    if (multi_output) {
        py::object shape = py::make_tuple(n_rows, example_pred.attr("shape")[py::int_(1)]);
        final_preds = np.attr("zeros")(shape);
        final_stds = np.attr("zeros")(shape);
    } else {
        final_preds = np.attr("zeros")(n_rows);
        final_stds = np.attr("zeros")(n_rows);
    }

    // The captured values are listed in the order of predict_point_spec's cell names: X, kwargs,
    // active_indices, all_distances, multi_output, self.
    py::object task = make_closure(predict_point_spec, c,
                                   {X, c.varkw, active_indices, all_distances, py::bool_(multi_output), self});
    py::object parallel = c.g("Parallel")("n_jobs"_a = self.attr("n_jobs"));
    py::object delayed = c.g("delayed");
    py::list tasks;
    const Py_ssize_t n = to_ssize(n_rows);
    for (Py_ssize_t i = 0; i < n; ++i) tasks.append(delayed(task)(i));
    // Results come back in row order, so the i-th pair fills row i of the preallocated arrays.
    py::list results = py::list(parallel(tasks));
    Py_ssize_t i = 0;
    for (py::handle result : results) {
        auto pair = unpack(result, 2);
        final_preds[py::int_(i)] = pair[0];
        final_stds[py::int_(i)] = pair[1];
        ++i;
    }
    return py::make_tuple(final_preds, final_stds);
}

// ---- aggregation rules ----

py::object aggregate_predictions(Call& c) {
    py::handle self = c["self"];
    py::object np = c.g("np");
    // asarray lets the rules take lists as well as arrays.
    py::object means = np.attr("asarray")(c["means"]);
    py::object stds = np.attr("asarray")(c["stds"]);
    py::object method = self.attr("aggregation_method");
    // weights matter only to the mixture rule; the other two rules ignore them.
    if (method.equal(py::str("simple"))) return self.attr("_simple_aggregation")(means, stds);
    if (method.equal(py::str("inverse_variance")))
        return self.attr("_inverse_variance_aggregation")(means, stds);
    if (method.equal(py::str("mixture")))
        return self.attr("_mixture_aggregation")(means, stds, c["weights"]);
    // This is reached only when aggregation_method was set to an unlisted value after fit
    // validated it.
    raise(PyExc_ValueError, py::str("Unknown aggregation method: ") + fstring(method));
}

py::object simple_aggregation(Call& c) {
    py::object np = c.g("np");
    py::object final_mean = np.attr("mean")(c["means"], "axis"_a = 0);
    // The mean of means is taken over the expert axis, and the std is the root mean square of the
    // stds. For example, stds 1 and 3 give sqrt(5), about 2.236.
    py::object final_std = np.attr("sqrt")(np.attr("mean")(power(c["stds"], py::int_(2)), "axis"_a = 0));
    return py::make_tuple(final_mean, final_std);
}

py::object inverse_variance_aggregation(Call& c) {
    py::object np = c.g("np");
    py::handle self = c["self"];
    py::object variances = power(c["stds"], py::int_(2));
    // Each weight is 1/(σ²+ε), normalised over the experts, and the combined variance is
    // 1/Σ(1/(σ²+ε)). For example, σ of 1 and 2 give 1 and 0.25, so weights 0.8 and 0.2, variance
    // 0.8, std about 0.894.
    py::object inv_variances = py::float_(1.0) / (variances + self.attr("epsilon"));
    py::object weights = inv_variances / np.attr("sum")(inv_variances, "axis"_a = 0, "keepdims"_a = true);
    py::object final_mean = np.attr("sum")(weights * c["means"], "axis"_a = 0);
    py::object final_variance = py::float_(1.0) / np.attr("sum")(inv_variances, "axis"_a = 0);
    return py::make_tuple(final_mean, np.attr("sqrt")(final_variance));
}

py::object mixture_aggregation(Call& c) {
    py::object np = c.g("np");
    py::handle self = c["self"];
    py::handle means = c["means"];
    py::object variances = power(c["stds"], py::int_(2));
    py::object weights;
    // Without weights each of the k experts gets 1/k. Given weights are renormalised, so they need
    // not sum to 1.
    if (c["weights"].is_none()) {
        py::object k = means.attr("shape")[py::int_(0)];
        weights = np.attr("ones")(k) / k;
    } else {
        weights = np.attr("asarray")(c["weights"]);
        weights = weights / np.attr("sum")(weights);
    }
    // Length k on the expert axis, one axis of length 1 for every further axis of means.
    py::list shape;
    // The shape (-1, 1, …) aligns the weights with the expert axis of means shaped (k, n) or (k,
    // n, m) for broadcasting.
    shape.append(-1);
    const Py_ssize_t ndim = to_ssize(means.attr("ndim"));
    for (Py_ssize_t a = 1; a < ndim; ++a) shape.append(1);
    weights = weights.attr("reshape")(py::tuple(shape));
    py::object final_mean = np.attr("sum")(weights * means, "axis"_a = 0);
    // The mixture's variance is Σw(σ²+μ²) − (Σwμ)². For example, equal weights, means 0 and 2 and
    // stds 1 and 1 give mean 1 and second moment 3, so variance 2 and std about 1.414.
    py::object second_moment =
        np.attr("sum")(weights * (variances + power(means, py::int_(2))), "axis"_a = 0);
    py::object final_variance = second_moment - power(final_mean, py::int_(2));
    // The variance is clamped at epsilon so that floating error can never give sqrt a negative
    // value.
    final_variance = np.attr("maximum")(final_variance, self.attr("epsilon"));
    return py::make_tuple(final_mean, np.attr("sqrt")(final_variance));
}

// ---- tables ----

const FunctionSpec init_spec{"__init__",
                             nullptr,
                             {{"self"},
                              {"estimator", Kind::Positional, none},
                              {"n_estimators", Kind::Positional, integer(10)},
                              {"split", Kind::Positional, text("kmeans")},
                              {"sampling_factor", Kind::Positional, real(2.0)},
                              {"n_clusters", Kind::Positional, integer(5)},
                              {"random_state", Kind::Positional, none},
                              {"routing", Kind::Positional, text("confidence")},
                              {"n_active", Kind::Positional, integer(2)},
                              {"aggregation_method", Kind::Positional, text("mixture")},
                              {"copy_X_y_train", Kind::Positional, yes},
                              {"epsilon", Kind::Positional, real(1e-09)},
                              {"n_jobs", Kind::Positional, none},
                              {"distance_cols", Kind::Positional, none}},
                             store_parameters};
const FunctionSpec fit_spec{"fit", nullptr, {{"self"}, {"X"}, {"y"}}, fit};
const FunctionSpec fit_random_split_spec{"_fit_random_split", nullptr, {{"self"}, {"X"}, {"y"}}, fit_random_split,
                                         {}, nullptr, {}, {&fit_single_expert_random}};
const FunctionSpec fit_kmeans_split_spec{"_fit_kmeans_split", nullptr, {{"self"}, {"X"}, {"y"}}, fit_kmeans_split,
                                         {}, nullptr, {}, {&fit_single_expert_kmeans}};
// Extra keyword arguments to predict are collected as kwargs and forwarded through routing to each
// expert.
const FunctionSpec predict_spec{"predict",
                                nullptr,
                                {{"self"}, {"X"}, {"return_std", Kind::Positional, no}, {"kwargs", Kind::VarKeyword}},
                                predict};
const FunctionSpec route_confidence_spec{"_route_confidence", nullptr,
                                         {{"self"}, {"X"}, {"kwargs", Kind::VarKeyword}}, route_confidence,
                                         {}, nullptr, {}, {&predict_expert_spec}};
const FunctionSpec route_distance_spec{"_route_distance", nullptr,
                                       {{"self"}, {"X"}, {"kwargs", Kind::VarKeyword}}, route_distance,
                                       {}, nullptr, {}, {&predict_point_spec}};
const FunctionSpec aggregate_predictions_spec{
    "_aggregate_predictions", nullptr, {{"self"}, {"means"}, {"stds"}, {"weights", Kind::Positional, none}},
    aggregate_predictions};
const FunctionSpec simple_aggregation_spec{"_simple_aggregation", nullptr, {{"self"}, {"means"}, {"stds"}},
                                           simple_aggregation};
const FunctionSpec inverse_variance_aggregation_spec{
    "_inverse_variance_aggregation", nullptr, {{"self"}, {"means"}, {"stds"}}, inverse_variance_aggregation};
const FunctionSpec mixture_aggregation_spec{
    "_mixture_aggregation", nullptr, {{"self"}, {"means"}, {"stds"}, {"weights", Kind::Positional, none}},
    mixture_aggregation};
const FunctionSpec get_n_samples_spec{"_get_n_samples", nullptr, {{"self"}, {"X"}}, get_n_samples};
const FunctionSpec sklearn_tags_spec{"__sklearn_tags__", nullptr, {{"self"}}, sklearn_tags};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        // The names bound here on the module (np, Parallel, delayed, cdist, clone, KMeans and the
        // validation helpers) are the ones the method bodies look up by name.
        import_as(mod, "numpy", "np");
        import_from(mod, "joblib", {"Parallel", "delayed"});
        import_from(mod, "scipy.spatial.distance", {"cdist"});
        import_from(mod, "sklearn.base", {"BaseEstimator", "RegressorMixin", "clone"});
        import_from(mod, "sklearn.cluster", {"KMeans"});
        import_from(mod, "sklearn.utils", {"RegressorTags", "check_array", "check_random_state", "check_X_y"});
        import_from(mod, "sklearn.utils.validation", {"FLOAT_DTYPES", "check_is_fitted", "_check_feature_names"});

        def_class(mod, "MixtureOfExpertsRegressor", py::make_tuple(mod.attr("BaseEstimator"), mod.attr("RegressorMixin")),
                  {{"__init__", make_function(init_spec, mod)},
                   {"fit", make_function(fit_spec, mod)},
                   {"_fit_random_split", make_function(fit_random_split_spec, mod)},
                   {"_fit_kmeans_split", make_function(fit_kmeans_split_spec, mod)},
                   {"predict", make_function(predict_spec, mod)},
                   {"_route_confidence", make_function(route_confidence_spec, mod)},
                   {"_route_distance", make_function(route_distance_spec, mod)},
                   {"_aggregate_predictions", make_function(aggregate_predictions_spec, mod)},
                   {"_simple_aggregation", make_function(simple_aggregation_spec, mod)},
                   {"_inverse_variance_aggregation", make_function(inverse_variance_aggregation_spec, mod)},
                   {"_mixture_aggregation", make_function(mixture_aggregation_spec, mod)},
                   {"_get_n_samples", make_function(get_n_samples_spec, mod)},
                   {"__sklearn_tags__", make_function(sklearn_tags_spec, mod)}});
    });
}

}  // namespace

// Registers the module under its dotted name, with exec as the step that fills it.
ModuleDef mixture_of_experts_module("brel.ensemble._mixture_of_experts", exec);

}  // namespace brel::ensemble
