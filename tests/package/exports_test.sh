#!/usr/bin/env bash
# The shared library exports the functions that the public header declares,
# and nothing else.
#   exports_test.sh LIBRARY HEADER
set -euo pipefail
lib=$1
header=$2

declared=$(sed -n 's/^QTX_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "exports_test: no QTX_API declarations found in $header" >&2; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print $3}' | sed 's/@.*//' | sort -u)

extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
status=0
if [ -n "$extra" ]; then
  echo "exports_test: exported but not in the public API:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$missing" ]; then
  echo "exports_test: declared in $header but not exported:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
[ $status -eq 0 ] && echo "exports_test: $(echo "$declared" | wc -l) functions exported, nothing else"
exit $status
