#!/usr/bin/env bash
# Installs the Debian packages named, when they are missing and we can (as
# root). Without root it says what is missing and fails with --required,
# otherwise it only warns.
# usage: scripts/ensure-packages.sh [--required] [--label NAME] PACKAGE...
set -u
required=0
label=install-deps
while [ $# -gt 0 ]; do
  case "$1" in
    --required) required=1; shift ;;
    --label) label=$2; shift 2 ;;
    *) break ;;
  esac
done
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "$label: missing packages: ${missing[*]} (run as root to install them: apt-get install ${missing[*]})" >&2
  exit "$required"
fi
echo "$label: about to install ${missing[*]} (apt-get, from Debian's archive)"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
  { apt-get update -qq && apt-get install -y -qq "${missing[@]}"; } || exit 1
echo "$label: installed ${missing[*]}"
