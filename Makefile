# make run   — install what is missing, build, start murmex
# make test  — install what is missing, build, run every test
BUILD ?= build
# Compiler-cache entries keyed by paths relative to the checkout, so a fresh
# clone elsewhere reuses them.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DMURMEX_WERROR=ON
endif

.PHONY: setup setup-test configure configure-test build build-programs run test clean

# What `make run` needs: the program and the helpers it starts.
PROGRAMS = murmex murmex-model-probe murmex-key-guard

# `make run` installs what building and running needs; `make build` and
# `make test` add what the tests need. Both configure the same build folder:
# the tests and benchmarks join it once their libraries are there.
setup:
	@scripts/setup.sh

setup-test:
	@scripts/setup.sh --test

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: setup
	@$(CONFIGURE)

configure-test: setup-test
	@$(CONFIGURE)

build: configure-test
	@cmake --build $(BUILD) -j $(JOBS)

build-programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# Without a display murmex cannot start: said in one line once it is built
# (make expands a recipe only when its prerequisites are done).
NO_DISPLAY = murmex needs an X11 display and DISPLAY is not set: run it in a desktop session, or give it one (DISPLAY=:0 make run, or ssh -X)

run: build-programs
	$(if $(strip $(DISPLAY)),,$(error $(NO_DISPLAY)))
	@$(BUILD)/bin/murmex

test: build
	@scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD)
