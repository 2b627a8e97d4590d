#!/usr/bin/env bash
# The API guide names every function, result code and layout constant that
# the public header declares, so the two cannot drift apart unnoticed.
#   apidoc_test.sh HEADER GUIDE
set -euo pipefail
header=$1
guide=$2

functions=$(sed -n 's/^QTX_API[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header")
constants=$(grep -oE '^ *QTX_[A-Z0-9_]+ *=|^#define QTX_[A-Z0-9_]+ +[0-9]' "$header" |
            grep -oE 'QTX_[A-Z0-9_]+')
types=$(grep -oE '\(\*Qtx[A-Za-z]+\)' "$header" | tr -d '(*)')
names=$(printf '%s\n' $functions $constants $types | sort -u)
[ "$(echo "$names" | wc -l)" -gt 10 ] || { echo "apidoc_test: too few names read from $header" >&2; exit 1; }

missing=""
for name in $names; do
  grep -q "\`$name\`\|\b$name(" "$guide" || missing="$missing $name"
done
if [ -n "$missing" ]; then
  echo "apidoc_test: not described in $(basename "$guide"):$missing" >&2
  exit 1
fi
echo "apidoc_test: all $(echo "$names" | wc -l) names of the header are in the guide"
