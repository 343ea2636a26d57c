#!/bin/sh
# The calls between the libraries of the stages, checked before the
# executable is linked: a routine that a library calls and one of the other
# libraries defines must be defined by the library itself or by one it
# declares (its DEPS in src/CMakeLists.txt, followed through). A linker
# resolves a call to a later stage whenever another call has pulled that
# routine in already; this check refuses every such back-edge, whatever the
# link order.
#
# usage: check_links.sh <table> [nm]
#   <table>: one line per library: its name, its archive, the names of every
#   library it may call (its DEPS and theirs).
# Only strong definitions count (functions and data defined in a source
# file); inline functions and template instances are defined where used.
set -eu
table=$1
nm=${2:-nm}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
: > "$tmp/defs"
: > "$tmp/refs"
while read -r name archive deps; do
  [ -n "$name" ] || continue
  "$nm" -g --defined-only "$archive" 2>/dev/null |
    awk -v lib="$name" 'NF == 3 && $2 ~ /^[TDBRGSC]$/ { print $3, lib }' >> "$tmp/defs"
  "$nm" -g --undefined-only "$archive" 2>/dev/null |
    awk -v lib="$name" 'NF == 2 && $1 == "U" { print $2, lib }' >> "$tmp/refs"
done < "$table"

awk '
  FILENAME == ARGV[1] { allowed[$1] = " " $0 " "; next }
  FILENAME == ARGV[2] { definers[$1] = definers[$1] " " $2; next }
  {
    sym = $1; lib = $2
    if (!(sym in definers)) next
    n = split(definers[sym], d, " ")
    ok = 0
    for (i = 1; i <= n; ++i) if (index(allowed[lib], " " d[i] " ") > 0) ok = 1
    if (!ok) {
      where = ""
      for (i = 1; i <= n; ++i) where = where (i > 1 ? "," : "") "tvn_" d[i]
      print "tvn_" lib, sym, where
    }
  }' "$table" "$tmp/defs" "$tmp/refs" | sort -u > "$tmp/bad"

if [ -s "$tmp/bad" ]; then
  echo "A library calls a routine of a stage it does not declare (a later stage):" >&2
  demangle=cat
  command -v c++filt > /dev/null 2>&1 && demangle=c++filt
  while read -r lib sym defs; do
    printf '  %s calls %s, defined in %s\n' "$lib" "$(printf '%s\n' "$sym" | $demangle)" "$defs" >&2
  done < "$tmp/bad"
  echo "Move the routine to a stage the caller declares, or pass it in from the later stage." >&2
  exit 1
fi
