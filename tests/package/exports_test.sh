#!/usr/bin/env bash
# The shared library exports the functions that the public header declares,
# and nothing else; and the static library defines no data symbol, local or
# global, outside namespace qtx (beside the public functions' own statics and
# what the compiler makes), so none can clash with a host linked with it.
#   exports_test.sh LIBRARY HEADER [STATIC_LIBRARY]
set -euo pipefail
lib=$1
header=$2
archive=${3:-}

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

if [ -n "$archive" ]; then
  # readelf, not nm: with link-time optimisation nm reads the objects' LTO
  # symbol table, which leaves the local data out.
  data=$(readelf -sW "$archive" | awk '$4 == "OBJECT" || $4 == "TLS" {print $8}' | sort -u)
  [ -n "$data" ] || { echo "exports_test: no data symbols read from $archive" >&2; exit 1; }
  # qtx::..., statics inside qtx:: functions, their guards and thread-local
  # wrappers; statics inside the public functions; what the C++ library's
  # headers define (std::, __gnu_cxx::, __pstl::); compiler tables.
  allowed='^(_Z(GV|TH|TW)?Z?N[KVR]*(3qtx|St|9__gnu_cxx|6__pstl)|_ZSt|_ZZ[0-9]+(Qtx|QTX|WEP)|CSWTCH\.|DW\.ref\.|\.L)'
  stray=$(echo "$data" | grep -Ev "$allowed" || true)
  if [ -n "$stray" ]; then
    echo "exports_test: data symbols outside namespace qtx in $(basename "$archive"):" >&2
    echo "$stray" | c++filt | sed 's/^/  /' >&2
    status=1
  else
    echo "exports_test: $(echo "$data" | wc -l) data symbols in $(basename "$archive"), none outside namespace qtx"
  fi
fi
exit $status
