"""The README's Python examples run, top to bottom, as one script in a fresh interpreter."""
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    return re.findall(r"^```python[ \t]*\n(.*?)^```[ \t]*$", text, flags=re.S | re.M)


def test_python_blocks_are_found():
    text = "intro\n```python\na = 1\n```\n```sh\nmake\n```\n```python\nb = a\n```\n"
    assert python_blocks(text) == ["a = 1\n", "b = a\n"]


def test_readme_examples_run_as_one_script(run_fresh):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks, "README.md has no python examples"
    run_fresh("\n".join(blocks))
