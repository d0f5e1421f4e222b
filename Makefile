# Developer entry points; each creates (or reuses) .venv and installs brel into it first.
# Each stage runs only when its inputs changed: the environment once, the dependencies
# when pyproject.toml changes, brel when a source or build file changes.
# Plain `make` builds and installs brel (the same as `make install`). pip shows each
# dependency as it is fetched and installed, and the compile shows CMake's configure
# steps and one line per source as Ninja builds it.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Directories are listed too, so that removing a source also counts as a change.
BREL_INPUTS := $(shell find src) CMakeLists.txt pyproject.toml
DEPS_STAMP := $(VENV)/.deps-installed
BREL_STAMP := $(VENV)/.brel-installed
# The checked-out revision, rewritten only when it changes: brel records it.
REVISION := $(VENV)/.brel-revision

.DEFAULT_GOAL := install
# pip's options for every install: no nag about newer pip versions.
PIP_INSTALL = $(PY) -m pip install --disable-pip-version-check

.PHONY: venv deps install demo test bench dev-build asan FORCE

$(PY):
	@echo "==> creating the environment in $(VENV)"
	$(PYTHON) -m venv $(VENV)
	@echo "==> upgrading pip in $(VENV)"
	@$(PIP_INSTALL) -q --upgrade pip

venv: $(PY)

# The build tools, the dependencies and the test extras, as pyproject.toml lists them.
$(DEPS_STAMP): pyproject.toml | $(PY)
	@echo "==> installing dependencies (build tools, NumPy, SciPy, scikit-learn, test extras; a minute on a fresh machine)"
	@$(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); \
	  print("\n".join(p["build-system"]["requires"] + p["project"]["dependencies"] \
	  + p["project"]["optional-dependencies"]["test"] + ["cmake", "ninja"]))' > $(VENV)/requirements.txt
	$(PIP_INSTALL) -r $(VENV)/requirements.txt
	@touch $@

deps: $(DEPS_STAMP)

$(REVISION): FORCE | $(PY)
	@rev=$$(git rev-parse --short HEAD 2>/dev/null || echo unknown); \
	  [ "$$(cat $@ 2>/dev/null)" = "$$rev" ] || echo "$$rev" > $@

# Built without isolation into build/make/<wheel tag>, so that a rebuild compiles only what
# changed.  A plain `pip install .` builds in build/<wheel tag> (pyproject.toml), with the
# build tools of its own isolated environment: kept apart, neither build makes the other
# start afresh.  pip's -v shows the build backend's output as it comes: CMake's configure
# steps and Ninja's "[n/N] Building CXX object ..." line per source (not the compiler
# commands).
$(BREL_STAMP): $(DEPS_STAMP) $(BREL_INPUTS) $(REVISION)
	@echo "==> compiling and installing brel ($(JOBS) jobs)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) -v --no-build-isolation --no-deps \
	  --config-settings=build-dir="build/make/{wheel_tag}" .
	@touch $@

install: $(BREL_STAMP)

demo: install
	@echo "==> running examples/demo.py"
	$(PY) examples/demo.py

test: install
	@echo "==> running the test suite"
	$(PY) -m pytest tests

bench: install
	$(PY) -m pip install -q "imbalanced-learn"
	for f in benchmarks/bench_*.py; do $(PY) $$f || exit 1; done

# Fast rebuild for development: build/dev holds the extension, put it on PYTHONPATH.
dev-build: $(DEPS_STAMP)
	@echo "==> configuring and compiling build/dev"
	$(VENV)/bin/cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build build/dev -j $(JOBS)

# The test suite against an AddressSanitizer build (build/asan).  The
# interpreter is not built with ASan, so its runtime (and the C++ runtime it wraps) is
# preloaded; leak reports are off, as the interpreter keeps objects alive at exit.
ASAN_CXX ?= g++
# Every test but scikit-learn's estimator checks (long, and they exercise no native loop
# the rest of the suite does not).
ASAN_TESTS ?= tests -k "not estimator_checks"
asan: $(DEPS_STAMP)
	@test -f "$$($(ASAN_CXX) -print-file-name=libasan.so)" || \
	  { echo "asan: $(ASAN_CXX) has no libasan.so (install the compiler's libasan package)"; exit 1; }
	@echo "==> configuring and compiling the AddressSanitizer build in build/asan"
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREL_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(VENV)/bin/cmake --build build/asan -j $(JOBS)
	@echo "==> running the tests under AddressSanitizer"
	PYTHONPATH=build/asan ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  LD_PRELOAD="$$($(ASAN_CXX) -print-file-name=libasan.so) $$($(ASAN_CXX) -print-file-name=libstdc++.so)" \
	  $(PY) -m pytest -p no:cacheprovider $(ASAN_TESTS)
