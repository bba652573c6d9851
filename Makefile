# The two commands of the README:
#   make run   installs what is missing, builds the program and starts it
#   make test  installs what is missing, builds and runs every test suite
JOBS ?= $(shell nproc)
# Paths relative to the checkout, so ccache hits across fresh clones.
export CCACHE_BASEDIR := $(CURDIR)
# Debug builds carry -g, for which ccache also hashes the build folder unless
# told not to; without this a clone in another folder would rebuild everything.
export CCACHE_NOHASHDIR ?= 1
# Four builds of the tree (debug, asan, release, fuzz) need more than ccache's default 5 GB.
export CCACHE_MAXSIZE ?= 20G
FUZZ_SECONDS ?= 20

.PHONY: run test deps test-deps build-release build-debug test-debug test-asan test-fuzz test-tsan test-ui clean

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target corvanithhostdesk
	./build/release/src/corvanithhostdesk $(ARGS)

test: test-deps test-ui test-debug test-asan test-fuzz

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --test

test-ui:
	scripts/test-ui

test-debug:
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	scripts/run-ctest build/debug

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	# Memory errors, leaks and undefined behaviour are all fatal here. The
	# descriptor-exhaustion case runs in the debug build only: UBSan opens a
	# pipe at the first check of each type, which fails while the test holds
	# every descriptor, and then reports a valid object as invalid.
	scripts/run-ctest build/asan -L unit -E AcceptLoopPausesWhenOutOfDescriptors

test-fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The Syncplay and platform suites under ThreadSanitizer (not part of `test`:
# a TSan build is slow). Set TSAN_JOBS for more than 3 compile jobs and shards.
TSAN_JOBS ?= 3
test-tsan:
	JOBS=$(TSAN_JOBS) scripts/test-tsan

clean:
	rm -rf build
