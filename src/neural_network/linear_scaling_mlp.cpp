// brel.neural_network._linear_scaling_mlp: multilayer perceptrons whose hidden-layer
// sizes follow, at every fit, from a depth, a width, a shrink factor and the number of
// outputs; training and everything else is scikit-learn's MLPRegressor / MLPClassifier.
#include "modules.h"

#include <cstring>

namespace brel::neural_network {

namespace {

// The blend of a constant width and a linear ramp from the width to the output count,
// rounded half to even and floored at 1, as a tuple of NumPy integers.
py::object compute_sizes(Call& c) {
    py::object np = c.g("np");
    py::handle d = c["n_hidden_layers"], w = c["hidden_layer_width"], s = c["shrink_factor"],
               k = c["n_outputs"];
    py::object constant_sizes = np.attr("full")(d, w);
    py::object linear_sizes = np.attr("linspace")(w, k, "num"_a = d);
    py::object left = (py::int_(1) - s) * constant_sizes;
    py::object right = s * linear_sizes;
    py::object blend = left + right;
    py::object sizes = np.attr("maximum")(np.attr("round")(blend).attr("astype")(c.g("int")), 1);
    return py::tuple(sizes);
}

const FunctionSpec compute_sizes_spec{
    "_compute_linear_scaled_hidden_sizes",
    "_compute_linear_scaled_hidden_sizes",
    {{"n_hidden_layers", Kind::Positional, required, builtin("int")},
     {"hidden_layer_width", Kind::Positional, required, builtin("int")},
     {"shrink_factor", Kind::Positional, required, builtin("float")},
     {"n_outputs", Kind::Positional, required, builtin("int")}},
    compute_sizes};

// ---- constructors ----

// The parameters after `self`; the classifier has no `loss`.
std::vector<Param> init_params(bool with_loss) {
    std::vector<Param> p = {{"self"},
                            {"n_hidden_layers", Kind::Positional, integer(1)},
                            {"hidden_layer_width", Kind::Positional, integer(100)},
                            {"shrink_factor", Kind::Positional, real(1.0)}};
    if (with_loss) p.push_back({"loss", Kind::KeywordOnly, text("squared_error")});
    const Param rest[] = {{"activation", Kind::KeywordOnly, text("relu")},
                          {"solver", Kind::KeywordOnly, text("adam")},
                          {"alpha", Kind::KeywordOnly, real(0.0001)},
                          {"batch_size", Kind::KeywordOnly, text("auto")},
                          {"learning_rate", Kind::KeywordOnly, text("constant")},
                          {"learning_rate_init", Kind::KeywordOnly, real(0.001)},
                          {"power_t", Kind::KeywordOnly, real(0.5)},
                          {"max_iter", Kind::KeywordOnly, integer(200)},
                          {"shuffle", Kind::KeywordOnly, yes},
                          {"random_state", Kind::KeywordOnly, none},
                          {"tol", Kind::KeywordOnly, real(0.0001)},
                          {"verbose", Kind::KeywordOnly, no},
                          {"warm_start", Kind::KeywordOnly, no},
                          {"momentum", Kind::KeywordOnly, real(0.9)},
                          {"nesterovs_momentum", Kind::KeywordOnly, yes},
                          {"early_stopping", Kind::KeywordOnly, no},
                          {"validation_fraction", Kind::KeywordOnly, real(0.1)},
                          {"beta_1", Kind::KeywordOnly, real(0.9)},
                          {"beta_2", Kind::KeywordOnly, real(0.999)},
                          {"epsilon", Kind::KeywordOnly, real(1e-08)},
                          {"n_iter_no_change", Kind::KeywordOnly, integer(10)},
                          {"max_fun", Kind::KeywordOnly, integer(15000)},
                          {"store_training_data", Kind::KeywordOnly, no}};
    p.insert(p.end(), std::begin(rest), std::end(rest));
    return p;
}

// Stores every argument unchanged; the placeholder `hidden_layer_sizes` (and the
// classifier's fixed loss) go in after the three size parameters and the loss.
py::object init(Call& c) {
    const bool classifier = c.data<bool>();
    py::handle self = c.slots[0];
    for (size_t i = 1; i < c.spec.params.size(); ++i) {
        const char* name = c.spec.params[i].name;
        set_attr(self, name, c.slots[i]);
        const bool slot_done = classifier ? std::strcmp(name, "shrink_factor") == 0
                                          : std::strcmp(name, "loss") == 0;
        if (!slot_done) continue;
        if (classifier) set_attr(self, "loss", py::str("log_loss"));
        set_attr(self, "hidden_layer_sizes", py::make_tuple(c["hidden_layer_width"]));
    }
    return py::none();
}

const bool kRegressor = false, kClassifier = true;

const FunctionSpec regressor_init_spec{"__init__", nullptr, init_params(true), init, {}, &kRegressor};
const FunctionSpec classifier_init_spec{"__init__", nullptr, init_params(false), init, {}, &kClassifier};

// ---- fit ----

// Steps shared by both fits once the output count is known: the sizes (read back from
// the attribute), and the training data when asked.
void set_sizes(const Call& c, py::handle self, py::handle n_outputs, py::handle X, py::handle y) {
    py::object n_hidden_layers = self.attr("n_hidden_layers");
    py::object hidden_layer_width = self.attr("hidden_layer_width");
    py::object shrink_factor = self.attr("shrink_factor");
    py::object sizes = c.g("_compute_linear_scaled_hidden_sizes")(
        "n_hidden_layers"_a = n_hidden_layers, "hidden_layer_width"_a = hidden_layer_width,
        "shrink_factor"_a = shrink_factor, "n_outputs"_a = n_outputs);
    set_attr(self, "hidden_layer_sizes", sizes);
    set_attr(self, "hidden_layer_sizes_", self.attr("hidden_layer_sizes"));
    if (truth(self.attr("store_training_data"))) {
        set_attr(self, "X_train_", X);
        set_attr(self, "y_train_", y);
    }
}

// super().fit(X, y, *args, **kwargs)
py::object base_fit(const Call& c, py::handle X, py::handle y) {
    py::tuple args(py::make_tuple(X, y) + c.varargs);
    return call_merged(c.super_attr("fit"), args, py::dict(), c.varkw);
}

py::object fit_regressor(Call& c) {
    py::handle self = c["self"];
    auto Xy = unpack(self.attr("_validate_input")(c["X"], c["y"], "incremental"_a = false, "reset"_a = true), 2);
    py::object X = Xy[0], y = Xy[1];
    py::object n_outputs = py::object(y.attr("ndim")).equal(py::int_(1))
                               ? py::object(py::int_(1))
                               : py::object(y.attr("shape")[py::int_(1)]);
    set_sizes(c, self, n_outputs, X, y);
    // The base class validates X once more, against the column names just recorded (a
    // warm start keeps them): it gets the caller's X, which still carries them, and
    // the validated y.
    return base_fit(c, c["X"], y);
}

py::object fit_classifier(Call& c) {
    py::handle self = c["self"];
    py::handle X = c["X"], y = c["y"];
    require_target(self, y);
    py::object np = c.g("np");
    py::object y_arr = np.attr("asarray")(y);
    py::object n_outputs;
    if (py::object(y_arr.attr("ndim")).equal(py::int_(1))) {
        py::object n_classes = np.attr("unique")(y_arr).attr("size");
        n_outputs = n_classes <= py::int_(2) ? py::object(py::int_(1))
                                                            : c.g("int")(n_classes);
    } else {
        n_outputs = c.g("int")(y_arr.attr("shape")[py::int_(1)]);
    }
    set_sizes(c, self, n_outputs, X, y);
    return base_fit(c, X, y);
}

const std::vector<Param> fit_params = {
    {"self"}, {"X"}, {"y"}, {"args", Kind::VarPositional}, {"kwargs", Kind::VarKeyword}};
const FunctionSpec regressor_fit_spec{"fit", nullptr, fit_params, fit_regressor};
const FunctionSpec classifier_fit_spec{"fit", nullptr, fit_params, fit_classifier};

// The metadata that the base class's fit takes by name (sample weights, in the releases
// of scikit-learn whose perceptrons take them), each at the default request.
// scikit-learn reads a method's metadata from its signature, and fit(X, y, *args,
// **kwargs) names none; declared as the class's fit request, they can be routed to fit,
// which hands them to the base class.
py::dict base_fit_request(py::handle base) {
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::tuple catch_alls = py::make_tuple(parameter.attr("VAR_POSITIONAL"), parameter.attr("VAR_KEYWORD"));
    py::tuple data_names = py::make_tuple("X", "y", "Y", "Xt", "yt");
    py::list params(inspect.attr("signature")(base.attr("fit")).attr("parameters").attr("values")());
    py::dict request;
    for (size_t i = 1; i < params.size(); ++i) {  // after self
        py::object name = params[i].attr("name");
        if (data_names.contains(name) || catch_alls.contains(params[i].attr("kind"))) continue;
        request[name] = py::none();
    }
    return request;
}

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_as(mod, "numpy", "np");
        import_from(mod, "sklearn.neural_network", {"MLPClassifier", "MLPRegressor"});
        import_from(mod, "sklearn.utils._param_validation", {"Interval", "Real", "validate_params"});
        def_function(mod, compute_sizes_spec);
        def_class(mod, "LinearScalingMLPRegressor", py::make_tuple(mod.attr("MLPRegressor")),
                  {{"__init__", make_function(regressor_init_spec, mod)},
                   {"fit", make_function(regressor_fit_spec, mod)},
                   {"_LinearScalingMLPRegressor__metadata_request__fit", base_fit_request(mod.attr("MLPRegressor"))}});
        def_class(mod, "LinearScalingMLPClassifier", py::make_tuple(mod.attr("MLPClassifier")),
                  {{"__init__", make_function(classifier_init_spec, mod)},
                   {"fit", make_function(classifier_fit_spec, mod)},
                   {"_LinearScalingMLPClassifier__metadata_request__fit", base_fit_request(mod.attr("MLPClassifier"))}});
    });
}

}  // namespace

ModuleDef linear_scaling_mlp_module("brel.neural_network._linear_scaling_mlp", exec);

}  // namespace brel::neural_network
