# Each target sets up what it needs on a fresh machine: a virtual environment
# of its own for the interpreter PYTHON names, and the packages it uses.
# `make test PYTHON=python3.13` works in .venv-3.13, .venv-asan-3.13 and so on;
# pyenv resolves python3.12 and python3.13 inside the repo (.python-version).
# python3.14 and python3.15, where the machine has neither, come from a root of
# Debian unstable (tools/newest_pythons.sh): the same make runs again in it.
SHELL := /bin/bash
PYTHON ?= python3.12
PY_VERSION := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
NEWEST_PYTHONS := python3.14 python3.15
ifeq ($(PY_VERSION),)
ifeq ($(filter $(PYTHON),$(NEWEST_PYTHONS))$(VANTREL_IN_SID_ROOT),$(PYTHON))
IN_NEWEST_ROOT := yes
else
$(error PYTHON=$(PYTHON) does not run here; name an interpreter, e.g. PYTHON=python3.13)
endif
endif

ifdef IN_NEWEST_ROOT
# Every goal, or none, goes to one make in the root, which gets the command
# line's variables through MAKEFLAGS.
.PHONY: newest-root $(MAKECMDGOALS)
.DEFAULT_GOAL := newest-root
newest-root:
	+bash $(CURDIR)/tools/newest_pythons.sh run -- $(MAKE) $(MAKECMDGOALS)
ifneq ($(MAKECMDGOALS),)
$(MAKECMDGOALS): newest-root ; @:
endif
else
VENV := $(CURDIR)/.venv-$(PY_VERSION)
ASAN_VENV := $(CURDIR)/.venv-asan-$(PY_VERSION)
PIP_QUIET := --quiet --disable-pip-version-check
# An environment is installed again only when something the build reads has
# changed since its last install.
BUILD_INPUTS := pyproject.toml CMakeLists.txt $(shell find src python -type f -not -name '*.pyc')

.PHONY: demo test check sanitize install bench bench-install bench-quick bench-peers fuzz-calls memcheck memcheck-tables leakcheck wheels valgrind

# Each stage says what it does first: pip runs quietly, and a fresh clone's
# build would otherwise pass a minute without a word.
$(VENV)/bin/python:
	@echo "== making the virtual environment $(VENV) for $(PYTHON)"
	$(PYTHON) -m venv $(VENV)

$(ASAN_VENV)/bin/python:
	$(PYTHON) -m venv $(ASAN_VENV)

$(VENV)/.installed: $(BUILD_INPUTS) | $(VENV)/bin/python
	@echo "== installing vantrel and the test packages into $(VENV): fetching them and building the libraries, quietly"
	$(VENV)/bin/pip install $(PIP_QUIET) ".[test]"
	touch $@

install: $(VENV)/.installed

# The demo needs the package alone, not the test packages.
demo: $(VENV)/bin/python
	@echo "== installing vantrel into $(VENV): building the libraries, quietly"
	$(VENV)/bin/pip install $(PIP_QUIET) .
	@echo "== running examples/demo.py"
	$(VENV)/bin/python examples/demo.py

# The suite runs from outside the source tree, against the installed package.
test: install
	@echo "== running the test suite against the installed package, from a directory outside the tree"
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

bench-install: $(BENCH_VENV)/.installed valgrind

# The one place valgrind comes from, for the counts here and for memcheck
# (tools/memcheck.sh comes here for it).
valgrind:
	command -v valgrind >/dev/null || { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y valgrind; }

# CALLGRIND_ARGS=--allow-missed-targets records the counts when a target
# does not hold, instead of stopping there; PEERS_ARGS=--allow-missed-targets
# does the same for the time ratios against the peers (bench/peers.py).
CALLGRIND_ARGS ?=
PEERS_ARGS ?=
bench: bench-install
	$(BENCH_VENV)/bin/python bench/callgrind.py $(CALLGRIND_ARGS)
	$(BENCH_VENV)/bin/python bench/bench.py
	$(BENCH_VENV)/bin/python bench/report.py
	$(BENCH_VENV)/bin/python bench/peers.py $(PEERS_ARGS)

# The time ratios against the peers alone (a part of `make bench`).
bench-peers: bench-install
	$(BENCH_VENV)/bin/python bench/peers.py $(PEERS_ARGS)

# Proves the benchmark runs; its figures are not used.
bench-quick: bench-install
	$(BENCH_VENV)/bin/python bench/callgrind.py --quick
	$(BENCH_VENV)/bin/python bench/bench.py --quick
	$(BENCH_VENV)/bin/python bench/report.py --quick
	$(BENCH_VENV)/bin/python bench/peers.py --quick

# The long hostile-object run: at least a million generated calls, each
# compared with the plain-Python expression (no coverage guidance: that is
# fuzz-long and fuzz-short below).
fuzz-calls: install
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
# MEMCHECK_TABLES names fewer of them (CI: the two modules' tables).
MEMCHECK_TABLES ?= attributes binding seqops textops
memcheck-tables: install
	PYTHON=$(VENV)/bin/python bash tools/memcheck.sh $(foreach f,$(MEMCHECK_TABLES),$(CURDIR)/tests/test_$(f).py)

# A wheel for each supported interpreter found here (or each of WHEEL_PYTHONS),
# repaired to a manylinux tag into dist/, each tested in a fresh environment
# of its own version.
WHEEL_PYTHONS ?=
wheels: install
	$(VENV)/bin/python tools/wheels.py --outdir $(CURDIR)/dist $(WHEEL_PYTHONS)

# -- Coverage of the native code, and coverage-guided fuzzing ------------------
# `make coverage`: the suite against libraries built with gcc's coverage
# instrumentation (a venv and build directory per interpreter; the build
# directory is kept, so the .gcno files stay beside the .gcda data the run
# writes), then line and branch coverage per file of src/. A .pth shim in
# that venv writes the data of processes that end with os._exit (forked
# children) before they go.
COVERAGE_VENV := $(CURDIR)/.venv-coverage-$(PY_VERSION)
COVERAGE_BUILD := $(CURDIR)/build/coverage-$(PY_VERSION)

.PHONY: coverage coverage-install

$(COVERAGE_VENV)/bin/python:
	$(PYTHON) -m venv $(COVERAGE_VENV)

coverage-install: $(COVERAGE_VENV)/bin/python
	VANTREL_COVERAGE=ON $(COVERAGE_VENV)/bin/pip install $(PIP_QUIET) \
	  -C build-dir=$(COVERAGE_BUILD) -C install.strip=false ".[coverage]"
	site="$$($(COVERAGE_VENV)/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" && \
	  cp tools/coverage/vantrel_gcov_flush.py "$$site/" && \
	  echo "import vantrel_gcov_flush" > "$$site/vantrel_gcov_flush.pth"

coverage: coverage-install
	find $(COVERAGE_BUILD) -name '*.gcda' -delete
	cd "$$(mktemp -d)" && $(COVERAGE_VENV)/bin/python -m pytest -q -p no:cacheprovider $(CURDIR)/tests; \
	  status=$$?; cd $(CURDIR) && \
	  $(COVERAGE_VENV)/bin/python tools/coverage/report.py $(COVERAGE_BUILD) && exit $$status

# `make fuzz-long`: coverage-guided fuzzing with atheris. The libraries
# are built with clang, libFuzzer's coverage instrumentation, ASan and UBSan
# (own venv); the interpreter gets the fuzzer and both sanitizers as one
# preloaded runtime. Each target runs FUZZ_RUNS executions over FUZZ_JOBS
# parallel jobs, starting from tools/corpus/TARGET, which the inputs they
# found that add coverage then join (FUZZ_MINIMISE=1: the whole corpus is
# minimised anew instead); a crashing or mismatching input lands in
# tools/corpus/crashes/, which the normal suite replays. `make fuzz-short`:
# FUZZ_SECONDS per target, the corpus left as it is (CI), and the large
# target (both modules on 10**5 to 10**6 items) for FUZZ_LARGE_SECONDS.
# `make fuzz-large`: the large target alone for FUZZ_LARGE_SECONDS, its
# finds kept in tools/corpus/large.
FUZZ_VENV := $(CURDIR)/.venv-fuzz-$(PY_VERSION)
FUZZ_BUILD := $(CURDIR)/build/fuzz-$(PY_VERSION)
FUZZ_RUNTIME := $(FUZZ_BUILD)/libfuzzer-asan-ubsan.so
FUZZ_RUNS ?= 1000000
FUZZ_SECONDS ?= 60
FUZZ_LARGE_SECONDS ?= 30
FUZZ_JOBS ?= $(shell nproc)
FUZZ_RUN = $(FUZZ_VENV)/bin/python tools/fuzz_run.py --python $(FUZZ_VENV)/bin/python \
  --runtime $(FUZZ_RUNTIME) --jobs $(FUZZ_JOBS)

.PHONY: fuzz-install fuzz-long fuzz-short fuzz-large

$(FUZZ_VENV)/bin/python:
	$(PYTHON) -m venv $(FUZZ_VENV)

fuzz-install: $(FUZZ_VENV)/bin/python
	command -v clang >/dev/null || { apt-get update && apt-get install -y clang; }
	test -f "$$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a" || \
	  { apt-get update && apt-get install -y "libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev"; }
	CC=clang CXX=clang++ VANTREL_FUZZ=ON $(FUZZ_VENV)/bin/pip install $(PIP_QUIET) --no-deps \
	  -C build-dir=$(FUZZ_BUILD) .
	$(FUZZ_VENV)/bin/pip install $(PIP_QUIET) -r <($(FUZZ_VENV)/bin/python tools/extra_requirements.py fuzz)
	bash tools/fuzz_runtime.sh $(FUZZ_RUNTIME)

fuzz-long: fuzz-install
	$(FUZZ_RUN) --runs $(FUZZ_RUNS) --keep-corpus $(if $(FUZZ_MINIMISE),--minimise) textops seqops

fuzz-short: fuzz-install
	$(FUZZ_RUN) --seconds $(FUZZ_SECONDS) textops seqops
	$(FUZZ_RUN) --seconds $(FUZZ_LARGE_SECONDS) --logs $(FUZZ_BUILD)/logs-large large

fuzz-large: fuzz-install
	$(FUZZ_RUN) --seconds $(FUZZ_LARGE_SECONDS) --keep-corpus --logs $(FUZZ_BUILD)/logs-large large

endif # IN_NEWEST_ROOT
