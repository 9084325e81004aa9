#!/usr/bin/env bash
# Installs a build into a scratch prefix, builds tests/install/consumer
# against it with find_package(Velmora), runs the consumer on a free loopback
# port with fresh demonstration certificates, echoes one message through it
# over TLS, and stops it by its PID.
#   install_consumer_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
# shellcheck source=tests/install/install_support.sh
. "$source/tests/install/install_support.sh" install_consumer_test

prefix=$scratch/prefix
install_into "$prefix" "$build"
for file in bin/kelvane bin/kelvanectl include/velmora/OpenSSL/SSLSocketServer.h \
            include/velmora/Platform/IO/CompletionQueue.h lib/cmake/Velmora/VelmoraConfig.cmake \
            lib/cmake/Velmora/VelmoraConfigVersion.cmake; do
  [ -e "$prefix/$file" ] || fail "$file was not installed"
done
for file in "$prefix"/bin/*; do
  case "$(basename "$file")" in
    kelvane | kelvanectl | tidewell-cli | tidewell) ;;
    *) fail "$(basename "$file") is installed but is not one of the programs" ;;
  esac
done

"$prefix/bin/kelvane" --version >"$scratch/version" || fail "the installed kelvane does not run"
grep -q "[0-9]\.[0-9]" "$scratch/version" || fail "the installed kelvane names no version"

# The consumer sees nothing of the source tree: only the prefix.
cmake -S "$source/tests/install/consumer" -B "$scratch/consumer" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/configure.log" || {
  cat "$scratch/configure.log" >&2
  fail "the consumer did not configure against the installed package"
}
cmake --build "$scratch/consumer" || fail "the consumer did not build"

certs=$scratch/certs
env -u KELVANE_PASS_PHRASE "$source/tools/make-demo-certs" "$certs" >/dev/null
cd "$certs"
start_listening consumer env -u KELVANE_PASS_PHRASE "$scratch/consumer/echo-service" 0

message="hello through an installed Velmora"
reply=$scratch/reply
if [ -x "$prefix/bin/tidewell-cli" ]; then
  # Length-prefixed messages; the server's certificate is verified against
  # the demonstration root and its name, localhost. The consumer echoes the
  # bytes as they come, framing included.
  printf '%s\n' "$message" | env -u TIDEWELL_PASS_PHRASE timeout 30 \
    "$prefix/bin/tidewell-cli" localhost "$port" --verify-peer >"$reply" 2>"$scratch/cli.err" || {
    cat "$scratch/cli.err" >&2
    fail "tidewell-cli could not talk to the consumer"
  }
else
  # Without the client: openssl's own client, kept open until the echo is back.
  (printf '%s' "$message"
   timeout 30 bash -c "until grep -qF '$message' '$reply' 2>/dev/null; do sleep 0.1; done") |
    timeout 30 openssl s_client -connect "127.0.0.1:$port" -CAfile root.pem -verify_return_error \
      -quiet -no_ign_eof >"$reply" 2>"$scratch/s_client.err" || true
fi
grep -qxF "$message" "$reply" || {
  echo "reply:" >&2
  cat "$reply" >&2
  fail "the message did not come back"
}

stop_with_sigterm consumer
echo "install_consumer_test: installed, built a consumer and echoed through it on port $port"
