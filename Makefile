# Thin wrapper around cmake and ctest; see README.md. It calls them directly
# rather than through CMakePresets.json (presets need CMake 3.21), with the
# folders and settings of the presets of the same names: build/ (default),
# build-sanitize/ (sanitize), build-tsan/ (tsan).
# (No "Entering directory" chatter from the build tool that cmake runs.)
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST ?= ctest
IN ?=
OUT ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 15

# $(call configure,DIR,BUILD_TYPE[,MORE CMAKE ARGUMENTS]): (re)configures a
# build folder; only warnings and the lines that say what is left out show.
configure = $(CMAKE) -S . -B $(1) -DCMAKE_BUILD_TYPE=$(2) $(3) >/dev/null
# $(call check,DIR): runs every test of a build folder; none found is a failure.
check = cd $(1) && $(CTEST) --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all build run test sanitize tsan bench bench-instructions deps clean install fuzz fuzz-smoke

all: build

build:
	@$(call configure,build,RelWithDebInfo)
	$(CMAKE) --build build -j $(JOBS)

run:
	@$(call configure,build,RelWithDebInfo)
	$(CMAKE) --build build -j $(JOBS) --target qtxogif_run_programs
	@scripts/run.sh "$(IN)" "$(OUT)"

deps:
	@scripts/install-deps.sh

test: deps build
	$(call check,build)

sanitize: deps
	@$(call configure,build-sanitize,Debug,-DQTXOGIF_SANITIZE=ON)
	$(CMAKE) --build build-sanitize -j $(JOBS)
	$(call check,build-sanitize)

# The threaded tests (label "threads") under ThreadSanitizer, in build-tsan/:
# with clang, or gcc where clang cannot be had; then the command's batch on
# several threads (-j), its tests run against the command built the same way.
TSAN_TOOL_TESTS = ^Command\.(ParallelBatch|ProgressBarFits)
tsan: deps
	@scripts/ensure-packages.sh --label tsan clang libclang-rt-14-dev
	@if command -v clang++ >/dev/null 2>&1; then cc=clang cxx=clang++; else cc=gcc cxx=g++; fi; \
	  CC=$$cc CXX=$$cxx $(call configure,build-tsan,RelWithDebInfo,-DQTXOGIF_TSAN=ON)
	$(CMAKE) --build build-tsan -j $(JOBS) --target test_threads test_tool
	cd build-tsan && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" && \
	  $(CTEST) --output-on-failure --no-tests=error -j $(JOBS) -L threads && \
	  $(CTEST) --output-on-failure --no-tests=error -j $(JOBS) -R '$(TSAN_TOOL_TESTS)'

bench: build
	@if [ -x build/bin/qtxogif_bench ]; then build/bin/qtxogif_bench; \
	else echo "make bench: Google Benchmark (libbenchmark-dev) was not found at configure time"; exit 1; fi

bench-instructions: build
	@bench/instructions.sh

install: build
	$(CMAKE) --install build --prefix "$(PREFIX)"

# libFuzzer targets (clang, ASan+UBSan) in their own build, build-fuzz/.
fuzz:
	@fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@fuzz/run.sh $(FUZZ_SMOKE_SECONDS)

clean:
	rm -rf build build-debug build-sanitize build-tsan build-fuzz
