# The two everyday commands are `make run` and `make test`; both install what
# is missing first. BUILD_DIR lets several builds live side by side.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench fuzz clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-release BUILD_TYPE=Release
	scripts/run-dev build-release

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 180

bench: deps
	@$(MAKE) --no-print-directory build BUILD_DIR=build-bench BUILD_TYPE=Release CMAKE_FLAGS="-DTRADEVANE_BENCH=ON -DTRADEVANE_TESTS=OFF"
	@set -e; for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: deps
	scripts/fuzz

clean:
	rm -rf build build-release build-bench build-fuzz
