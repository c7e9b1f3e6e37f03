# Front door: `make run` starts the helper in the foreground, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build run test bench clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/pliv-helper

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: bootstrap
	@BOOTSTRAP_BENCH=1 scripts/bootstrap.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
