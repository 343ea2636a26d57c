#!/usr/bin/env bash
# Builds the executable alone with AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug, in build-san/: the array bounds are checked as well) and runs it on
# the fixtures listed in tests/e2e/sanitized_runs.txt (REML, BLUP, H-inverse,
# single step). A run that ends with an exit status other than 0, or with a
# report of a sanitizer, fails the check (exit status 1).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/${SAN_BUILD_DIR:-build-san}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tavrin
exe="$build/src/app/tavrin"
# a report stops the run with status 99 (or 1 for undefined behaviour, whose
# report is then in its error output); leaks at the end count too
export ASAN_OPTIONS="detect_leaks=1:exitcode=99" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=0
while read -r fixture args; do
  [[ -z "$fixture" || "$fixture" == \#* ]] && continue
  dir="$(mktemp -d)"
  cp -r "$here/tests/e2e/fixtures/$fixture/." "$dir/"
  status=0
  # shellcheck disable=SC2086
  (cd "$dir" && "$exe" $args < /dev/null > screen.txt 2> errors.txt) || status=$?
  if [ "$status" -ne 0 ] || grep -q -e "Sanitizer" -e "runtime error" "$dir/errors.txt"; then
    echo "sanitized run: $fixture $args: exit status $status"
    tail -n 20 "$dir/screen.txt"
    cat "$dir/errors.txt"
    failed=1
  else
    echo "sanitized run: $fixture $args: clean"
  fi
  rm -rf "$dir"
done < "$here/tests/e2e/sanitized_runs.txt"
exit "$failed"
