# Commands: make demo | make test | make bench | make dev
PY ?= python3
VENV := .venv
BIN := $(VENV)/bin
BUILD_REQS := "scikit-build-core>=0.10" "nanobind>=3.0" "cmeel-eigen>=3.4"

.PHONY: demo test bench dev install clean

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

clean:
	rm -rf build $(VENV)
