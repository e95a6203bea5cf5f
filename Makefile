# Thin wrapper over CMake/Ninja. Every target first makes sure the Debian
# packages the build needs are installed.
BUILD ?= build
JOBS ?= $(shell nproc)
# make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local

.PHONY: all deps build run test bench install package clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	BUILD=$(BUILD) ./scripts/demo.sh

# The second build runs the unit, HTTP and process tests again under the
# address and undefined-behaviour sanitizers (browser and packaging tests
# only exercise the same code more slowly).
SANITIZE_BUILD ?= $(BUILD)-sanitize
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# A plain Release configure, as a packager runs it (no options, warnings
# not errors), must build as well.
RELEASE_BUILD ?= $(BUILD)-release

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@test -f $(RELEASE_BUILD)/build.ninja || cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target brenlow
	$(RELEASE_BUILD)/brenlow version
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_SANITIZE=ON -DBRENLOW_WERROR=ON -DBRENLOW_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -E '^(browser_|packaging_)'
	@$(FUZZ_CONFIGURE)
	cmake --build $(FUZZ_BUILD) --target brenlow_fuzzers -j $(JOBS)
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

# Load and start-up benchmarks ending in one table (bench/http_bench.sh);
# DURATION=<seconds> sets the length of each load run (default 10).
bench: build
	./scripts/install-deps.sh --bench
	BUILD=$(BUILD) ./bench/http_bench.sh

# The load tests of `make test` with a longer soak: SOAK_SECONDS of mixed
# traffic against `brenlow serve --dev` (default ten minutes).
SOAK_SECONDS ?= 600
.PHONY: soak
soak: build
	cd $(BUILD)/tests && SOAK_SECONDS=$(SOAK_SECONDS) ./load_test

# The libFuzzer targets of fuzz/, in a clang build of their own. `make test`
# runs each briefly and replays every committed crash input; `make fuzz` runs
# each for FUZZ_SECONDS, growing a copy of its corpus in $(FUZZ_BUILD)/fuzz/work
# (make fuzz FUZZ_TARGETS="router clienthello" FUZZ_SECONDS=60 for a few).
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 300
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_CONFIGURE = test -f $(FUZZ_BUILD)/build.ninja || CC=clang-14 CXX=clang++-14 \
	  cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_FUZZ=ON \
	  -DBRENLOW_BUILD_TESTS=OFF -DBRENLOW_BUILD_BENCH=OFF
.PHONY: fuzz
fuzz: deps
	@$(FUZZ_CONFIGURE)
	cmake --build $(FUZZ_BUILD) --target brenlow_fuzzers -j $(JOBS)
	@status=0; for t in $(FUZZ_TARGETS); do \
	  bash fuzz/run.sh $(FUZZ_BUILD)/fuzz/$${t}_fuzz $$t $(FUZZ_SECONDS) $(FUZZ_BUILD)/fuzz/work || status=1; \
	done; exit $$status

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, $(BUILD)/brenlow_<version>_amd64.deb.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/*.deb

clean:
	rm -rf $(BUILD)
