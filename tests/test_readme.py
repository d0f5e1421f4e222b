"""Each Python example of the README and of the reference pages in docs/ runs on its own
in a fresh interpreter, as a reader who copies one block into a new file would run it,
and trains to convergence (a ConvergenceWarning fails the example)."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# Turns scikit-learn's ConvergenceWarning into an error in the example's interpreter.
STRICT = (
    "import warnings\n"
    "from sklearn.exceptions import ConvergenceWarning\n"
    "warnings.simplefilter('error', ConvergenceWarning)\n"
)


def python_blocks(text):
    return re.findall(r"^```python[ \t]*\n(.*?)^```[ \t]*$", text, flags=re.S | re.M)


BLOCKS = [
    pytest.param(block, id=f"{page.relative_to(ROOT)}-block{i}")
    for page in PAGES
    for i, block in enumerate(python_blocks(page.read_text(encoding="utf-8")), start=1)
]


def test_python_blocks_are_found():
    text = "intro\n```python\na = 1\n```\n```sh\nmake\n```\n```python\nb = a\n```\n"
    assert python_blocks(text) == ["a = 1\n", "b = a\n"]
    for page in PAGES:
        assert python_blocks(page.read_text(encoding="utf-8")), f"{page.name} has no python example"


def test_strict_preamble_turns_convergence_warnings_into_errors(run_fresh):
    with pytest.raises(AssertionError, match="ConvergenceWarning"):
        run_fresh(STRICT + "warnings.warn('slow', ConvergenceWarning)\n")


@pytest.mark.parametrize("block", BLOCKS)
def test_example_runs_on_its_own(run_fresh, block):
    run_fresh(STRICT + block)
