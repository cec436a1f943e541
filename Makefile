# karvel: `make demo` runs the example, `make test` runs every test; both install what is missing.
PYTHON ?= python3
JOBS ?= $(shell nproc)

# An interpreter that is externally managed (PEP 668: Debian's and Ubuntu's own python3) refuses
# pip installs. Everything then goes into the virtual environment .venv in the clone, made from it.
EXTERNALLY_MANAGED := $(shell $(PYTHON) -c 'import os, sys, sysconfig; \
  print("yes" if sys.prefix == sys.base_prefix and \
        os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else "")')
BASE_PYTHON := $(PYTHON)
ifneq ($(EXTERNALLY_MANAGED),)
VENV := .venv
override PYTHON := $(CURDIR)/$(VENV)/bin/python
$(info karvel: $(BASE_PYTHON) is externally managed (PEP 668), so karvel and its tools go into the virtual environment $(VENV))
# The tools pip installs there (cmake, ninja, the test tools) come first.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
endif
# The interpreter CMake builds the module for (evaluated when used, once .venv exists).
PYTHON_EXECUTABLE = $(shell $(PYTHON) -c 'import sys; print(sys.executable)')

# Debian packages, by what needs them. Building the module: the compiler, pkg-config (to find
# LuaJIT), LuaJIT and ICU, and the Python headers when the interpreter has none (Debian's own
# python3, and any virtual environment made from it); the venv module for .venv.
BUILD_APT_PACKAGES := g++ make pkg-config libluajit-5.1-dev libicu-dev \
  $(shell $(BASE_PYTHON) -c 'import os, sysconfig; \
    print("" if os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else "python3-dev")') \
  $(if $(VENV),python3-venv)
# The tests: GoogleTest and Eigen (the reference SVD) for the C++ tests, clang-format for the format
# check.
TEST_APT_PACKAGES := libgtest-dev libeigen3-dev clang-format
# The benchmarks.
BENCH_APT_PACKAGES := libbenchmark-dev

BUILD_PIP_PACKAGES := scikit-build-core cmake ninja
# dask[distributed]: the example of a Dask cluster, run by the tests.
TEST_PIP_PACKAGES := pytest numpy scipy hypothesis mypy ruff mpmath "dask[distributed]" ipykernel jupyter_client
# What bench/compare_bench.py measures karvel against.
BENCH_PIP_PACKAGES := rmsd mdtraj MDAnalysis

DEV_BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)

.PHONY: demo test build-deps test-deps bench-deps install install-check cpp-test py-test asan-test \
        lint format-check bench clean

demo: install
	$(PYTHON) examples/quickstart.py

# The module is built twice: build/dev (the C++ tests, then the pytest suite against its module)
# and build/asan (the pytest suite under the sanitizers); install-check builds the wheel once more,
# as a user gets it.
test: lint format-check cpp-test py-test asan-test install-check

# Installs the Debian packages of $(1) that are missing, as root; anyone else gets the one
# command to run and the make stops, rather than failing later at the apt lock.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" != 0 ]; then \
	    echo "karvel needs these Debian packages, which are not installed:$$missing" >&2; \
	    echo "install them with this command, then run make again:" >&2; \
	    echo "  sudo apt-get install$$missing" >&2; \
	    exit 1; \
	  fi; \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
endef

define pip_install
	@$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore $(1)
endef

build-deps:
	$(call apt_install,$(BUILD_APT_PACKAGES))
ifneq ($(VENV),)
	test -x $(PYTHON) || $(BASE_PYTHON) -m venv $(VENV)
endif
	$(call pip_install,$(BUILD_PIP_PACKAGES))

test-deps: build-deps
	$(call apt_install,$(TEST_APT_PACKAGES))
	$(call pip_install,$(TEST_PIP_PACKAGES))

bench-deps: test-deps
	$(call apt_install,$(BENCH_APT_PACKAGES))
	$(call pip_install,$(BENCH_PIP_PACKAGES))

install: build-deps
	$(PYTHON) -m pip install -q --root-user-action=ignore --no-build-isolation \
	  --config-settings=cmake.define.KARVEL_WERROR=ON .

cpp-test: test-deps
	cmake -S . -B $(DEV_BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_TESTS=ON -DKARVEL_WERROR=ON
	cmake --build $(DEV_BUILD) -j $(JOBS)
	ctest --test-dir $(DEV_BUILD) -j $(JOBS) --output-on-failure

# The pytest suite, long runs included, against the module of build/dev (cpp-test builds it).
py-test: cpp-test
	cd tests && KARVEL_MODULE_DIR=$(CURDIR)/$(DEV_BUILD)/src PYTHONPATH=$(CURDIR)/$(DEV_BUILD)/src \
	  $(PYTHON) -m pytest -q -p no:cacheprovider .

# The wheel as a user gets it: it installs, the module imports from the interpreter's
# site-packages and works, and the stub ships beside it as karvel-stubs.
install-check: install
	cd / && env -u PYTHONPATH $(PYTHON) -c 'import pathlib, sysconfig, karvel; \
	  site = pathlib.Path(sysconfig.get_paths()["platlib"]); \
	  assert pathlib.Path(karvel.__file__).parent == site, karvel.__file__; \
	  assert (site / "karvel-stubs" / "__init__.pyi").is_file(), "no stub"; \
	  assert karvel.rmsd([[0, 0, 0], [1, 0, 0]], [[[0, 0, 0], [0, 1, 0]]]) < 1e-12; \
	  print("karvel", karvel.__version__, "installed in", site)'

asan-test: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_TESTS=OFF -DKARVEL_SANITIZE=ON -DKARVEL_WERROR=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target karvel
	cd tests && KARVEL_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/src PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/src \
	  LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
	  $(PYTHON) -m pytest -q -p no:cacheprovider -m "not long" .

lint: test-deps
	$(PYTHON) -m ruff check .

format-check: test-deps
	@files=$$(git ls-files '*.cpp' '*.hpp'); \
	if [ -n "$$files" ]; then clang-format --dry-run --Werror $$files; fi

bench: bench-deps
	cmake -S . -B build/bench -G Ninja -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) -DCMAKE_BUILD_TYPE=Release -DKARVEL_TESTS=OFF -DKARVEL_BENCH=ON -DKARVEL_WERROR=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/*_bench; do $$b; done
	PYTHONPATH=$(CURDIR)/build/bench/src $(PYTHON) bench/python_bench.py
	PYTHONPATH=$(CURDIR)/build/bench/src $(PYTHON) bench/compare_bench.py

clean:
	rm -rf build
