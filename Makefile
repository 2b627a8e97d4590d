# Thin wrapper around cmake and ctest; see README.md. The builds are the
# presets of CMakePresets.json: default (build/), sanitize (build-sanitize/)
# and tsan (build-tsan/). Presets need CMake 3.21; with an older CMake only
# the default build is made (`make run`, `make build`, `make install` need
# CMake 3.15), configured by hand with the default preset's one setting.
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

CMAKE_VERSION := $(shell $(CMAKE) --version 2>/dev/null | sed -n '1s/^cmake version //p')
PRESETS := $(shell v='$(CMAKE_VERSION)'; [ -n "$$v" ] && \
  [ "$$(printf '3.21\n%s\n' "$$v" | sort -V | head -n 1)" = 3.21 ] && echo yes)

# $(call configure,PRESET): (re)configures a preset's build folder; only
# warnings and the lines that say what is left out show.
# $(call build,PRESET[,MORE BUILD ARGUMENTS]) builds in it, and
# $(call check,PRESET[,MORE CTEST ARGUMENTS]) runs its tests (none found is
# a failure).
ifeq ($(PRESETS),yes)
configure = $(CMAKE) --preset $(1) >/dev/null
build = $(CMAKE) --build --preset $(1) -j $(JOBS) $(2)
check = $(CTEST) --preset $(1) -j $(JOBS) $(2)
else
needs_presets = { echo "make: the $(1) build needs CMake 3.21 or newer (this is $(or $(CMAKE_VERSION),none))" >&2; exit 2; }
configure = $(if $(filter default,$(1)),$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null,$(needs_presets))
build = $(if $(filter default,$(1)),$(CMAKE) --build build -j $(JOBS) $(2),$(needs_presets))
check = $(if $(filter default,$(1)),cd build && $(CTEST) --output-on-failure --no-tests=error -j $(JOBS) $(2),$(needs_presets))
endif

.PHONY: all build run test sanitize tsan bench bench-build bench-deps bench-instructions deps clean install fuzz fuzz-smoke

all: build

build:
	@$(call configure,default)
	$(call build,default)

run:
	@$(call configure,default)
	$(call build,default,--target qtxogif_run_programs)
	@scripts/run.sh "$(IN)" "$(OUT)"

deps:
	@scripts/install-deps.sh

# The tests alone: the default build leaves the benchmarks out.
test: deps build
	$(call check,default)

sanitize: deps
	@$(call configure,sanitize)
	$(call build,sanitize)
	$(call check,sanitize)

# The threaded tests (label "threads", the encoder's pipeline among them)
# under ThreadSanitizer, in build-tsan/: with clang, or gcc where clang cannot
# be had; then the pipeline's cases of the encoder's differential test, and
# the command's batch on several threads (-j), its tests run against the
# command built the same way.
TSAN_PIPELINE_TESTS = ^(LzwDifferentialTest\.(Pipeline.*|GiveUps)|Threads/LzwConversionDifferential\.(SizeEdges|CancelAtEachProgressValue|BmpSuite)/Pipeline)
TSAN_TOOL_TESTS = ^Command\.(ParallelBatch|ProgressBarFits)
tsan: deps
	@scripts/ensure-packages.sh --label tsan clang libclang-rt-14-dev
	@if command -v clang++ >/dev/null 2>&1; then cc=clang cxx=clang++; else cc=gcc cxx=g++; fi; \
	  CC=$$cc CXX=$$cxx $(call configure,tsan)
	$(call build,tsan,--target test_threads test_gif test_tool)
	export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" && \
	  $(call check,tsan,-L threads) && $(call check,tsan,-R '$(TSAN_PIPELINE_TESTS)') && \
	  $(call check,tsan,-R '$(TSAN_TOOL_TESTS)')

# The benchmarks and their helpers (target qtxogif_benchmarks), in build/.
bench-deps:
	@scripts/ensure-packages.sh --label bench libbenchmark-dev libgif-dev valgrind

bench-build: bench-deps
	@$(call configure,default)
	@$(call build,default,--target qtxogif_benchmarks) || \
	  { echo "make bench: the benchmarks were not built (see above)" >&2; exit 1; }

bench: bench-build
	build/bin/qtxogif_bench

bench-instructions: bench-build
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
