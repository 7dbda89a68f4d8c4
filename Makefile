# Thin front end over CMake + Ninja. Every target first makes sure the
# build's Debian packages are installed (a no-op when they are).

BUILD     ?= build
SANBUILD  ?= build-sanitize
BENCHBUILD ?= build-bench
JOBS      ?= $(shell nproc)
ARGS      ?=

.PHONY: all deps build test sanitize bench run demo clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SANBUILD)/build.ninja: | deps
	cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHARLUNE_SANITIZE=ON

sanitize: deps $(SANBUILD)/build.ninja
	cmake --build $(SANBUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANBUILD) --output-on-failure -j $(JOBS)

$(BENCHBUILD)/build.ninja: | deps
	cmake -S . -B $(BENCHBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARLUNE_BENCH=ON

bench: deps $(BENCHBUILD)/build.ninja
	cmake --build $(BENCHBUILD) -j $(JOBS) --target benchmarks
	@for b in $(BENCHBUILD)/bench/bench_*; do echo "== $$(basename $$b)"; $$b || echo "($$(basename $$b) failed; benchmarks never fail the build)"; done

# The build's own output goes to stderr, so stdout carries only what
# harlune prints (`make run ARGS=version` gives just the version line).
run:
	@$(MAKE) --no-print-directory build >&2
	@$(BUILD)/harlune $(ARGS)

# The tunnel on this machine: relay, echo model server and agent on
# loopback, and a streamed answer through the public URL. Ctrl-C stops it.
demo: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target harlune harlune-relay harlune-echo >&2
	@scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(SANBUILD) $(BENCHBUILD)
