#!/usr/bin/env bash
# tools/check-layering on the tree as it is (clean), then on a scratch copy
# with one include added at a time: each forbidden one must be reported with
# its file, line and edge; each allowed one must pass.
#   check_layering_test.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
check=$source/tools/check-layering
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-layering.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$check" "$source" >"$scratch/tree.out" || {
  cat "$scratch/tree.out" >&2
  fail "the tree itself has a forbidden include"
}

copy=$scratch/tree
mkdir "$copy"
for folder in Platform Win32 Socket OpenSSL Service server client examples tests tools; do
  cp -r "$source/$folder" "$copy/"
done

# file | line added at its end | expected edge ("" = allowed)
cases=(
  "Platform/System/Error.cpp|#include <Win32/Exception.h>|Platform -> Win32"
  "Platform/Sync/NativeThread.h|#include <server/Options.h>|Platform -> server"
  "Win32/Event.cpp|#include <Socket/Buffer.h>|Win32 -> Socket"
  "Win32/ThreadPool.h|#include <OpenSSL/Connector.h>|Win32 -> OpenSSL"
  "Socket/Buffer.cpp|#include \"../OpenSSL/Connector.h\"|Socket -> OpenSSL"
  "Socket/IOPool.h|#  include <server/EchoServer.h>|Socket -> server"
  "OpenSSL/Connector.cpp|#include <server/EchoServer.h>|OpenSSL -> server"
  "client/DumpData.cpp|#include <server/EchoServer.h>|client -> server"
  "client/Afx/Window.h|#include \"../../server/Options.h\"|client -> server"
  "Socket/Buffer.cpp|#include <tests/Socket/support/SocketTestSupport.h>|Socket -> tests"
  "tests/Socket/Buffer_test.cpp|#include <OpenSSL/Connector.h>|Socket -> OpenSSL"
  "tests/Win32/Event_test.cpp|#include <tools/tcp-echo/TcpEchoServer.h>|Win32 -> Socket"
  "OpenSSL/Connector.cpp|#include <Service/Service.h>|OpenSSL -> Service"
  "Service/Framing.cpp|#include <server/EchoServer.h>|Service -> server"
  "Service/Framing.cpp|#include <tools/tcp-echo/TcpEchoServer.h>|Service -> tools"
  "client/DumpData.cpp|#include <Service/Service.h>|client -> Service"
  "examples/framed-echo/main.cpp|#include <server/Options.h>|examples -> server"
  "tests/Service/Framing_test.cpp|#include <server/Options.h>|Service -> server"
  "Service/ServiceHost.cpp|#include <OpenSSL/SSLSocketServer.h>|"
  "server/EchoServer.cpp|#include <Service/Framing.h>|"
  "examples/line-count/main.cpp|#include <Service/ServiceHost.h>|"
  "tests/Platform/Bad_test.cpp|#include \"../Socket/support/SocketTestSupport.h\"|Platform -> Socket"
  "Socket/Buffer.cpp|#include <Win32/Exception.h>|"
  "server/EchoServer.cpp|#include <Platform/Sync/FutexEvent.h>|"
  "tests/OpenSSL/Connector_test.cpp|#include <Socket/Buffer.h>|"
  "tests/Socket/Buffer_test.cpp|#include <tools/tcp-echo/TcpEchoServer.h>|"
  "client/DumpData.cpp|#include <openssl/ssl.h>|"
  "client/DumpData.cpp|#include <OpenSSL/KeyLog.h>|"
  "Win32/Event.cpp|// #include <server/EchoServer.h>|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r file line edge <<<"$row"
  target=$copy/$file
  existed=0
  if [ -f "$target" ]; then
    existed=1
    cp "$target" "$scratch/original"
  fi
  printf '%s\n' "$line" >>"$target"
  number=$(wc -l <"$target")
  status=0
  "$check" "$copy" >"$scratch/out" 2>"$scratch/err" || status=$?
  if [ -z "$edge" ]; then
    [ "$status" = 0 ] || fail "$file + '$line' is allowed, but: $(cat "$scratch/out")"
  else
    if [ "$status" != 1 ]; then
      fail "$file + '$line': exit $status, expected 1"
    elif ! grep -F "$file:$number" "$scratch/out" | grep -qF ": $edge"; then
      fail "$file + '$line': expected $file:$number and '$edge' in: $(cat "$scratch/out")"
    elif grep -vq "^$file:$number[: ]" "$scratch/out"; then
      # Only the added line is reported (with what it brings in, when it
      # names a helper), nothing else of the tree.
      fail "$file + '$line': reports beyond the added line: $(cat "$scratch/out")"
    fi
  fi
  if [ "$existed" = 1 ]; then
    cp "$scratch/original" "$target"
  else
    rm "$target"
  fi
done

if [ "$failures" != 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "check-layering: ${#cases[@]} cases as expected"
