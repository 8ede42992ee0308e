# Two commands do everything on a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
# Sanitizer reports (and suppressions by function name) need the matching symbolizer.
SYMBOLIZER ?= /usr/bin/llvm-symbolizer-16

.PHONY: all setup build build-asan build-tsan build-e2e build-fuzz build-bench run test test-native test-asan test-tsan test-fuzz test-pages test-e2e bench fuzz clean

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
TSAN_SUITES := runtime_test log_test http_client_test http_server_test pairing_test proxy_state_test oauth_callback_test proxy_forwarding_test proxy_chat_test load_test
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

# Page unit tests (node:test + jsdom).
test-pages: setup
	node --test tests/pages/

# One at a time: the proxy port is fixed. Each file (the harness's own test
# first) has E2E_FILE_LIMIT seconds: the runner's --test-timeout bounds each
# file it runs in a process of its own, so a stuck one fails with its name;
# the whole suite has E2E_SUITE_LIMIT seconds.
E2E_FILE_LIMIT ?= 600
E2E_SUITE_LIMIT ?= 2400
test-e2e: build-e2e
	@VELK_BIN=$(CURDIR)/build-e2e/native/velk timeout --kill-after=30 $(E2E_SUITE_LIMIT) \
	  node --test --test-concurrency=1 --test-timeout=$$(( $(E2E_FILE_LIMIT) * 1000 )) tests/support/ tests/e2e/; \
	rc=$$?; \
	if [ $$rc -eq 124 ] || [ $$rc -eq 137 ]; then echo "test-e2e: stopped, the suite ran past its limit of $(E2E_SUITE_LIMIT) s"; fi; \
	exit $$rc

# libFuzzer targets (native/fuzz), seeded from native/fuzz/corpus/<target>/.
# New inputs go to build-fuzz/corpus/<target>/; the seeds in the repository
# are only read.
FUZZ_TARGETS := router host_origin signature log_filter extract content_disposition json_nesting chunked
FUZZ_TIME ?= 60
# The smoke runs each target a fixed number of times, so its outcome does not
# depend on the machine's speed; each count takes a few seconds on an
# eight-core build machine.
FUZZ_RUNS_router := 8000
FUZZ_RUNS_host_origin := 300000
FUZZ_RUNS_signature := 100000
FUZZ_RUNS_log_filter := 60000
FUZZ_RUNS_extract := 8000
FUZZ_RUNS_content_disposition := 250000
FUZZ_RUNS_json_nesting := 3000
FUZZ_RUNS_chunked := 700
FUZZ_ENV := UBSAN_OPTIONS=print_stacktrace=1 \
	ASAN_OPTIONS="detect_leaks=1 external_symbolizer_path=$(SYMBOLIZER)"

build-fuzz: setup
	@[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON -DVELK_BUILD_SHELL=OFF -DVELK_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && echo "fuzz: $$t for $(FUZZ_TIME)s" && \
	  $(FUZZ_ENV) build-fuzz/native/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/fuzz_$$t- build-fuzz/corpus/$$t native/fuzz/corpus/$$t || exit 1; \
	done

# A fixed number of runs per target with a fixed seed: the seeds, then
# mutations of them.
test-fuzz: build-fuzz
	@for tr in $(foreach t,$(FUZZ_TARGETS),$(t):$(FUZZ_RUNS_$(t))); do \
	  t=$${tr%%:*} && runs=$${tr##*:} && work=$$(mktemp -d) && \
	  $(FUZZ_ENV) build-fuzz/native/fuzz/fuzz_$$t -seed=1 -runs=$$runs \
	    -artifact_prefix=build-fuzz/fuzz_$$t- $$work native/fuzz/corpus/$$t > build-fuzz/fuzz_$$t.log 2>&1; \
	  rc=$$?; rm -rf "$$work"; \
	  if [ $$rc -ne 0 ]; then tail -n 60 build-fuzz/fuzz_$$t.log; echo "fuzz smoke: $$t failed"; exit 1; fi; \
	  echo "fuzz smoke: $$t ok ($$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' build-fuzz/fuzz_$$t.log))"; \
	done

test: test-native test-asan test-tsan test-fuzz test-pages test-e2e

# Release build; one table of figures and ratios, each pair measured side by side.
build-bench: setup
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_BUILD_SHELL=OFF -DVELK_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target velk_bench

# Then the start-up of the real window: exec to the proxy answering and to the
# start page loaded, and the resident memory; then a chat turn with answers
# that are slow to parse against plain text (the page scripts under jsdom),
# and the page's longest stall while such answers stream in the real window;
# then the Markdown lexer, parser and worker render by the answer's length,
# in JavaScriptCore (its GObject bindings, the system's python3) and in the
# real window, with the page's own cost of putting an answer in.
bench: build-bench build-e2e
	python3 bench/run.py --bench-binary build-bench/bench/velk_bench
	VELK_BIN=$(CURDIR)/build-e2e/native/velk node bench/startup.js
	node bench/chat_render.js
	VELK_BIN=$(CURDIR)/build-e2e/native/velk node bench/chat_window.js
	/usr/bin/python3 bench/markdown_jsc.py
	VELK_BIN=$(CURDIR)/build-e2e/native/velk node bench/markdown_window.js

clean:
	rm -rf build build-asan build-tsan build-e2e build-fuzz build-bench
