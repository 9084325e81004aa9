#!/usr/bin/env bash
# echo_load_mismatch_test.sh ECHO_LOAD: echo-load against plain TCP echo
# servers that return every byte but one (a flipped byte, a dropped byte, an
# extra frame) must fail loudly: a non-zero exit, a mismatch counted and the
# first failure named; against an exact echo the same run passes. The
# servers are a few lines of Python on a free loopback port, ended by PID.
set -uo pipefail
load=$1
work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

# An echo server that spoils the stream after its first 100 bytes in one
# of the ways named by $1; prints its port on its first line.
cat >"$work/echo.py" <<'PY'
import socket, sys, threading
kind = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
def serve(connection):
    seen = 0
    spoiled = kind == "exact"
    with connection:
        while True:
            try:
                data = connection.recv(65536)
            except OSError:
                return
            if not data:
                return
            if not spoiled and seen + len(data) > 100:
                at = max(0, 100 - seen)
                if kind == "flip":
                    data = data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
                elif kind == "drop":
                    data = data[:at] + data[at + 1:]
                elif kind == "extra":
                    data = data + b"\x00\x00\x00\x01x"
                spoiled = True
            seen += len(data)
            try:
                connection.sendall(data)
            except OSError:
                return
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
PY

for row in "exact 0" "flip 1" "drop 1" "extra 1"; do
  read -r kind fails <<<"$row"
  coproc SERVER { exec python3 "$work/echo.py" "$kind"; }
  server_pid=$SERVER_PID
  read -r -t 10 port <&"${SERVER[0]}"
  output=$(timeout 60 "$load" --port "$port" -c 2 -s 64 -d 0.5 -t 1 -q 2>&1)
  status=$?
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
  if (( fails )); then
    if (( status != 0 )) && [[ $output == *"first failure"* && $output != *" mismatches=0 "* ]]; then
      echo "ok: $kind fails loudly"
    else
      echo "FAIL: $kind: exit $status: $output"
      failures=$((failures + 1))
    fi
  elif (( status == 0 )) && [[ $output == *" mismatches=0 failures=0 "* ]]; then
    echo "ok: exact passes"
  else
    echo "FAIL: exact: exit $status: $output"
    failures=$((failures + 1))
  fi
done
echo "$(( 4 - failures )) passed, $failures failed"
(( failures == 0 ))
