"""Native functions, methods and classes answer the tools that introspect Python
callables: pydoc (help), inspect, pickle, cloudpickle and joblib's process workers."""
import importlib
import inspect
import pickle
import pkgutil
import pydoc
import subprocess
import sys
import types

import numpy as np
import pytest

import brel


def _served_modules():
    """Every module of the package tree, found by walking it."""
    found = [importlib.import_module("brel")]
    for info in pkgutil.walk_packages(brel.__path__, "brel."):
        found.append(importlib.import_module(info.name))
    return found


def _defined_here(module):
    """(name, object) of the classes and functions a module defines itself."""
    return [
        (name, obj) for name, obj in vars(module).items()
        if (inspect.isclass(obj) or inspect.isfunction(obj))
        and getattr(obj, "__module__", None) == module.__name__
    ]


MODULES = _served_modules()
CLASSES = [obj for m in MODULES for _, obj in _defined_here(m) if inspect.isclass(obj)]
FUNCTIONS = [obj for m in MODULES for _, obj in _defined_here(m) if inspect.isfunction(obj)]


def _methods(cls, shown=False):
    """The functions a brel class defines in its body (native or decorated); with
    `shown`, those pydoc shows (it leaves private names out, for any class)."""
    return {name: value for name, value in vars(cls).items()
            if inspect.isfunction(value) and value.__module__ == cls.__module__
            and (not shown or pydoc.visiblename(name, obj=value))}


def _natives():
    """Every native function of the tree: module functions, methods, decorated ones."""
    out = []
    for f in FUNCTIONS + [m for cls in CLASSES for m in _methods(cls).values()]:
        native = getattr(f, "__wrapped__", f)
        if type(native).__name__ == "native_function":
            out.append(native)
    return out


NATIVES = _natives()


def _ids(objs):
    return [getattr(o, "__qualname__", repr(o)) for o in objs]


def _flat(text):
    """Text without whitespace and pydoc's class-page rules, to compare signatures
    whatever line breaks the pydoc of the running interpreter puts in long ones."""
    return "".join(text.replace("|", "").split())


def test_walking_the_tree_collects_classes_and_every_kind_of_native_function():
    import brel.augmentation as aug

    assert {aug.ResampleAugmentedRegressor, aug.UnwrapMetaEstimatorMixin} <= set(CLASSES)
    assert {aug.gaussian_augment, aug.resample_augment} <= set(FUNCTIONS)
    natives = set(NATIVES)
    # A module function, a method, a decorated module function and a decorated method.
    assert {aug.gaussian_augment, aug.ResampleAugmentedRegressor.fit, aug.resample_augment.__wrapped__,
            aug.SMOTEAugmentedRegressor.fit.__wrapped__} <= natives


@pytest.mark.parametrize("cls", CLASSES, ids=_ids(CLASSES))
def test_help_renders_a_class_page_with_every_method(cls):
    page = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert f"= <class '{cls.__module__}" not in page  # pydoc's fallback for what it cannot read
    assert f"class {cls.__name__}(" in page or f"class {cls.__name__}\n" in page
    assert "Methods defined here:" in page
    methods = _methods(cls, shown=True)
    assert methods
    for name, method in methods.items():
        assert _flat(f"{name}{inspect.signature(method)}") in _flat(page), name


@pytest.mark.parametrize("f", FUNCTIONS + NATIVES, ids=_ids(FUNCTIONS + NATIVES))
def test_help_renders_every_function(f):
    page = pydoc.render_doc(f, renderer=pydoc.plaintext)
    assert page.splitlines()[0] == (
        f"Python Library Documentation: function {f.__name__} in module {f.__module__}")
    assert _flat(f"{f.__name__}{inspect.signature(f)}") in _flat(page)


@pytest.mark.parametrize("obj", CLASSES + NATIVES, ids=_ids(CLASSES + NATIVES))
def test_inspect_locates_classes_and_native_functions_like_compiled_code(obj):
    assert inspect.getfile(obj) == brel.__file__
    assert inspect.getsourcefile(obj) is None  # no source: a compiled module
    assert inspect.getmodule(obj) is importlib.import_module(obj.__module__)
    if not inspect.isclass(obj):
        # No docstrings of their own: a module-level function has none, and a method
        # has at most what inspect inherits from a base class's method of that name.
        doc = inspect.getdoc(obj)
        if "." not in obj.__qualname__:
            assert doc is None
        else:
            owner = getattr(inspect.getmodule(obj), obj.__qualname__.split(".")[0])
            inherited = {inspect.getdoc(getattr(base, obj.__name__)) for base in owner.__mro__[1:]
                         if obj.__name__ in vars(base)}
            assert doc is None or doc in inherited
    with pytest.raises(OSError, match="source code not available|could not find class"):
        inspect.getsource(obj)


def test_help_on_a_bound_method_and_on_the_packages():
    from sklearn.linear_model import Ridge

    from brel.augmentation import GaussianAugmentedRegressor

    page = pydoc.render_doc(GaussianAugmentedRegressor(Ridge()).fit, renderer=pydoc.plaintext)
    assert page.splitlines()[0].endswith("method fit in module brel.augmentation._gaussian_augmentation")
    assert ("fit(X, y, sample_weight=None, **fit_params) method of "
            "brel.augmentation._gaussian_augmentation.GaussianAugmentedRegressor instance") in page
    for module in MODULES:
        page = pydoc.render_doc(module, renderer=pydoc.plaintext)
        assert f"FILE\n    {brel.__file__}" in page


@pytest.mark.parametrize("f", NATIVES, ids=_ids(NATIVES))
def test_code_object_describes_the_signature(f):
    sig = inspect.signature(f)
    kinds = [p.kind for p in sig.parameters.values()]
    names = [p.name for p in sig.parameters.values()]
    P = inspect.Parameter
    args = [n for n, k in zip(names, kinds) if k == P.POSITIONAL_OR_KEYWORD]
    kwonly = [n for n, k in zip(names, kinds) if k == P.KEYWORD_ONLY]
    varargs = next((n for n, k in zip(names, kinds) if k == P.VAR_POSITIONAL), None)
    varkw = next((n for n, k in zip(names, kinds) if k == P.VAR_KEYWORD), None)
    code = f.__code__
    assert inspect.getargs(code) == inspect.Arguments(args + kwonly, varargs, varkw)
    assert (code.co_argcount, code.co_kwonlyargcount, code.co_posonlyargcount) == (
        len(args), len(kwonly), 0)
    assert (code.co_name, code.co_qualname, code.co_filename) == (
        f.__name__, f.__qualname__, brel.__file__)
    assert code.co_freevars == () and f.__closure__ is None
    assert not (inspect.iscoroutinefunction(f) or inspect.isgeneratorfunction(f)
                or inspect.isasyncgenfunction(f))
    assert inspect.getclosurevars(f).nonlocals == {}


def test_the_code_object_never_runs_as_the_function():
    """A function rebuilt from the code object alone must fail loudly, not return None."""
    from brel.augmentation import gaussian_augment

    impostor = types.FunctionType(gaussian_augment.__code__, {}, None, gaussian_augment.__defaults__)
    with pytest.raises(NotImplementedError, match="native function"):
        impostor([[1.0]], [1.0])


def test_functools_wraps_copies_what_a_python_function_offers():
    import functools

    from brel.augmentation import gaussian_augment

    @functools.wraps(gaussian_augment)
    def wrapper(*args, **kwargs):
        return gaussian_augment(*args, **kwargs)

    assert wrapper.__wrapped__ is gaussian_augment
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        "gaussian_augment", "gaussian_augment", gaussian_augment.__module__)
    assert inspect.signature(wrapper) == inspect.signature(gaussian_augment)
    assert getattr(wrapper, "__type_params__", ()) == ()


# ---- pickling by reference ----

def _picklers():
    import cloudpickle

    return [pytest.param(pickle.dumps, id="pickle"), pytest.param(cloudpickle.dumps, id="cloudpickle")]


PICKLED = [
    ("brel.augmentation", "gaussian_augment"),
    ("brel.augmentation", "smote_augment"),
    ("brel.augmentation", "resample_augment"),
    ("brel.augmentation", "GaussianAugmentedRegressor.fit"),
    ("brel.augmentation", "ResampleAugmentedClassifier.__init__"),
    ("brel.augmentation", "UnwrapMetaEstimatorMixin.unwrap"),
    ("brel.augmentation", "SMOTEAugmentedRegressor.fit"),
]


def _resolve(module, qualname):
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("dumps", _picklers())
def test_functions_and_methods_pickle_by_reference_in_a_fresh_process(dumps, run_fresh, tmp_path):
    paths = []
    for i, (module, qualname) in enumerate(PICKLED):
        payload = dumps(_resolve(module, qualname))
        assert b"_make_function" not in payload  # cloudpickle's by-value path
        path = tmp_path / f"{i}.pkl"
        path.write_bytes(payload)
        paths.append(str(path))
    out = run_fresh(
        "import importlib, pickle\n"
        f"for (module, qualname), path in zip({PICKLED!r}, {paths!r}):\n"
        "    obj = importlib.import_module(module)\n"
        "    for part in qualname.split('.'): obj = getattr(obj, part)\n"
        "    print(pickle.loads(open(path, 'rb').read()) is obj)\n"
    )
    assert out.split() == ["True"] * len(PICKLED)


_WALK_PUBLIC = """
import importlib, inspect, pickle


def public_callables():
    # Every public function of the five subpackages' __all__ and every public method of
    # their classes, as the class hands it out (scikit-learn's output wrapper
    # included), that brel defines.
    found = {}
    for package in ("augmentation", "ensemble", "metrics", "neural_network", "preprocessing"):
        module = importlib.import_module("brel." + package)
        for name in module.__all__:
            obj = getattr(module, name)
            if not inspect.isclass(obj):
                found[package + "." + name] = obj
                continue
            for attr in dir(obj):
                if attr.startswith("_") and not (attr.startswith("__") and attr.endswith("__")):
                    continue
                value = getattr(obj, attr)
                if (callable(value) and not inspect.isclass(value)
                        and str(getattr(value, "__module__", "")).startswith("brel.")):
                    found[package + "." + name + "." + attr] = value
    return found


def round_trip(obj):
    try:
        return "same" if pickle.loads(pickle.dumps(obj)) is obj else "another object"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
"""

_walk = {}
exec(_WALK_PUBLIC, _walk)
PUBLIC_CALLABLES = sorted(_walk["public_callables"]())


@pytest.fixture(scope="module")
def round_trips():
    """pickle.loads(pickle.dumps(f)) for every public callable, in a fresh interpreter
    (a test that reloads a module leaves classes behind that no longer pickle)."""
    source = (_WALK_PUBLIC + "\nfor name, obj in sorted(public_callables().items()):\n"
              "    print(name, '|', round_trip(obj))\n")
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return dict(line.split(" | ", 1) for line in done.stdout.splitlines())


@pytest.mark.parametrize("name", PUBLIC_CALLABLES)
def test_every_public_function_and_method_pickles_as_itself(name, round_trips):
    assert round_trips[name] == "same"


def _augment_task(seed):
    from brel.augmentation import gaussian_augment

    return gaussian_augment(np.arange(12.0).reshape(6, 2), np.arange(6.0), factor=2.0,
                            random_state=seed)


@pytest.mark.parametrize("backend", ["loky", "multiprocessing"])
def test_native_tasks_run_on_joblib_workers(backend):
    from joblib import Parallel, delayed
    from sklearn.linear_model import Ridge

    from brel.augmentation import GaussianAugmentedRegressor, gaussian_augment

    X, y = np.arange(12.0).reshape(6, 2), np.arange(6.0)
    # The native function itself, a native method of an instance, and a fitted
    # estimator's predict: each travels to a worker process and back.
    got = Parallel(n_jobs=2, backend=backend)(
        delayed(gaussian_augment)(X, y, factor=2.0, random_state=seed) for seed in range(4))
    for seed, (Xa, ya, w) in enumerate(got):
        Xe, ye, we = gaussian_augment(X, y, factor=2.0, random_state=seed)
        np.testing.assert_array_equal(Xa, Xe)
        np.testing.assert_array_equal(ya, ye)
        assert w is None and we is None
    model = GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0)
    fitted = Parallel(n_jobs=2, backend=backend)(delayed(model.fit)(X, y) for _ in range(2))
    expected = GaussianAugmentedRegressor(Ridge(), factor=2.0, random_state=0).fit(X, y).predict(X)
    for est in fitted:
        np.testing.assert_allclose(est.predict(X), expected)
    predicted = Parallel(n_jobs=2, backend=backend)(
        delayed(fitted[0].predict)(X[i:i + 3]) for i in (0, 3))
    np.testing.assert_allclose(np.concatenate(predicted), expected)


# ---- nested functions (closures) ----

@pytest.fixture
def closure_case():
    """A native closure made by a factory of the package, with what it captured and a
    call that exercises it: (closure, call)."""
    metrics = pytest.importorskip(
        "brel.metrics", reason="no module of this tree makes a native closure yet")
    from sklearn.linear_model import Ridge
    from sklearn.metrics import mean_squared_error

    scorer = metrics.make_categorical_balanced_scorer(
        mean_squared_error, greater_is_better=False, columns=[0])
    rng = np.random.RandomState(0)
    X = np.column_stack([rng.randint(0, 3, 40), rng.rand(40)])
    y = X[:, 1] * 2.0 + rng.rand(40)
    model = Ridge().fit(X, y)
    return scorer, (model, X, y)


def test_a_native_closure_is_not_taken_for_a_python_function(closure_case):
    closure, _ = closure_case
    qualname = closure.__qualname__
    assert "<locals>" in qualname and not inspect.isfunction(closure)
    code = closure.__code__
    assert code.co_qualname == qualname and code.co_filename == brel.__file__
    # The free variables name the captured values, in the order of the cells.
    captured = dict(zip(code.co_freevars, (cell.cell_contents for cell in closure.__closure__)))
    assert len(captured) == len(code.co_freevars) == len(closure.__closure__) > 0
    page = pydoc.render_doc(closure, renderer=pydoc.plaintext)
    assert _flat(f"{closure.__name__}{inspect.signature(closure)}") in _flat(page)
    assert inspect.getmodule(closure) is importlib.import_module(closure.__module__)


@pytest.mark.parametrize("dumps", _picklers())
def test_a_native_closure_ships_only_what_it_captured(closure_case, dumps, run_fresh, tmp_path):
    closure, args = closure_case
    payload = dumps(closure)
    assert b"_make_function" not in payload and b"co_" not in payload
    assert b"_closure" in payload
    again = pickle.loads(payload)
    assert again.__qualname__ == closure.__qualname__
    assert again(*args) == closure(*args)
    path = tmp_path / "closure.pkl"
    path.write_bytes(pickle.dumps((closure, args)))
    out = run_fresh(
        "import pickle\n"
        f"closure, args = pickle.loads(open({str(path)!r}, 'rb').read())\n"
        "print(closure.__qualname__)\n"
        "print(repr(closure(*args)))\n"
    )
    lines = out.splitlines()
    assert lines[0] == closure.__qualname__
    assert float(lines[1]) == pytest.approx(closure(*args))


@pytest.mark.parametrize("backend", ["loky", "multiprocessing"])
def test_a_native_closure_runs_on_joblib_workers(closure_case, backend):
    from joblib import Parallel, delayed

    closure, args = closure_case
    got = Parallel(n_jobs=2, backend=backend)(delayed(closure)(*args) for _ in range(3))
    assert got == [closure(*args)] * 3
