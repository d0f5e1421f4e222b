"""The parameter reference in docs/ keeps up with the public signatures.

Every name in a subpackage's ``__all__`` has a section in docs/<subpackage>.md (a ``##``
heading that names it in backticks), and that section names in backticks every parameter
of its public signatures: a function's parameters; a class's constructor parameters and
the parameters of the public methods the class defines itself, less ``self``, ``X`` and
``y`` (scikit-learn's generated ``set_*_request`` methods are left out).
"""
import importlib
import inspect
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
SUBPACKAGES = ["augmentation", "ensemble", "metrics", "neural_network", "preprocessing"]
FENCE = re.compile(r"^```.*?^```[ \t]*$", flags=re.S | re.M)
HEADING = re.compile(r"^(#{1,2}) (.*)$", flags=re.M)
REQUEST_METHOD = re.compile(r"set_\w+_request")


def sections(text):
    """Map each level-two heading to the text below it, up to the next level-one or -two heading.

    Fenced code is left out: a parameter counts as documented only where prose or a
    table names it.
    """
    text = FENCE.sub("", text)
    marks = list(HEADING.finditer(text))
    out = {}
    for mark, following in zip(marks, marks[1:] + [None]):
        if len(mark.group(1)) == 2:
            end = following.start() if following else len(text)
            out[mark.group(2)] = text[mark.end():end]
    return out


def named_in_backticks(name, text):
    return re.search(r"`\*{0,2}" + re.escape(name) + "`", text) is not None


def parameter_names(signature, skip=()):
    return [p for p in signature.parameters if p not in skip]


def public_parameters(obj):
    """The parameters a user passes to `obj`: see the module docstring."""
    if not inspect.isclass(obj):
        return parameter_names(inspect.signature(obj))
    names = parameter_names(inspect.signature(obj))
    for attr, member in vars(obj).items():
        if attr.startswith("_") or REQUEST_METHOD.fullmatch(attr) or not callable(member):
            continue
        for name in parameter_names(inspect.signature(member), skip=("self", "X", "y")):
            if name not in names:
                names.append(name)
    return names


def public_names():
    for sub in SUBPACKAGES:
        module = importlib.import_module(f"brel.{sub}")
        for name in module.__all__:
            yield pytest.param(sub, name, getattr(module, name), id=f"{sub}.{name}")


def test_sections_split_on_level_two_headings():
    text = "# page\nintro\n## `a`, `b`\none `p`\n### detail\n`q`\n```python\n## not a heading\n```\n## `c`\ntwo\n"
    found = sections(text)
    assert list(found) == ["`a`, `b`", "`c`"]
    assert "`q`" in found["`a`, `b`"] and "not a heading" not in found["`a`, `b`"]


def test_public_parameters_of_a_class_and_its_own_methods():
    class Wrapper:
        def __init__(self, estimator, *, factor=1.0):
            pass

        def fit(self, X, y, sample_weight=None, **fit_params):
            pass

        def set_fit_request(self, *, sample_weight=None):
            pass

        def _helper(self, hidden):
            pass

    assert public_parameters(Wrapper) == ["estimator", "factor", "sample_weight", "fit_params"]
    assert named_in_backticks("fit_params", "extra `**fit_params` go on")
    assert not named_in_backticks("factor", "`fit(X, factor)` and factor")


@pytest.mark.parametrize(("sub", "name", "obj"), list(public_names()))
def test_public_name_is_documented_with_every_parameter(sub, name, obj):
    page = DOCS / f"{sub}.md"
    assert page.is_file(), f"{page} is missing"
    found = [body for heading, body in sections(page.read_text(encoding="utf-8")).items()
             if named_in_backticks(name, heading)]
    assert found, f"docs/{sub}.md has no '## ' section whose heading names `{name}`"
    body = "\n".join(found)
    missing = [p for p in public_parameters(obj) if not named_in_backticks(p, body)]
    assert not missing, f"docs/{sub}.md, section of `{name}`, does not name: {', '.join(missing)}"


@pytest.mark.parametrize("sub", SUBPACKAGES)
def test_readme_links_every_page(sub):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert f"(docs/{sub}.md)" in readme, f"README.md does not link docs/{sub}.md"
