# Commands: make demo | make test | make bench | make dev | make sanitize
PY ?= python3
VENV := .venv
BIN := $(VENV)/bin
BUILD_REQS := "scikit-build-core>=0.10" "nanobind>=2.4" "cmeel-eigen>=3.4"

.PHONY: demo test bench dev install clean sanitize

$(BIN)/python:
	$(PY) -m venv $(VENV)

# Clean, isolated install of the package with its test extras.
install: $(BIN)/python
	rm -rf build/isolated
	$(BIN)/pip install -q -C build-dir=build/isolated ".[test]"

test: install
	$(BIN)/python -m pytest -q

demo: install
	$(BIN)/python examples/quickstart.py

bench: install
	$(BIN)/python benchmarks/run.py

# Incremental developer install (rebuilds only what changed).
dev: $(BIN)/python
	$(BIN)/pip install -q $(BUILD_REQS) numpy pandas scipy matplotlib pytest hypothesis
	$(BIN)/pip install -q --no-build-isolation -C build-dir=build/dev -e ".[test]"

# The extension modules built with the address and undefined-behaviour sanitizers, in a venv of
# their own, and the test suite run under them: fails on any sanitizer report (see
# tools/run_sanitized.py). Incremental, like dev: the build files stay in build/sanitize.
# SAN_PYTEST holds pytest's arguments, e.g. make sanitize SAN_PYTEST="-q tests/zorvat".
SAN_VENV := .venv-sanitize
SAN_PYTEST ?= -q
SAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer

$(SAN_VENV)/bin/python:
	$(PY) -m venv $(SAN_VENV)

sanitize: $(SAN_VENV)/bin/python
	$(SAN_VENV)/bin/pip install -q $(BUILD_REQS) numpy pandas scipy matplotlib pytest hypothesis
	$(SAN_VENV)/bin/pip install -q --no-build-isolation -C build-dir=build/sanitize \
	  -C cmake.build-type=RelWithDebInfo -C "cmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)" \
	  -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" ".[test]"
	$(SAN_VENV)/bin/python tools/run_sanitized.py $(SAN_VENV)/bin/python $(SAN_PYTEST)

clean:
	rm -rf build $(VENV) $(SAN_VENV)
