# Two commands do everything on a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
# Sanitizer reports (and suppressions by function name) need the matching symbolizer.
SYMBOLIZER ?= /usr/bin/llvm-symbolizer-16

.PHONY: all setup build build-asan build-tsan build-e2e run test test-native test-asan test-tsan test-pages test-e2e bench fuzz clean

all: build

setup:
	@./scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

build-tsan: setup
	@[ -f build-tsan/build.ninja ] || cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=thread -DVELK_BUILD_SHELL=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)

run: build
	./scripts/run.sh $(BUILD)/native/velk

test-native: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS="detect_leaks=1 external_symbolizer_path=$(SYMBOLIZER)" UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suites whose point is concurrency.
TSAN_SUITES := runtime_test log_test http_client_test pairing_test proxy_state_test oauth_callback_test proxy_forwarding_test proxy_chat_test
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 external_symbolizer_path=$(SYMBOLIZER)" ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'

# The end-to-end build: the real window with its deployment settings pointed
# at the loopback stand-ins (tests/support/) and the shell's fixture pages.
E2E_STANDIN := localhost:9443
E2E_FLAGS := -DVELK_BUILD_TESTS=OFF \
  -DVELK_TESSMAR_DOMAIN=localhost \
  -DVELK_LOGIN_HOST=$(E2E_STANDIN) -DVELK_MSAL_CDN_HOST=$(E2E_STANDIN) -DVELK_IDP_CDN_HOST=$(E2E_STANDIN) \
  -DVELK_MSAL_URL=https://$(E2E_STANDIN)/cdn/msal-browser.min.js \
  -DVELK_UPDATE_HOST=$(E2E_STANDIN) \
  -DVELK_UPDATE_PUBLIC_KEY=kRtR21tLNi5Ij+iGQ49lJ24s/a7HX6yJA/70ZTtcNnw= \
  -DVELK_TEST_PAGES=$(CURDIR)/tests/e2e/pages
build-e2e: setup
	@[ -f build-e2e/build.ninja ] || cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(E2E_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-e2e -j $(JOBS) --target velk

# Page unit tests (node:test); none yet.
test-pages: setup
	@if ls tests/pages/*.test.js >/dev/null 2>&1; then node --test tests/pages/; fi

# One at a time: the proxy port is fixed.
test-e2e: build-e2e
	VELK_BIN=$(CURDIR)/build-e2e/native/velk node --test --test-concurrency=1 tests/e2e/

bench: build-e2e
	VELK_BIN=$(CURDIR)/build-e2e/native/velk node bench/startup.js

test: test-native test-asan test-tsan test-pages test-e2e

clean:
	rm -rf build build-asan build-tsan build-e2e
