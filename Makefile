# The two everyday commands are `make run` and `make test`; each installs
# what it is missing first, and only what it needs (scripts/install-deps
# names the packages of each purpose). BUILD_DIR lets several builds live
# side by side.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Most tests wait (for timers, peers and the programs they start) rather
# than compute, so CTest runs four of them a core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
CMAKE_FLAGS ?=

# `make run` and `make install` build in Release, without the tests, and only
# the programs they need.
RELEASE_DIR := build-release
RUN_TARGETS := anthropic hub model chat

# `make install` honours DESTDIR; the unit and the examples name /etc/tradevane.
# The environment example is installed private (0600), as its copy holding
# the keys must be; the installed binary's hardening is checked.
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
BINDIR := $(PREFIX)/bin
UNITDIR := $(PREFIX)/lib/systemd/system

.PHONY: deps deps-test deps-fuzz build run install test bench fuzz clean

# What building and running the programs needs; the tests and benchmarks,
# and the fuzzers, add their own.
deps:
	@scripts/install-deps run
deps-test:
	@scripts/install-deps test
deps-fuzz:
	@scripts/install-deps fuzz

ifneq ($(BUILD_DIR),$(RELEASE_DIR))
$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
endif

build: deps-test $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRADEVANE_TESTS=OFF

run: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	scripts/run-dev $(RELEASE_DIR)

install: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target anthropic
	install -D -m 0755 $(RELEASE_DIR)/cmd/anthropic/anthropic $(DESTDIR)$(BINDIR)/tradevane-anthropic
	scripts/check-hardening $(DESTDIR)$(BINDIR)/tradevane-anthropic
	install -D -m 0644 deploy/anthropic.example.yml $(DESTDIR)$(SYSCONFDIR)/tradevane/anthropic.yml.example
	install -D -m 0600 deploy/anthropic.env.example $(DESTDIR)$(SYSCONFDIR)/tradevane/anthropic.env.example
	install -d $(DESTDIR)$(UNITDIR)
	sed -e 's|/usr/local/bin/|$(BINDIR)/|' -e 's|/etc/tradevane/|$(SYSCONFDIR)/tradevane/|g' \
	  deploy/tradevane-anthropic.service >$(DESTDIR)$(UNITDIR)/tradevane-anthropic.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/tradevane-anthropic.service

# `make test` runs the suite twice: as built for use, then under
# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer in a
# build of its own, where any finding fails the test that caused it.
SANITIZE_DIR := build-sanitize
SANITIZER_OPTIONS := ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 180
	@$(MAKE) --no-print-directory build BUILD_DIR=$(SANITIZE_DIR) BUILD_TYPE=Sanitize
	cd $(SANITIZE_DIR) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

bench: deps-test
	@$(MAKE) --no-print-directory build BUILD_DIR=build-bench BUILD_TYPE=Release CMAKE_FLAGS="-DTRADEVANE_BENCH=ON -DTRADEVANE_TESTS=OFF"
	@set -e; for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== build-bench/bench/relay"; build-bench/bench/relay --service build-bench/cmd/anthropic/anthropic

# Every fuzz target for FUZZ_SECONDS (default 60) each, one after another;
# FUZZ_TARGETS="sse yaml" picks some (scripts/fuzz lists them).
fuzz: deps-fuzz
	scripts/fuzz

clean:
	rm -rf build build-release build-bench build-fuzz build-sanitize
