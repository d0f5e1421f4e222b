# Developer entry points; each creates (or reuses) .venv and installs brel into it first.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: venv install demo test bench dev-build

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

install: $(PY)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q ".[test]"

demo: install
	$(PY) examples/demo.py

test: install
	$(PY) -m pytest tests

bench: install
	$(PY) -m pip install -q "imbalanced-learn"
	for f in benchmarks/bench_*.py; do $(PY) $$f || exit 1; done

# Fast rebuild for development: build/dev holds the extension, put it on PYTHONPATH.
dev-build: $(PY)
	$(PY) -m pip install -q "pybind11>=3.0,<4" ninja cmake numpy scipy "scikit-learn>=1.6,<=1.9.1" joblib pytest pandas
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build build/dev -j $(JOBS)
