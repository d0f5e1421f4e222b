"""Each of the README's Python examples runs on its own in a fresh interpreter, as a reader
who copies one block into a new file would run it."""
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    return re.findall(r"^```python[ \t]*\n(.*?)^```[ \t]*$", text, flags=re.S | re.M)


README_BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_python_blocks_are_found():
    text = "intro\n```python\na = 1\n```\n```sh\nmake\n```\n```python\nb = a\n```\n"
    assert python_blocks(text) == ["a = 1\n", "b = a\n"]
    assert README_BLOCKS, "README.md has no python examples"


@pytest.mark.parametrize(
    "block",
    README_BLOCKS,
    ids=[f"block{i}" for i in range(1, len(README_BLOCKS) + 1)],
)
def test_readme_block_runs_on_its_own(run_fresh, block):
    run_fresh(block)
