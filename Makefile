# Two commands do everything on a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan build-tsan build-fuzz build-bench run test test-native test-asan test-tsan test-fuzz test-pages test-e2e bench fuzz clean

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
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suites whose point is concurrency.
TSAN_SUITES := runtime_test log_test http_client_test pairing_test proxy_state_test oauth_callback_test load_test
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/native/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'

# libFuzzer targets (native/fuzz), seeded from native/fuzz/corpus/<target>/.
# New inputs go to build-fuzz/corpus/<target>/; the seeds in the repository
# are only read.
FUZZ_TARGETS := router host_origin signature log_filter extract content_disposition
FUZZ_TIME ?= 60
FUZZ_SMOKE_TIME ?= 3
FUZZ_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	$(if $(wildcard /usr/bin/llvm-symbolizer),ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer)

build-fuzz: setup
	@[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_FUZZ=ON -DVELK_BUILD_SHELL=OFF -DVELK_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t && echo "fuzz: $$t for $(FUZZ_TIME)s" && \
	  $(FUZZ_ENV) build-fuzz/native/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/fuzz_$$t- build-fuzz/corpus/$$t native/fuzz/corpus/$$t || exit 1; \
	done

# A few seconds per target with a fixed seed: the seeds, then mutations of them.
test-fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  work=$$(mktemp -d) && \
	  $(FUZZ_ENV) build-fuzz/native/fuzz/fuzz_$$t -seed=1 -max_total_time=$(FUZZ_SMOKE_TIME) \
	    -artifact_prefix=build-fuzz/fuzz_$$t- $$work native/fuzz/corpus/$$t > build-fuzz/fuzz_$$t.log 2>&1; \
	  rc=$$?; rm -rf "$$work"; \
	  if [ $$rc -ne 0 ]; then tail -n 60 build-fuzz/fuzz_$$t.log; echo "fuzz smoke: $$t failed"; exit 1; fi; \
	  echo "fuzz smoke: $$t ok ($$(grep -o 'Done [0-9]* runs' build-fuzz/fuzz_$$t.log))"; \
	done

test: test-native test-asan test-tsan test-fuzz

# Release build; one table of figures and ratios, each pair measured side by side.
build-bench: setup
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BENCH=ON -DVELK_BUILD_SHELL=OFF -DVELK_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target velk_bench

bench: build-bench
	python3 bench/run.py --bench-binary build-bench/bench/velk_bench

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
