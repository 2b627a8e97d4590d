#!/usr/bin/env bash
# Installs what the fuzz build needs and nothing else, when it is missing and
# we are root (as scripts/install-deps.sh does for the test suite): clang,
# its libFuzzer and sanitizer runtimes, giflib for the output oracle, cmake.
set -u
packages=(clang libclang-rt-14-dev libgif-dev cmake make)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "fuzz: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "fuzz: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
  { apt-get update -qq && apt-get install -y -qq "${missing[@]}"; }
