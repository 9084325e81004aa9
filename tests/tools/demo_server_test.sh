#!/usr/bin/env bash
# demo_server_test.sh SOURCE_DIR: runs tools/demo-server in a copy of the
# tree whose installer, cmake, certificate maker and kelvane are stubs, and
# checks that it builds every program the README's "Trying it" examples run
# (with the jobs it is given), that its banner names the ports kelvane is
# given, and that kelvane listens on 127.0.0.1 with the quiet trace unless
# told otherwise.
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/tree/tools" "$work/tree/build/bin" "$work/stubs"
cp "$source_dir/tools/demo-server" "$work/tree/tools/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/tools/install-deps"
printf '#!/bin/sh\nmkdir -p "$1" && touch "$1/server.pem" "$1/root.pem"\n' \
  >"$work/tree/tools/make-demo-certs"
printf '#!/bin/sh\necho "$@" >>"%s/cmake.log"\n' "$work" >"$work/stubs/cmake"
printf '#!/bin/sh\necho "kelvane $*"\n' >"$work/tree/build/bin/kelvane"
chmod +x "$work/tree/tools/"* "$work/stubs/cmake" "$work/tree/build/bin/kelvane"

# Every build/bin/NAME of the README's examples must be among the targets.
examples=$(sed -n '/^## Trying it/,/^## /p' "$source_dir/README.md" |
  grep -o 'build/bin/[A-Za-z0-9_-]*' | sed 's|build/bin/||' | sort -u)
check "the README's examples name programs" test -n "$examples"

run() {
  (cd "$work/tree" && PATH="$work/stubs:$PATH" timeout 60 tools/demo-server "$@")
}

rm -f "$work/cmake.log"
output=$(run)
targets=$(grep -- '--build' "$work/cmake.log")
for program in $examples; do
  check "demo-server builds $program" grep -qw -- "$program" <<<"$targets"
done
check "default banner names 5001 and 5002" grep -q "ports 5001 and 5002 " <<<"$output"

output=$(run --ports 6001,6002 --quiet)
check "banner names the ports given" grep -q "ports 6001 and 6002 " <<<"$output"
check "kelvane gets the arguments" grep -q -- "--ports 6001,6002 --quiet" <<<"$output"

output=$(run --quiet --ports=7001,0)
check "banner names --ports=P1,P2" grep -q "ports 7001 and 0 (0: a free port" <<<"$output"

check "default: built with one job per processor" grep -q -- "-j $(nproc) " "$work/cmake.log"
output=$(run)
check "default: kelvane on 127.0.0.1 with the quiet trace" \
  grep -q -- "--bind 127.0.0.1 --quiet$" <<<"$output"
check "default banner names the address" grep -q "at 127.0.0.1 from" <<<"$output"
check "default banner says how to get the full trace" grep -q -- "--full-trace" <<<"$output"

rm -f "$work/cmake.log"
output=$(run --jobs 3 --full-trace --bind ::)
check "--jobs 3 builds with three jobs" grep -q -- "-j 3 " "$work/cmake.log"
check "--full-trace: no --quiet" bash -c '! grep -q -- "--quiet" <<<"$1"' _ "$output"
check "--bind given: the caller's address only" grep -q -- "^kelvane --log-file [^ ]* --bind ::$" <<<"$output"
rm -f "$work/cmake.log"
output=$(JOBS=2 run)
check "JOBS=2 builds with two jobs" grep -q -- "-j 2 " "$work/cmake.log"
check "a bad --jobs is a usage error" bash -c '! (cd "$1/tree" && tools/demo-server --jobs x 2>/dev/null)' _ "$work"

[ "$failures" = 0 ]
