"""The package tree served from the one extension file."""
import importlib
import importlib.util
import pickle

import pytest

import brel


def test_root_package_namespace():
    assert brel.__version__ == "0.0.22"
    assert brel.__doc__ is None
    assert isinstance(brel.__path__, list)
    assert brel.__spec__.submodule_search_locations is brel.__path__


def test_version_record():
    v = brel._version
    assert v.__all__ == [
        "__version__", "__version_tuple__", "version", "version_tuple", "__commit_id__", "commit_id",
    ]
    assert v.version is v.__version__ is brel.__version__
    assert v.version_tuple == (0, 0, 22) and v.version_tuple is v.__version_tuple__
    assert v.commit_id is v.__commit_id__ and isinstance(v.commit_id, str) and v.commit_id
    assert v.TYPE_CHECKING is False and v.VERSION_TUPLE is object and v.COMMIT_ID is object
    assert list(v.__annotations__.items()) == [
        ("version", str), ("__version__", str), ("__version_tuple__", object),
        ("version_tuple", object), ("commit_id", object), ("__commit_id__", object),
    ]
    assert v.__doc__ is None
    names = [n for n in vars(v) if not n.startswith("__") or n in v.__all__ or n == "__annotations__"]
    assert names == [
        "__annotations__", "TYPE_CHECKING", "VERSION_TUPLE", "COMMIT_ID", "__version__", "version",
        "__version_tuple__", "version_tuple", "__commit_id__", "commit_id",
    ]


def test_import_brel_loads_no_subpackage(run_fresh):
    out = run_fresh(
        "import sys, brel\n"
        "print(sorted(m for m in sys.modules if m.startswith('brel')))\n"
        "print(sorted(n for n in vars(brel) if not n.startswith('__')))"
    )
    assert out.splitlines() == ["['brel', 'brel._version']", "['_version']"]


@pytest.mark.parametrize(
    "name, is_package",
    [
        ("brel._version", False),
        ("brel.augmentation", True),
        ("brel.augmentation._meta_estimator_mixins", False),
        ("brel.augmentation._resample_augmentation", False),
        ("brel.augmentation._gaussian_augmentation", False),
        ("brel.augmentation._category_balance_augmentation", False),
        ("brel.augmentation._histogram_augmentation", False),
        ("brel.augmentation._smote_augmentation", False),
        ("brel.neural_network", True),
        ("brel.neural_network._linear_scaling_mlp", False),
        ("brel.preprocessing", True),
        ("brel.preprocessing._logarithm_scaler", False),
    ],
)
def test_module_specs(name, is_package):
    module = importlib.import_module(name)
    spec = importlib.util.find_spec(name)
    assert spec.name == name and spec.origin == brel.__file__
    assert module.__spec__.loader is spec.loader
    assert type(spec.loader).__name__ == "ModuleTreeFinder"
    assert module.__file__ == brel.__file__
    assert hasattr(module, "__path__") is is_package
    assert module.__doc__ is None


def _finder():
    import sys

    return next(f for f in sys.meta_path if type(f).__name__ == "ModuleTreeFinder")


@pytest.mark.parametrize("name", [
    "brel.no_such_module",
    "brel.augmentation._no_such_module",
    "brel.metrics.no_such_module",
    "brel.Metrics",
    # A served name followed by a NUL and more: the whole name is compared.
    "brel.metrics\x00",
    "brel._version\x00",
    "brel.metrics._log_metrics\x00x",
    "brel.augmentation._gaussian_augmentation\x00\x00",
])
def test_a_name_the_finder_does_not_serve_is_not_found(name):
    import sys

    importlib.import_module(name.split("\x00")[0].rpartition(".")[0] or "brel")
    before = set(sys.modules)
    with pytest.raises(ModuleNotFoundError, match="No module named"):
        importlib.import_module(name)
    assert importlib.util.find_spec(name) is None
    assert _finder().find_spec(name) is None
    assert set(sys.modules) == before  # no second copy under another name


@pytest.mark.parametrize("module", [
    "array",       # another extension module: its initialisation must not run again
    "textwrap",    # a Python module
    "brel",        # brel's root package is made by the interpreter's loader
    "fresh",       # a module object made by hand
])
def test_exec_module_refuses_a_module_the_finder_did_not_create(module):
    import sys
    import types

    mod = types.ModuleType("fresh") if module == "fresh" else importlib.import_module(module)
    before = dict(vars(mod))
    finders = [f for f in sys.meta_path if type(f).__name__ == "ModuleTreeFinder"]
    with pytest.raises(ImportError, match="did not create") as caught:
        _finder().exec_module(mod)
    assert caught.value.name == mod.__name__
    assert vars(mod) == before
    assert [f for f in sys.meta_path if type(f).__name__ == "ModuleTreeFinder"] == finders


def test_exec_module_takes_modules_only():
    with pytest.raises(TypeError, match="must be a module, not int"):
        _finder().exec_module(5)


def test_direct_import_of_a_module_in_a_fresh_interpreter(run_fresh):
    out = run_fresh(
        "import sys\n"
        "import brel.augmentation._gaussian_augmentation as g\n"
        "import brel.augmentation as a\n"
        "print(g.gaussian_augment is a.gaussian_augment, 'brel.augmentation' in sys.modules)"
    )
    assert out.split() == ["True", "True"]


def test_star_import_binds_all():
    import brel.augmentation as aug

    ns = {}
    exec("from brel.augmentation import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(aug.__all__)
    for name in aug.__all__:
        obj = getattr(aug, name)
        home = importlib.import_module(obj.__module__)
        assert getattr(home, name) is obj


def test_reload_runs_the_body_again():
    import brel.augmentation._meta_estimator_mixins as mixins

    old = mixins.UnwrapMetaEstimatorMixin
    importlib.reload(mixins)
    assert mixins.UnwrapMetaEstimatorMixin is not old
    assert mixins.UnwrapMetaEstimatorMixin.__qualname__ == "UnwrapMetaEstimatorMixin"


def test_unpickling_in_a_fresh_process(run_fresh, tmp_path):
    import numpy as np
    from sklearn.linear_model import Ridge

    from brel.augmentation import ResampleAugmentedRegressor

    X = np.arange(40.0).reshape(20, 2)
    y = X.sum(axis=1)
    model = ResampleAugmentedRegressor(Ridge(), factor=2.0, random_state=0).fit(X, y)
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(model))
    out = run_fresh(
        "import pickle, sys\n"
        f"m = pickle.loads(open({str(path)!r}, 'rb').read())\n"
        "print(type(m).__module__, 'brel.augmentation' in sys.modules)\n"
        "print(repr(m.predict([[1.0, 2.0]]).tolist()))"
    )
    lines = out.splitlines()
    assert lines[0] == "brel.augmentation._resample_augmentation True"
    assert eval(lines[1]) == pytest.approx(model.predict([[1.0, 2.0]]).tolist())


def test_finder_is_installed_once():
    import sys

    finders = [f for f in sys.meta_path if type(f).__name__ == "ModuleTreeFinder"]
    assert len(finders) == 1


def test_package_tree_is_listed_without_importing_it(run_fresh):
    out = run_fresh(
        "import importlib.util, pkgutil, sys, brel\n"
        "before = sorted(m for m in sys.modules if m.startswith('brel'))\n"
        "print([(m.name, m.ispkg) for m in pkgutil.iter_modules(brel.__path__)])\n"
        "aug_path = importlib.util.find_spec('brel.augmentation').submodule_search_locations\n"
        "print([(m.name, m.ispkg) for m in pkgutil.iter_modules(aug_path, 'brel.augmentation.')])\n"
        "print(before == sorted(m for m in sys.modules if m.startswith('brel')))\n"
    )
    root, augmentation, nothing_imported = out.splitlines()
    root = eval(root)
    # Other subpackages join the root's list as they are served.
    assert {("_version", False), ("augmentation", True)} <= set(root)
    assert root == sorted(set(root)) and all("." not in name for name, _ in root)
    assert eval(augmentation) == [
        ("brel.augmentation._category_balance_augmentation", False),
        ("brel.augmentation._gaussian_augmentation", False),
        ("brel.augmentation._histogram_augmentation", False),
        ("brel.augmentation._meta_estimator_mixins", False),
        ("brel.augmentation._resample_augmentation", False),
        ("brel.augmentation._smote_augmentation", False),
    ]
    assert nothing_imported == "True"


def test_walking_the_tree_finds_every_module_the_file_serves():
    import pkgutil
    import sys

    walked = {info.name: info.ispkg for info in pkgutil.walk_packages(brel.__path__, "brel.")}
    assert {"brel._version", "brel.augmentation", "brel.augmentation._smote_augmentation"} <= set(walked)
    for name, ispkg in walked.items():
        module = sys.modules.get(name) or importlib.import_module(name)
        assert module.__file__ == brel.__file__
        assert hasattr(module, "__path__") is ispkg
        if ispkg:
            assert module.__path__ is module.__spec__.submodule_search_locations
            assert [m.name for m in pkgutil.iter_modules(module.__path__)]


def test_help_on_the_packages_lists_their_contents():
    import pydoc

    import brel.augmentation as aug

    page = pydoc.render_doc(brel, renderer=pydoc.plaintext)
    contents = page.split("PACKAGE CONTENTS\n")[1].split("\n\n")[0].split()
    assert {"_version", "augmentation"} <= set(contents) and "(package)" in contents
    page = pydoc.render_doc(aug, renderer=pydoc.plaintext)
    assert "_resample_augmentation" in page.split("PACKAGE CONTENTS\n")[1].split("\n\n")[0]


def test_package_path_entries_for_the_import_system(tmp_path, monkeypatch):
    import importlib.machinery
    import pkgutil

    import brel.augmentation as aug

    # The import system's path search over __path__ finds the served modules, and
    # nothing else.
    spec = importlib.machinery.PathFinder.find_spec("brel.augmentation._gaussian_augmentation", aug.__path__)
    assert spec.origin == brel.__file__ and type(spec.loader).__name__ == "ModuleTreeFinder"
    assert importlib.machinery.PathFinder.find_spec("brel.augmentation._nope", aug.__path__) is None
    assert importlib.machinery.PathFinder.find_spec("brel.augmentation", brel.__path__).submodule_search_locations == aug.__path__
    # A child of another package is not found through this one's entry.
    assert importlib.machinery.PathFinder.find_spec("brel.augmentation", aug.__path__) is None
    # Other path entries keep their own importers.
    (tmp_path / "plain_pkg").mkdir()
    (tmp_path / "plain_pkg" / "__init__.py").write_text("")
    (tmp_path / "plain_mod.py").write_text("")
    assert sorted((m.name, m.ispkg) for m in pkgutil.iter_modules([str(tmp_path)])) == [
        ("plain_mod", False), ("plain_pkg", True)]
    assert type(pkgutil.get_importer(str(tmp_path))).__name__ == "FileFinder"
    importer_type = type(pkgutil.get_importer(brel.__path__[0]))
    for other in (str(tmp_path), brel.__path__[0] + "x", brel.__file__, 42):
        with pytest.raises(ImportError):
            importer_type(other)
    # The listing survives a cleared importer cache: the entries' importer is a path hook.
    monkeypatch.setattr("sys.path_importer_cache", {})
    assert ("augmentation", True) in [(m.name, m.ispkg) for m in pkgutil.iter_modules(brel.__path__)]
