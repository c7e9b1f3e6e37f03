# Front door: `make run` starts the helper in the foreground, `make test` runs every test.
BUILD ?= build
# The aarch64 cross build (Debian's cross compiler, the arm64 libraries through multiarch).
CROSS ?= build-aarch64
JOBS ?= $(shell nproc)

# Sanitizer reports end the process that has them, so a finding fails its test.
SAN_ENV = ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1
FUZZ_SECONDS ?= 30

.PHONY: all bootstrap bootstrap-test bootstrap-aarch64 bootstrap-node build run test soak bench \
        clean asan tsan sanitize fuzz aarch64 test-aarch64 dist

all: build

# What building and running the helper need (all that `make run` installs).
bootstrap:
	@scripts/bootstrap.sh

# Also what the tests, sanitizers, fuzz targets and micro benchmarks need.
bootstrap-test:
	@BOOTSTRAP_TEST=1 scripts/bootstrap.sh

# The aarch64 cross compiler, qemu and the arm64 libraries: only the aarch64 targets use them.
bootstrap-aarch64:
	@BOOTSTRAP_AARCH64=1 scripts/bootstrap.sh

# The npm packages of the API lint, its Prism check and the TypeScript client, which the test
# suites run.
bootstrap-node:
	@BOOTSTRAP_TEST=1 BOOTSTRAP_NODE=1 scripts/bootstrap.sh

build: bootstrap-test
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

aarch64: bootstrap-aarch64
	@test -f $(CROSS)/CMakeCache.txt || cmake -S . -B $(CROSS) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake > /dev/null
	@cmake --build $(CROSS) -j $(JOBS) --target pliv-helper

# The end-to-end tests against the aarch64 binary, run under qemu-aarch64-static.
test-aarch64: build aarch64
	@scripts/test-aarch64.sh $(BUILD) $(CROSS) -j $(JOBS)

# dist/pliv-helper-linux-x86_64, dist/pliv-helper-linux-aarch64 (static, stripped), SHA256SUMS.
dist: aarch64
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target pliv-helper
	@scripts/dist.sh $(BUILD) $(CROSS)

bench: bootstrap-test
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

# Every libFuzzer target for FUZZ_SECONDS on a copy of its corpus, JOBS of them at once.
fuzz: bootstrap-test
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DHELPER_FUZZ=ON > /dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) $(CROSS) build-asan build-tsan build-fuzz dist
