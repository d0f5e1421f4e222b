# Developer entry points; each creates (or reuses) .venv and installs brel into it first.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: venv install demo test bench dev-build asan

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
DEV_PACKAGES := "pybind11>=3.0,<4" ninja cmake numpy scipy "scikit-learn>=1.6,<=1.9.1" joblib pytest pandas

dev-build: $(PY)
	$(PY) -m pip install -q $(DEV_PACKAGES)
	cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build build/dev -j $(JOBS)

# The native-boundary tests against an AddressSanitizer build (build/asan).  The
# interpreter is not built with ASan, so its runtime (and the C++ runtime it wraps) is
# preloaded; leak reports are off, as the interpreter keeps objects alive at exit.
ASAN_CXX ?= g++
ASAN_TESTS ?= tests/test_native_boundaries.py tests/test_native_functions.py
asan: $(PY)
	@test -f "$$($(ASAN_CXX) -print-file-name=libasan.so)" || \
	  { echo "asan: $(ASAN_CXX) has no libasan.so (install the compiler's libasan package)"; exit 1; }
	$(PY) -m pip install -q $(DEV_PACKAGES)
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREL_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	cmake --build build/asan -j $(JOBS)
	PYTHONPATH=build/asan ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD="$$($(ASAN_CXX) -print-file-name=libasan.so) $$($(ASAN_CXX) -print-file-name=libstdc++.so)" \
	  $(PY) -m pytest -q -p no:cacheprovider $(ASAN_TESTS)
