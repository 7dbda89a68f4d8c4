# Thin front end over CMake + Ninja. Every target first makes sure the
# build's Debian packages are installed (a no-op when they are).

BUILD     ?= build
SANBUILD  ?= build-sanitize
BENCHBUILD ?= build-bench
MIPSBUILD ?= build-mips
FUZZBUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
MINUTES   ?= 10
JOBS      ?= $(shell nproc)
ARGS      ?=

.PHONY: all deps build test sanitize bench fuzz run demo clean mips mips-test mips-bench soak package package-test

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Debian packages harlune and harlune-relay, from the build above (its
# programs stripped on the way), in $(BUILD)/packages.
package: build
	cmake --build $(BUILD) -j $(JOBS) --target harlune_package_files
	rm -f $(BUILD)/packages/*.deb
	cd $(BUILD) && cpack -G DEB

# The packages checked: lintian, their contents unpacked into a scratch
# root, both systemd units verified, the programs run from there.
package-test: package
	scripts/package-test $(BUILD)/packages

# Mixed traffic (streamed, small, uploads, downloads, callers that give up)
# through a relay and an agent on loopback for MINUTES minutes (default 10),
# with failures, memory and descriptors every 30 s and a verdict at the end.
soak: build
	cmake --build $(BUILD) -j $(JOBS) --target harlune_soak
	$(BUILD)/tests/harlune_soak $(MINUTES)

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

# 32-bit big-endian MIPS Linux: a static, stripped harlune cross-built with
# Debian's g++-mips-linux-gnu against OpenSSL and hiredis built for the target
# (cached outside the checkout by scripts/mips-openssl and scripts/mips-hiredis;
# only the first build pays).
# Configuring each time keeps the build on the OpenSSL version now cached.
# Built for size (-Os): a board's flash is small, and the tests run the very
# code that ships.
mips: deps
	@openssl=$$(scripts/mips-openssl) && hiredis=$$(scripts/mips-hiredis) && \
	  cmake -S . -B $(MIPSBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-Os -DNDEBUG" -DHARLUNE_STRIP=ON -DHARLUNE_BENCH=ON \
	    -DHARLUNE_OPENSSL_ROOT="$$openssl" -DHARLUNE_HIREDIS_ROOT="$$hiredis" >/dev/null
	cmake --build $(MIPSBUILD) -j $(JOBS) --target harlune
	@file $(MIPSBUILD)/harlune | sed 's|^.*/||'; ls -l $(MIPSBUILD)/harlune | awk '{ printf "harlune: %d bytes (%.2f MiB)\n", $$5, $$5 / 1048576 }'

# The whole test suite for MIPS, run under qemu-mips-static by CTest.
mips-test: mips
	cmake --build $(MIPSBUILD) -j $(JOBS)
	ctest --test-dir $(MIPSBUILD) --output-on-failure -j $(JOBS)

# clang 16 and its fuzzer runtime are large, so only this target installs them.
$(FUZZBUILD)/build.ninja:
	scripts/install-deps --fuzz
	cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARLUNE_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-16

# Each target runs FUZZ_SECONDS (default 60), two at a time (FUZZ_JOBS).
fuzz: $(FUZZBUILD)/build.ninja
	scripts/install-deps --fuzz
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz $(FUZZBUILD)

# The proxy benchmark under qemu-mips-static, with a 64 MiB download in place
# of 1 GiB; compare its per-request figures with those of `make bench`.
mips-bench: mips
	cmake --build $(MIPSBUILD) -j $(JOBS) --target bench_proxy
	qemu-mips-static $(MIPSBUILD)/bench/bench_proxy 64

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
	rm -rf $(BUILD) $(SANBUILD) $(BENCHBUILD) $(MIPSBUILD) $(FUZZBUILD)
