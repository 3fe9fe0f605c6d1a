# Each target sets up what it needs on a fresh machine: a virtual environment
# of its own for the interpreter PYTHON names, and the packages it uses.
# `make test PYTHON=python3.13` works in .venv-3.13, .venv-asan-3.13 and so on;
# pyenv resolves python3.12 and python3.13 inside the repo (.python-version).
SHELL := /bin/bash
PYTHON ?= python3.12
PY_VERSION := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifeq ($(PY_VERSION),)
$(error PYTHON=$(PYTHON) does not run here; name an interpreter, e.g. PYTHON=python3.13)
endif
VENV := $(CURDIR)/.venv-$(PY_VERSION)
ASAN_VENV := $(CURDIR)/.venv-asan-$(PY_VERSION)
PIP_QUIET := --quiet --disable-pip-version-check
# An environment is installed again only when something the build reads has
# changed since its last install.
BUILD_INPUTS := pyproject.toml CMakeLists.txt $(shell find src python -type f -not -name '*.pyc')

.PHONY: demo test check sanitize install bench bench-install bench-quick fuzz memcheck memcheck-tables leakcheck wheels

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)

$(ASAN_VENV)/bin/python:
	$(PYTHON) -m venv $(ASAN_VENV)

$(VENV)/.installed: $(BUILD_INPUTS) | $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_QUIET) ".[test]"
	touch $@

install: $(VENV)/.installed

# The demo needs the package alone, not the test packages.
demo: $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_QUIET) .
	$(VENV)/bin/python examples/demo.py

# The suite runs from outside the source tree, against the installed package.
test: install
	cd "$$(mktemp -d)" && $(VENV)/bin/python -m pytest -q -p no:cacheprovider $(CURDIR)/tests

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
$(ASAN_VENV)/.installed: $(BUILD_INPUTS) | $(ASAN_VENV)/bin/python
	VANTREL_SANITIZE=ON $(ASAN_VENV)/bin/pip install $(PIP_QUIET) --no-cache-dir ".[test]"
	touch $@

sanitize: $(ASAN_VENV)/.installed
	set -o pipefail; log="$$(mktemp)"; cd "$$(mktemp -d)" && \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so):$$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONMALLOC=malloc \
	  $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider $(CURDIR)/tests 2>&1 | tee "$$log" && \
	  ! grep -E "ERROR: AddressSanitizer|runtime error:" "$$log"

check: test sanitize leakcheck memcheck

# Benchmarks: ratios side by side in one run (pyperf) and instruction counts
# (callgrind). The libraries keep their symbol tables (same code) so callgrind
# can name vantrel's own functions.
BENCH_VENV := $(CURDIR)/.venv-bench-$(PY_VERSION)

$(BENCH_VENV)/bin/python:
	$(PYTHON) -m venv $(BENCH_VENV)

$(BENCH_VENV)/.installed: $(BUILD_INPUTS) | $(BENCH_VENV)/bin/python
	$(BENCH_VENV)/bin/pip install $(PIP_QUIET) -C install.strip=false ".[bench]"
	touch $@

bench-install: $(BENCH_VENV)/.installed
	command -v valgrind >/dev/null || { apt-get update && apt-get install -y valgrind; }

bench: bench-install
	$(BENCH_VENV)/bin/python bench/callgrind.py
	$(BENCH_VENV)/bin/python bench/bench.py
	$(BENCH_VENV)/bin/python bench/report.py

# Proves the benchmark runs; its figures are not used.
bench-quick: bench-install
	$(BENCH_VENV)/bin/python bench/callgrind.py --quick
	$(BENCH_VENV)/bin/python bench/bench.py --quick
	$(BENCH_VENV)/bin/python bench/report.py --quick

# The long hostile-object run: at least a million generated calls.
fuzz: install
	cd "$$(mktemp -d)" && $(VENV)/bin/python $(CURDIR)/tools/fuzz_main.py --calls 1000000

# The behaviour tables run again and again; any growth of allocated blocks
# or of the refcounts of arguments and shared objects fails.
LEAK_FILES := $(foreach f,attributes binding seqops textops,$(CURDIR)/tests/test_$(f).py)
leakcheck: install
	cd "$$(mktemp -d)" && $(VENV)/bin/python -m pytest -q -p no:cacheprovider --leak-check $(LEAK_FILES)

# The behaviour tests under valgrind memcheck; fails on any error whose stack
# passes through our libraries.
memcheck: install
	PYTHON=$(VENV)/bin/python bash tools/memcheck.sh

# The cheaper memcheck that CI runs: the behaviour tables alone.
memcheck-tables: install
	PYTHON=$(VENV)/bin/python bash tools/memcheck.sh $(LEAK_FILES)

# A wheel for each supported interpreter found here (or each of WHEEL_PYTHONS),
# repaired to a manylinux tag into dist/, each tested in a fresh environment
# of its own version.
WHEEL_PYTHONS ?=
wheels: install
	$(VENV)/bin/python tools/wheels.py --outdir $(CURDIR)/dist $(WHEEL_PYTHONS)
