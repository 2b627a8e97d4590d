# Thin wrapper around the CMake presets; see README.md.
# (No "Entering directory" chatter from the build tool that cmake runs.)
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
IN ?=
OUT ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 15

.PHONY: all build run test sanitize bench bench-instructions deps clean install fuzz fuzz-smoke

all: build

build:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	@scripts/run.sh "$(IN)" "$(OUT)"

deps:
	@scripts/install-deps.sh

test: deps build
	ctest --preset default -j $(JOBS)

sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

bench: build
	@if [ -x build/bin/qtxogif_bench ]; then build/bin/qtxogif_bench; \
	else echo "make bench: Google Benchmark (libbenchmark-dev) was not found at configure time"; exit 1; fi

bench-instructions: build
	@bench/instructions.sh

install: build
	cmake --install build --prefix "$(PREFIX)"

# libFuzzer targets (clang, ASan+UBSan) in their own build, build-fuzz/.
fuzz:
	@fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@fuzz/run.sh $(FUZZ_SMOKE_SECONDS)

clean:
	rm -rf build build-debug build-sanitize build-fuzz
