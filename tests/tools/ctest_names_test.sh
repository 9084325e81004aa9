#!/usr/bin/env bash
# ctest_names_test.sh BUILD_DIR: every test of the build has a readable name.
# A parameterised suite names its cases through its name generator: a name
# that ends in a bare index ("/3", up to three digits) or carries
# GoogleTest's printout of the parameter ("GetParam() = 32-byte object
# <...>") fails, and so does one longer than 160 characters.
set -euo pipefail
cd "$1"
names=$(ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "FAIL: ctest -N lists no test" >&2; exit 1; }
bad=$(grep -E 'GetParam|TypeParam|/[0-9]{1,3}$|^.{161,}' <<<"$names" || true)
if [ -n "$bad" ]; then
  echo "FAIL: test names without a readable parameter name:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "ctest names: $(wc -l <<<"$names") tests, every one readable"
