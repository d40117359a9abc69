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

.PHONY: setup configure build build-programs run test test-cpp test-ui clean

# What `make run` needs: the program and the helpers it starts.
PROGRAMS = murmex murmex-model-probe

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

run: build-programs
	@$(BUILD)/bin/murmex

test: build
	@scripts/run-tests.sh $(BUILD)

clean:
	rm -rf $(BUILD)
