# Set-up, build, demo and tests on a Debian 12 machine. `make demo` and `make test` install what is
# missing (as root), configure once, build incrementally, then run.
PYTHON   := /usr/bin/python3
BUILD    := build
JOBS     := $(shell nproc)
PACKAGES := cmake g++ python3-dev python3-numpy python3-pytest pybind11-dev python3-pybind11 \
            libeigen3-dev libgtest-dev python3-torch libtorch-dev libopenblas0-openmp \
            python3-hypothesis
# What the scripts of bench/ import beyond the build's own packages.
BENCH_PACKAGES := python3-scipy
RUN      := PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON)

.PHONY: deps bench-deps build demo test fuzz sanitize bench install clean

# Installs whichever of the packages $(1) are missing (as root; the package lists are refreshed
# first, as a fresh machine needs), or names them and stops.
define install_missing
@missing=$$(for p in $(1); do \
    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
  done); \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" = 0 ]; then \
    echo "installing:" $$missing; \
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
  else \
    echo "missing packages; run as root:"; \
    echo "  apt-get update && apt-get install -y" $$missing; exit 1; \
  fi; \
fi
endef

deps:
	$(call install_missing,$(PACKAGES))

bench-deps:
	$(call install_missing,$(BENCH_PACKAGES))

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(RUN) examples/demo.py

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(RUN) -m pytest -q tests

# Property-based campaign (tests/fuzz/campaign.py): FUZZ_EXAMPLES in all over FUZZ_JOBS shards,
# each shard stopping after FUZZ_SECONDS. `make fuzz` is the bounded run CI makes (about two
# minutes); `make fuzz FUZZ=long` a long local one.
ifeq ($(FUZZ),long)
FUZZ_EXAMPLES := 100000
FUZZ_SECONDS  := 86400
else
FUZZ_EXAMPLES := 2000
FUZZ_SECONDS  := 100
endif
FUZZ_JOBS := 4
fuzz: build
	FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) \
	  $(RUN) tests/fuzz/campaign.py

# ASan+UBSan build of the modules and the C++ tests in a tree of its own, then both suites on it.
# The interpreter is not instrumented, so the ASan runtime (and the libstdc++ it must precede) is
# preloaded. detect_leaks=0: the interpreter and the tensor library keep their allocations until
# exit, which LeakSanitizer would report; allocator_may_return_null=1: a refused malloc returns
# null as it does in the release build, so the engines' own memory checks run.
SANITIZE_BUILD := build-sanitize
ASAN_RUNTIME    = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
SANITIZE_ENV    = ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
                  UBSAN_OPTIONS=print_stacktrace=1
$(SANITIZE_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACCELERATE_SANITIZE=ON \
	  -DPython3_EXECUTABLE=$(PYTHON)

sanitize: deps $(SANITIZE_BUILD)/CMakeCache.txt
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS)
	$(SANITIZE_ENV) LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONPATH=$(CURDIR)/$(SANITIZE_BUILD)/python \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests

bench: build bench-deps
	$(RUN) bench/run_all.py

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),$(CURDIR)/dist)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
