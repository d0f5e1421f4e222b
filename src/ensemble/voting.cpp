// brel.ensemble._voting: VotingRegressor, scikit-learn's voting regressor extended to
// adopt members the caller has fitted, to grow after construction, to hand out the
// members' own predictions and to report their spread.
#include "modules.h"

namespace brel::ensemble {

namespace {

// Passes the four constructor arguments to the scikit-learn base by keyword only. The argument
// checks run earlier, in the validate_params decorator that exec wraps around this function, so a
// bad argument fails when the object is constructed. It returns None, as __init__ must.
py::object init(Call& c) {
    c.super_attr("__init__")("estimators"_a = c["estimators"], "weights"_a = c["weights"],
                             "n_jobs"_a = c["n_jobs"], "verbose"_a = c["verbose"]);
    return py::none();
}

// Checks the target with require_target and records n_outputs_ from the shape of y. Only then is
// the base fit called with X, y and the caller's extra fit keywords, so the base refits every
// member.
py::object fit(Call& c) {
    py::handle self = c["self"];
    require_target(self, c["y"]);
    // np.shape reads lists and arrays alike, so a plain list y works as in the base.
    py::object shape = c.g("np").attr("shape")(c["y"]);
    // A one-dimensional y of shape (100,) gives 1; a y of shape (100, 3) gives 3, the size of its
    // second axis.
    set_attr(self, "n_outputs_", py::len(shape) == 1 ? py::object(py::int_(1)) : shape[py::int_(1)]);
    return call_merged(c.super_attr("fit"), py::make_tuple(c["X"], c["y"]), py::dict(), c.varkw);
}

// Column names of the adopted members, recorded as the base's fit records them.
void adopt_feature_names(py::handle self, py::handle members) {
    // Stays None when no member carries feature_names_in_. Otherwise the loop overwrites it on
    // each hit, so the last member that has names wins.
    py::object names = py::none();
    for (py::handle member : members)
        if (has_attr(member, "feature_names_in_")) names = member.attr("feature_names_in_");
    // When no member has names, any feature_names_in_ left from an earlier fit is removed, so the
    // _check_feature_names call in predict_raw does not compare X against stale columns.
    if (!names.is_none())
        set_attr(self, "feature_names_in_", names);
    else if (has_attr(self, "feature_names_in_"))
        py::delattr(self, "feature_names_in_");
}

// Takes the configured estimators as already fitted, without refitting them. The base
// _validate_estimators gives the names and the estimators. Each estimator must have predict and
// pass check_is_fitted, and only then are estimators_ and the feature names set. Any exception
// raised inside, including the ValueErrors raised here, is raised again as one ValueError chained
// to the cause. It returns self, so calls can be chained.
py::object assume_fitted(Call& c) {
    py::handle self = c["self"];
    auto failed = attempt(PyExc_Exception, [&] {
        // unpack with 2 requires _validate_estimators to return exactly a (names, estimators)
        // pair.
        auto validated = unpack(self.attr("_validate_estimators")(), 2);
        py::object names = validated[0], clfs = validated[1];
        py::object pairs = c.g("zip")(names, clfs);
        for (py::handle pair : pairs) {
            auto nc = unpack(pair, 2);
            py::object name = nc[0], clf = nc[1];
            if (!has_attr(clf, "predict"))
                raise(PyExc_ValueError,
                      py::str("Estimator ") + fstring(name) + py::str(" does not have a predict method"));
            // check_is_fitted raises for an unfitted member; the error is re-raised as a
            // ValueError that names the member, and the outer attempt then wraps that error once
            // more.
            if (auto e = attempt(PyExc_Exception, [&] { c.g("check_is_fitted")(clf); }))
                while_handling(*e, [&] {
                    raise(PyExc_ValueError,
                          py::str("Estimator ") + fstring(name) + py::str(" is not fitted: ") + fstring(e->value()));
                });
        }
        // estimators_ is set only after every member has passed, so a failure anywhere in the loop
        // leaves the previous estimators_ and feature names in place.
        py::list members(clfs);
        set_attr(self, "estimators_", members);
        adopt_feature_names(self, members);
    });
    if (failed)
        while_handling(*failed, [&] {
            raise(PyExc_ValueError, py::str("Failed to validate estimators: ") + fstring(failed->value()));
        });
    return py::reinterpret_borrow<py::object>(self);
}

// Checks every new item before any state changes. The argument must be a list, and each item must
// unpack to exactly two values: a str name and an estimator that is_regressor accepts. The list is
// then appended to self.estimators, and assume_fitted is called so the new members are adopted as
// fitted.
py::object add_models(Call& c) {
    py::handle self = c["self"];
    py::handle estimators = c["estimators"];
    if (!brel::isinstance(estimators, c.g("list"))) raise(PyExc_ValueError, "estimators must be a list");
    for (py::handle item : estimators) {
        auto pair = unpack(item, 2);
        py::object name = pair[0], estimator = pair[1];
        if (!brel::isinstance(name, c.g("str")))
            raise(PyExc_ValueError,
                  py::str("Estimator name must be a string, got ") + fstring(c.g("type")(name)));
        if (!truth(c.g("is_regressor")(estimator)))
            raise(PyExc_ValueError, py::str("Estimator ") + fstring(name) + py::str(" is not a regressor"));
    }
    // The stored list grows in place; when the grown ensemble cannot be adopted it
    // is put back as it was, so a failed call changes nothing.
    py::object stored = self.attr("estimators");
    // A shallow copy of the current list, kept so the list can be put back.
    py::object before = c.g("list")(stored);
    stored.attr("extend")(estimators);
    // The slice assignment restores the contents of the same list object rather than binding a new
    // one. The original exception is then raised again.
    if (auto e = attempt(PyExc_Exception, [&] { self.attr("assume_fitted")(); })) {
        stored[py::slice(py::none(), py::none(), py::none())] = before;
        throw *e;
    }
    return py::reinterpret_borrow<py::object>(self);
}

// Requires a fitted ensemble and checks X's column names against feature_names_in_ without
// resetting them. It then calls each member's predict with X and the extra keywords. The result is
// (n_samples, n_members) for one-dimensional member predictions, or (n_samples, n_members,
// n_outputs) for two-dimensional ones.
py::object predict_raw(Call& c) {
    py::handle self = c["self"];
    py::object np = c.g("np");
    c.g("check_is_fitted")(self);
    c.g("_check_feature_names")(self, c["X"], "reset"_a = false);
    py::list preds_list;
    for (py::handle member : self.attr("estimators_"))
        preds_list.append(call_merged(member.attr("predict"), py::make_tuple(c["X"]), py::dict(), c.varkw));
    // The number of dimensions is read from the first member only, so estimators_ must hold at
    // least one member. np.stack also needs every member's predictions to have the same shape.
    py::object first = np.attr("asarray")(preds_list[py::int_(0)]);
    py::object ndim = first.attr("ndim");
    // Members are stacked first and the sample axis is brought to the front as a view:
    // the values of np.stack(preds_list, axis=1), laid out so that averaging over the
    // members adds whole member rows, in member order, as scikit-learn's own average does.
    if (ndim.equal(py::int_(1)))
        return np.attr("transpose")(np.attr("stack")(preds_list, "axis"_a = 0));
    if (ndim.equal(py::int_(2))) {
        py::object stacked = np.attr("stack")(preds_list, "axis"_a = 0);
        // With 3 members, 100 rows and 2 outputs, stacking gives (3, 100, 2), and axes (1, 0, 2)
        // turn it into (100, 3, 2).
        return np.attr("transpose")(stacked, py::make_tuple(1, 0, 2));
    }
    raise(PyExc_ValueError, "Unsupported estimator prediction shape; expected 1D or 2D predictions");
}

// Averages over the member axis 1 with the base's _weights_not_none as the weights, which may be
// None. With return_std it also returns the weighted population standard deviation. For two
// members predicting 1 and 3 with weights 1 and 3: the mean is (1+9)/4 = 2.5, the squared
// deviations are 2.25 and 0.25, the variance is (2.25+0.75)/4 = 0.75, and the std is about 0.866.
py::object compute_weighted_statistics(Call& c) {
    py::handle self = c["self"];
    py::object np = c.g("np");
    py::handle predictions = c["predictions"];
    py::object weights = self.attr("_weights_not_none");
    py::object mean = np.attr("average")(predictions, "axis"_a = 1, "weights"_a = weights);
    if (!truth(c["return_std"])) return mean;
    py::object variance;
    if (!weights.is_none()) {
        // The mean has one axis fewer than the predictions. (samples,) becomes (samples, 1), and
        // (samples, outputs) becomes (samples, 1, outputs), so the subtraction broadcasts over the
        // member axis.
        py::object broadcast = py::len(predictions.attr("shape")) == 2
                                   ? mean[py::make_tuple(py::slice(), py::none())]
                                   : mean[py::make_tuple(py::slice(), py::none(), py::slice())];
        py::object deviations = power(predictions - broadcast, py::int_(2));
        variance = np.attr("average")(deviations, "axis"_a = 1, "weights"_a = weights);
    } else {
        // Without weights, np.var with its default ddof of 0 gives the same result as equal
        // weights.
        variance = np.attr("var")(predictions, "axis"_a = 1);
    }
    return py::make_tuple(mean, np.attr("sqrt")(variance));
}

// Gets the members' raw predictions and, when scale_func is given, applies it to the whole raw
// array before averaging, so both the mean and the std are on the scaled values. A scale_func that
// is not callable, or that raises, ends in a ValueError.
py::object predict(Call& c) {
    py::handle self = c["self"];
    py::object predictions = call_merged(self.attr("predict_raw"), py::make_tuple(c["X"]), py::dict(), c.varkw);
    py::handle scale_func = c["scale_func"];
    if (!scale_func.is_none()) {
        if (!truth(c.g("callable")(scale_func))) raise(PyExc_ValueError, "scale_func must be callable");
        if (auto e = attempt(PyExc_Exception,
                             [&] { predictions = py::reinterpret_borrow<py::object>(scale_func)(predictions); }))
            while_handling(*e, [&] { raise(PyExc_ValueError, py::str("scale_func failed: ") + fstring(e->value())); });
    }
    return self.attr("_compute_weighted_statistics")(predictions, "return_std"_a = c["return_std"]);
}

// The base's routing, which passes each member its fit metadata, plus this estimator's
// own requests: set_predict_request(return_std=True) then reaches a pipeline's predict.
py::object get_metadata_routing(Call& c) {
    // add_self_request adds this estimator's own request on top of the base router, which already
    // routes metadata to the members.
    py::object router = c.super_attr("get_metadata_routing")();
    router.attr("add_self_request")(c["self"]);
    return router;
}

// Shared by the estimators parameter of __init__ and of add_models.
const Annotation kEstimatorList = evaluated("List[Tuple[str, object]]");
const Annotation kInput = evaluated("Union[np.ndarray, List]");
const Annotation kMeanOrPair = evaluated("Union[np.ndarray, Tuple[np.ndarray, np.ndarray]]");

// estimators is the only positional argument; the others are keyword-only, with defaults of None,
// None and no.
const FunctionSpec init_spec{"__init__",
                             nullptr,
                             {{"self"},
                              {"estimators", Kind::Positional, required, kEstimatorList},
                              {"weights", Kind::KeywordOnly, none, evaluated("Optional[Union[List[Real], np.ndarray]]")},
                              {"n_jobs", Kind::KeywordOnly, none, evaluated("Optional[int]")},
                              {"verbose", Kind::KeywordOnly, no, builtin("bool")}},
                             init};
const FunctionSpec fit_spec{"fit", nullptr, {{"self"}, {"X"}, {"y"}, {"fit_params", Kind::VarKeyword}}, fit};
const FunctionSpec assume_fitted_spec{"assume_fitted", nullptr, {{"self"}}, assume_fitted, deferred("VotingRegressor")};
const FunctionSpec add_models_spec{"add_models", nullptr,
                                   {{"self"}, {"estimators", Kind::Positional, required, kEstimatorList}},
                                   add_models, deferred("VotingRegressor")};
const FunctionSpec compute_weighted_statistics_spec{
    "_compute_weighted_statistics",
    nullptr,
    {{"self"},
     {"predictions", Kind::Positional, required, evaluated("np.ndarray")},
     {"return_std", Kind::Positional, no, builtin("bool")}},
    compute_weighted_statistics,
    kMeanOrPair};
const FunctionSpec predict_raw_spec{"predict_raw", nullptr,
                                    {{"self"}, {"X", Kind::Positional, required, kInput},
                                     {"predict_params", Kind::VarKeyword}},
                                    predict_raw, evaluated("np.ndarray")};
const FunctionSpec predict_spec{"predict",
                                nullptr,
                                {{"self"},
                                 {"X", Kind::Positional, required, kInput},
                                 {"return_std", Kind::Positional, no, builtin("bool")},
                                 {"scale_func", Kind::Positional, none,
                                  evaluated("Optional[Callable[[np.ndarray], np.ndarray]]")},
                                 {"predict_params", Kind::VarKeyword}},
                                predict,
                                kMeanOrPair};
const FunctionSpec get_metadata_routing_spec{"get_metadata_routing", nullptr, {{"self"}}, get_metadata_routing};

// Binds the imported names into the module first, because the specs and the decorator are looked
// up there when the class is built.
int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "numbers", {"Real"});
        import_from(mod, "typing", {"Callable", "List", "Optional", "Tuple", "Union"});
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.base", {"is_regressor"});
        // Bound under a private name because the new class takes the name VotingRegressor in this
        // module and lists this class as its base.
        bind(mod, "_BaseVotingRegressor", py::module_::import("sklearn.ensemble").attr("VotingRegressor"));
        import_from(mod, "sklearn.utils._param_validation", {"validate_params"});
        import_from(mod, "sklearn.utils.validation",
                    {"FLOAT_DTYPES", "check_array", "check_is_fitted", "_check_feature_names"});

        py::object builtins = py::module_::import("builtins");
        // These constraints are in validate_params' format: estimators must be a list, weights
        // array-like or None, n_jobs None or an int, and verbose a boolean.
        py::dict constraints = dict_of({{"estimators", list_of(builtins.attr("list"))},
                                        {"weights", list_of("array-like", py::none())},
                                        {"n_jobs", list_of(py::none(), builtins.attr("int"))},
                                        {"verbose", list_of("boolean")}});
        py::object decorator = mod.attr("validate_params")(constraints, "prefer_skip_nested_validation"_a = false);
        // Only __init__ is wrapped by the validation decorator; the other methods check their own
        // arguments.
        def_class(mod, "VotingRegressor", py::make_tuple(mod.attr("_BaseVotingRegressor")),
                  {{"__init__", decorator(make_function(init_spec, mod))},
                   {"fit", make_function(fit_spec, mod)},
                   {"assume_fitted", make_function(assume_fitted_spec, mod)},
                   {"add_models", make_function(add_models_spec, mod)},
                   {"_compute_weighted_statistics", make_function(compute_weighted_statistics_spec, mod)},
                   {"predict_raw", make_function(predict_raw_spec, mod)},
                   {"predict", make_function(predict_spec, mod)},
                   {"get_metadata_routing", make_function(get_metadata_routing_spec, mod)}});
    });
}

}  // namespace

ModuleDef voting_module("brel.ensemble._voting", exec);

}  // namespace brel::ensemble
