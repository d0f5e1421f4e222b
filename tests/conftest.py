import subprocess
import sys

import pytest


@pytest.fixture
def run_fresh():
    """Run Python source in a fresh interpreter; return its stdout (fails on error)."""

    def run(source):
        done = subprocess.run(
            [sys.executable, "-c", source], capture_output=True, text=True, timeout=120
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
