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
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	BUILD=$(BUILD) ./scripts/demo.sh

# The second build runs the unit, HTTP and process tests again under the
# address and undefined-behaviour sanitizers (browser and packaging tests
# only exercise the same code more slowly).
SANITIZE_BUILD ?= $(BUILD)-sanitize
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_SANITIZE=ON -DBRENLOW_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -E '^(browser_|packaging_)'

bench: build
	./scripts/install-deps.sh --bench
	./$(BUILD)/bench/registry_bench
	BUILD=$(BUILD) ./bench/http_bench.sh

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package, $(BUILD)/brenlow_<version>_amd64.deb.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/*.deb

clean:
	rm -rf $(BUILD)
