// brel.augmentation._meta_estimator_mixins: UnwrapMetaEstimatorMixin, the mix-in of
// every augmented meta-estimator, which hands out the fitted inner estimator.
#include "augmentation/common.h"
#include "modules.h"

namespace brel::augmentation {

namespace {

std::string class_name(py::handle self) { return str(self.attr("__class__").attr("__name__")); }

// Checks that the estimator is fitted, then the class-level `_unwrappable` flag, then that
// `estimator_` exists, raising ValueError or AttributeError in that order; only after these checks
// does `deep` matter.
py::object unwrap(Call& c) {
    py::handle self = c["self"];
    c.g("check_is_fitted")(self);
    if (!truth(self.attr("_unwrappable")))
        raise(PyExc_ValueError, class_name(self) + " is not unwrappable");
    if (!has_attr(self, "estimator_"))
        raise(PyExc_AttributeError, class_name(self) + " has no fitted estimator to unwrap");
    if (truth(c["deep"])) {
        py::object inner_flag = get_attr_or(self.attr("estimator_"), "_unwrappable", py::bool_(false));
        // The inner flag is compared by identity with True, so a truthy non-bool such as 1, or an
        // inner estimator without the attribute, ends the recursion and returns that estimator
        // itself.
        if (inner_flag.ptr() == Py_True) return self.attr("estimator_").attr("unwrap")("deep"_a = true);
    }
    return self.attr("estimator_");
}

const FunctionSpec unwrap_spec{
    "unwrap", "UnwrapMetaEstimatorMixin.unwrap", {{"self"}, {"deep", Kind::Positional, yes}}, unwrap};

int exec(PyObject* m) {
    return run_body(m, [](py::module_ mod) {
        import_from(mod, "sklearn.utils.validation", {"check_is_fitted"});
        // The class has no bases and sets `_unwrappable` to True, which a subclass can override to
        // make `unwrap` raise.
        def_class(mod, "UnwrapMetaEstimatorMixin", py::tuple(),
                  {{"_unwrappable", py::bool_(true)}, {"unwrap", make_function(unwrap_spec, mod)}});
    });
}

}  // namespace

ModuleDef meta_estimator_mixins_module("brel.augmentation._meta_estimator_mixins", exec);

}  // namespace brel::augmentation
