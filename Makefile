# Commands: make demo | make test | make bench | make dev | make sanitize | make test-pythons
SHELL := /bin/bash
PY ?= python3
VENV := .venv
BIN := $(VENV)/bin
BUILD_REQS := "scikit-build-core>=0.10" "nanobind>=3.0" "cmeel-eigen>=3.4"

# Everything the installed package is built from: when none of it changed since the last
# install, `make test` and `make demo` reuse that install.
PKG_SOURCES := CMakeLists.txt pyproject.toml README.md \
	$(shell find src common linalg velmora brisel kessick tarquel zorvat ombrel -type f \
	        -not -path '*/__pycache__/*' -not -name '*.so' 2>/dev/null)
INSTALLED := $(VENV)/.tovrak-installed

# Supported Pythons: the oldest is the floor in pyproject.toml; the newest is the last we test.
PY_OLDEST := $(shell sed -nE 's/^requires-python *= *">= *([0-9.]+)".*/\1/p' pyproject.toml)
PY_NEWEST := 3.13
minor = $(word 2,$(subst ., ,$(1)))

.PHONY: demo test bench dev install test-pythons _test-python clean sanitize

# Plain `make` lists the commands.
.DEFAULT_GOAL := help
.PHONY: help
help:
	@echo "make demo          create .venv, install the package, run examples/quickstart.py"
	@echo "make test          create .venv, install the package with its test extras, run the tests"
	@echo "make bench         run the benchmarks and print the speed ratios"
	@echo "make sanitize      the tests on a build with address and undefined-behaviour sanitizers"
	@echo "make dev           incremental developer install (editable, build files in build/dev)"
	@echo "make test-pythons  the demo and the tests on the oldest supported Python (lowest declared versions) and the newest"
	@echo "make install       install the package into .venv (what demo and test do first)"
	@echo "make clean         remove build/, .venv and .venv-sanitize"

$(BIN)/python:
	$(PY) -m venv --upgrade-deps $(VENV)

# $(call install_pkg,VENV,BUILD[,OPTIONS]): install the package with its test extras into the virtual
# environment VENV, built (without build isolation) against build requirements installed in
# VENV itself, so that the build folder BUILD stays valid from one run to the next and a
# rebuild compiles only what changed. OPTIONS are further pip options (build settings). The
# compiler's progress is shown; the full log is kept in BUILD.log and its end is printed when
# the build fails.
define install_pkg
	@mkdir -p $(2)
	$(1)/bin/pip install -q $(BUILD_REQS)
	@# cmake and ninja too, when the machine has no suitable ones.
	$(1)/bin/python -m scikit_build_core.build requires \
	  | $(1)/bin/python -c 'import json, sys; print("\n".join(json.load(sys.stdin)))' > $(2).reqs
	$(1)/bin/pip install -q -r $(2).reqs
	@echo "Building tovrak in $(2) (full log: $(2).log)"
	@set -o pipefail; \
	$(1)/bin/pip install -v --no-build-isolation -C build-dir=$(2) $(3) ".[test]" 2>&1 \
	  | tee $(2).log \
	  | sed -un -E '/^ *(\*\*\* |\[[0-9]+\/[0-9]+\] |Collecting |Successfully installed )/p' \
	  || { tail -n 60 $(2).log; echo "Build failed: see $(2).log"; exit 1; }
endef

$(INSTALLED): $(BIN)/python $(PKG_SOURCES) Makefile
	$(call install_pkg,$(VENV),build/release)
	touch $@

# The package (not an editable install) with its test extras, rebuilt when a source changed.
install: $(INSTALLED)

test: install
	$(BIN)/python -m pytest -q

demo: install
	$(BIN)/python examples/quickstart.py

bench: install
	$(BIN)/python benchmarks/run.py

# Incremental developer install (rebuilds only what changed).
dev: $(BIN)/python
	rm -f $(INSTALLED)
	$(BIN)/pip install -q $(BUILD_REQS) numpy pandas scipy matplotlib pytest hypothesis
	$(BIN)/pip install -q --no-build-isolation -C build-dir=build/dev -e ".[test]"

# The extension modules built with the address and undefined-behaviour sanitizers, in a venv of
# their own, and the test suite run under them: fails on any sanitizer report (see
# tools/run_sanitized.py). Incremental, like dev: the build files stay in build/sanitize.
# SAN_PYTEST holds pytest's arguments, e.g. make sanitize SAN_PYTEST="-q tests/zorvat".
SAN_VENV := .venv-sanitize
SAN_PYTEST ?= -q
SAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
SAN_BUILD := -C cmake.build-type=RelWithDebInfo -C "cmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)" \
  -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

$(SAN_VENV)/bin/python:
	$(PY) -m venv $(SAN_VENV)

sanitize: $(SAN_VENV)/bin/python
	$(call install_pkg,$(SAN_VENV),build/sanitize,$(SAN_BUILD))
	$(SAN_VENV)/bin/python tools/run_sanitized.py $(SAN_VENV)/bin/python $(SAN_PYTEST)

# Build, run the demo and the test suite on the oldest and the newest supported Python found
# (through pyenv, else as pythonX.Y on the PATH); each gets its own venv and build folder in
# build/. The oldest supported Python gets the lowest versions of the dependencies that
# pyproject.toml allows (its floors, see tools/floor_constraints.py), the newest the latest ones.
test-pythons:
	@found=(); missing=(); \
	for v in $$(seq -f "3.%g" $(call minor,$(PY_OLDEST)) $(call minor,$(PY_NEWEST))); do \
	  exe=$$(p=$$(pyenv prefix $$v 2>/dev/null) && echo "$$p/bin/python$$v"); \
	  [ -x "$$exe" ] || exe=$$(command -v python$$v || true); \
	  if [ -n "$$exe" ]; then found+=("$$v=$$exe"); else missing+=($$v); fi; \
	done; \
	[ $${#found[@]} -gt 0 ] || { echo "No Python from $(PY_OLDEST) to $(PY_NEWEST) found"; exit 1; }; \
	run=("$${found[0]}"); [ $${#found[@]} -gt 1 ] && run+=("$${found[-1]}"); \
	skipped=(); \
	for f in "$${found[@]}"; do [[ " $${run[*]} " == *" $$f "* ]] || skipped+=("$${f%%=*}"); done; \
	echo "Testing on Python $${run[*]%%=*}"; \
	[ $${#skipped[@]} -eq 0 ] || echo "Skipped (between the oldest and the newest): $${skipped[*]}"; \
	[ $${#missing[@]} -eq 0 ] || echo "Skipped (not found): $${missing[*]}"; \
	rc=0; results=(); \
	for f in "$${run[@]}"; do \
	  v=$${f%%=*}; exe=$${f#*=}; \
	  if [ "$$v" = "$(PY_OLDEST)" ]; then floors=1; what="lowest declared versions"; \
	  else floors=; what="latest versions"; fi; \
	  if $(MAKE) --no-print-directory _test-python V=$$v EXE=$$exe FLOORS=$$floors; \
	  then results+=("$$v ($$what): passed"); \
	  else results+=("$$v ($$what): FAILED"); rc=1; fi; \
	done; \
	printf '%s\n' "$${results[@]}"; exit $$rc

# One Python of test-pythons: V is its version, EXE its interpreter; FLOORS=1 installs the
# dependencies at their floors, with the constraints that tools/floor_constraints.py writes,
# from wheels only (a floor that pip would have to build is a floor too low for this Python).
PYV = build/py$(V)
FLOOR_OPTS = -c $(PYV)/floors.txt --only-binary $$(sed 's/==.*//' $(PYV)/floors.txt | paste -sd, -)
_test-python:
	[ -x $(PYV)/venv/bin/python ] || $(EXE) -m venv --upgrade-deps $(PYV)/venv
	$(if $(FLOORS),$(PYV)/venv/bin/pip install -q $(BUILD_REQS))
	$(if $(FLOORS),$(PYV)/venv/bin/python tools/floor_constraints.py > $(PYV)/floors.txt)
	$(call install_pkg,$(PYV)/venv,$(PYV)/cmake,$(if $(FLOORS),$(FLOOR_OPTS)))
	@echo "Python $(V): $$($(PYV)/venv/bin/python tools/floor_constraints.py --installed)"
	$(PYV)/venv/bin/python examples/quickstart.py
	$(PYV)/venv/bin/python -m pytest -q -p no:cacheprovider

clean:
	rm -rf build $(VENV) $(SAN_VENV)
