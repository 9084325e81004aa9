#!/usr/bin/env bash
# Installs a build into a scratch prefix, builds the examples from where they
# were installed (share/velmora/examples) against the package alone with
# find_package(Velmora), runs each on a free loopback port with fresh
# demonstration certificates, checks its answers over TLS with a client that
# verifies the certificate, again after a SIGHUP reload, and stops it with SIGTERM, which must end it
# with exit code 0. The guide that walks them is installed beside them.
#   install_examples_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# shellcheck source=tests/install/install_support.sh
. "$source/tests/install/install_support.sh" install_examples_test

prefix=$scratch/prefix
install_into "$prefix" "$build"
shared=$prefix/share/velmora
for file in include/velmora/Service/ServiceHost.h include/velmora/Service/Framing.h \
            share/velmora/guide.md share/velmora/examples/CMakeLists.txt \
            share/velmora/examples/framed-echo/main.cpp share/velmora/examples/line-count/main.cpp; do
  [ -e "$prefix/$file" ] || fail "$file was not installed"
done
grep -q "Velmora::Service" "$prefix"/lib*/cmake/Velmora/VelmoraTargets.cmake ||
  fail "the package does not export Velmora::Service"

# Only the prefix: the examples see nothing of the source tree.
cmake -S "$shared/examples" -B "$scratch/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/configure.log" || {
  cat "$scratch/configure.log" >&2
  fail "the examples did not configure against the installed package"
}
cmake --build "$scratch/examples" >"$scratch/build.log" || {
  cat "$scratch/build.log" >&2
  fail "the examples did not build"
}

certs=$scratch/certs
env -u KELVANE_PASS_PHRASE "$source/tools/make-demo-certs" "$certs" >/dev/null
cd "$certs"
for example in framed-echo line-count; do
  start_listening "$example" env -u VELMORA_PASS_PHRASE "$scratch/examples/$example" 0
  answer=$(timeout 60 python3 "$source/tests/install/example_client.py" "$example" "$port" \
             "$certs/root.pem") || true
  [ "$answer" = ok ] || {
    cat "$scratch/$example.err" >&2
    fail "$example answered wrongly: $answer"
  }
  # A hang-up reloads the TLS files; the service goes on.
  kill -HUP "$pid"
  answer=$(timeout 60 python3 "$source/tests/install/example_client.py" "$example" "$port" \
             "$certs/root.pem") || true
  [ "$answer" = ok ] || fail "$example answered wrongly after SIGHUP: $answer"
  stop_with_sigterm "$example"
  grep -q "Reloaded the TLS files" "$scratch/$example.trace" ||
    fail "$example did not trace its reload on SIGHUP"
  grep -q "Received SIGTERM - shutting down" "$scratch/$example.trace" ||
    fail "$example did not trace its orderly shutdown"
done
echo "install_examples_test: built both examples against the install and checked them over TLS"
