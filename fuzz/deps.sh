#!/usr/bin/env bash
# Installs what the fuzz build needs and nothing else, when it is missing and
# we are root: clang, its libFuzzer and sanitizer runtimes, giflib for the
# output oracle, cmake.
exec "$(dirname "$0")/../scripts/ensure-packages.sh" --required --label fuzz \
  clang libclang-rt-14-dev libgif-dev cmake make
