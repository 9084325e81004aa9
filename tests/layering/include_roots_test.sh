#!/usr/bin/env bash
# Builds each probe target: a one-line source that includes HEADER in a
# target linking LIBRARY. "compiles" must build; "fails" must stop at that
# very include, not found.
#   include_roots_test.sh BUILD_DIR PROBE|LIBRARY|HEADER|compiles-or-fails ...
set -euo pipefail
build=$1
shift
log=$(mktemp "${TMPDIR:-/tmp}/velmora-probe.XXXXXX")
trap 'rm -f "$log"' EXIT
failures=0
for row in "$@"; do
  IFS='|' read -r probe library header expected <<<"$row"
  status=0
  cmake --build "$build" --target "$probe" >"$log" 2>&1 || status=$?
  if [ "$expected" = compiles ] && [ "$status" != 0 ]; then
    echo "FAIL: $library cannot include <$header>:" >&2
    cat "$log" >&2
    failures=$((failures + 1))
  elif [ "$expected" = fails ]; then
    if [ "$status" = 0 ]; then
      echo "FAIL: $library can include <$header>" >&2
      failures=$((failures + 1))
    elif ! grep -qF "$header: No such file or directory" "$log"; then
      echo "FAIL: $library + <$header> failed for another reason:" >&2
      cat "$log" >&2
      failures=$((failures + 1))
    fi
  fi
done
[ "$failures" = 0 ] || exit 1
echo "include roots: $# probes as expected"
