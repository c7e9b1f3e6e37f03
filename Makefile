# Front door: `make run` starts the helper in the foreground, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

# Sanitizer reports end the process that has them, so a finding fails its test.
SAN_ENV = ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
FUZZ_SECONDS ?= 30

.PHONY: all bootstrap bootstrap-node build run test soak bench clean asan tsan sanitize fuzz

all: build

bootstrap:
	@scripts/bootstrap.sh

# The npm packages of the API lint and the TypeScript client, which the test suites run.
bootstrap-node:
	@BOOTSTRAP_NODE=1 scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only the helper binary: the tests and benchmarks are built by `make test` and `make bench`.
run: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pliv-helper
	@scripts/run.sh $(BUILD)/pliv-helper

test: build bootstrap-node
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Load and fault scenarios against the binary (loopback only, bounded); each prints one
# "soak: …" figure line. SOAK_SHORT=1 runs the shorter version that CI uses.
soak: build
	@cmake --build $(BUILD) -j $(JOBS) --target soak
	@$(BUILD)/tests/soak

bench: bootstrap
	@BOOTSTRAP_BENCH=1 scripts/bootstrap.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run_all.sh $(BUILD)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer.
sanitize: asan tsan

asan: bootstrap-node
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHELPER_SANITIZE=address,undefined > /dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

tsan: bootstrap-node
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHELPER_SANITIZE=thread > /dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS on a copy of its corpus.
fuzz: bootstrap
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DHELPER_FUZZ=ON > /dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
