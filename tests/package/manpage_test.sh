#!/usr/bin/env bash
# The manual page renders without warnings, carries the project's version,
# and documents exactly the options that `qtxogif --help` lists; -h/--help
# and -V/--version work, and --version prints the library's version.
#   manpage_test.sh MANPAGE QTXOGIF VERSION
set -euo pipefail
page=$1
cli=$2
version=$3
fail() { echo "manpage_test: $*" >&2; exit 1; }

warnings=$(groff -ww -man -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warnings: $warnings"
grep -q "^\.TH QTXOGIF 1 .*\"qtxogif $version\"" "$page" || fail ".TH line does not name version $version"

help=$("$cli" --help) || fail "--help exited non-zero"
[ "$("$cli" -h)" = "$help" ] || fail "-h and --help differ"
"$cli" --version | grep -F "$version" >/dev/null || fail "--version does not print $version"
[ "$("$cli" -V)" = "$("$cli" --version)" ] || fail "-V and --version differ"

# Options: every -x or --word that starts a word. In the page source a dash is
# written \-; only the SYNOPSIS and OPTIONS sections name options.
options_of() { grep -oE '(^|[[:space:],|[])--?[A-Za-z][A-Za-z-]*' | sed 's/^[^-]*//' | sort -u; }
help_options=$(echo "$help" | options_of)
page_options=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page" |
               awk '/^\.SH/ {keep = ($2 == "OPTIONS" || $2 == "SYNOPSIS")} keep' |
               sed -e 's/^\.[A-Z][A-Z]* //' | options_of)
[ -n "$help_options" ] || fail "--help lists no options"
only_help=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
only_page=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
[ -z "$only_help" ] || fail "in --help but not in the man page: $only_help"
[ -z "$only_page" ] || fail "in the man page but not in --help: $only_page"
echo "manpage_test: $(echo "$page_options" | wc -w) options documented in both places"
