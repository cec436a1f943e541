# karvel: `make demo` runs the example, `make test` runs every test; both install what is missing.
PYTHON ?= python3
JOBS ?= $(shell nproc)

APT_PACKAGES := g++ make pkg-config libeigen3-dev libluajit-5.1-dev libicu-dev libgtest-dev \
                libbenchmark-dev clang-format
PIP_PACKAGES := scikit-build-core cmake ninja pytest numpy scipy hypothesis mpmath

DEV_BUILD := build/dev
ASAN_BUILD := build/asan
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)

.PHONY: demo test deps apt-deps pip-deps install cpp-test py-test asan-test format-check bench clean

demo: install
	$(PYTHON) examples/quickstart.py

test: format-check cpp-test py-test asan-test

deps: apt-deps pip-deps

apt-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

pip-deps:
	@$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore $(PIP_PACKAGES)

install: deps
	$(PYTHON) -m pip install -q --root-user-action=ignore --no-build-isolation .

cpp-test: deps
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_TESTS=ON
	cmake --build $(DEV_BUILD) -j $(JOBS)
	ctest --test-dir $(DEV_BUILD) -j $(JOBS) --output-on-failure

py-test: install
	cd tests && $(PYTHON) -m pytest -q -p no:cacheprovider .

asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_TESTS=OFF -DKARVEL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target karvel
	cd tests && KARVEL_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/src PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/src \
	  LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
	  $(PYTHON) -m pytest -q -p no:cacheprovider -m "not long" .

format-check: deps
	@files=$$(git ls-files '*.cpp' '*.hpp'); \
	if [ -n "$$files" ]; then clang-format --dry-run --Werror $$files; fi

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKARVEL_TESTS=OFF -DKARVEL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/*_bench; do $$b; done
	$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore rmsd
	PYTHONPATH=$(CURDIR)/build/bench/src $(PYTHON) bench/python_bench.py
	PYTHONPATH=$(CURDIR)/build/bench/src $(PYTHON) bench/compare_bench.py

clean:
	rm -rf build
