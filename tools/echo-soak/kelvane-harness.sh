# shellcheck shell=bash
# Sourced by tools/run-soak and tools/run-tls-scan: starts a kelvane of a
# given build directory in a private temporary folder with fresh demo
# certificates, free ports and its own control-event namespace, and stops it
# again through kelvanectl. Never touches a server it did not start.
#
#   harness_start BUILD_DIR     sets HARNESS_WORK, HARNESS_PID, HARNESS_PORTS (P1,P2),
#                               HARNESS_INSTANCE, HARNESS_LOG, HARNESS_QUIET (1 when
#                               kelvane runs with --quiet); passes
#                               --handshake-timeout $HARNESS_HANDSHAKE_TIMEOUT if set
#   harness_rogue_cert          writes $HARNESS_WORK/rogue.pem (a client certificate
#                               from a root the server does not trust)
#   harness_stop                shuts the server down, waits for it, checks its exit
#                               code, its sanitizer output and the final statistics
#   harness_cleanup             (EXIT trap) kills the server if still running, by PID

HARNESS_PID=
HARNESS_WORK=
HARNESS_KEEP=${HARNESS_KEEP:-0}
HARNESS_START_TIMEOUT=${HARNESS_START_TIMEOUT:-120}
HARNESS_STOP_TIMEOUT=${HARNESS_STOP_TIMEOUT:-180}
HARNESS_NOFILE=${HARNESS_NOFILE:-20000}

harness_fail() {
  echo "$HARNESS_NAME: $*" >&2
  return 1
}

harness_cleanup() {
  if [[ -n $HARNESS_PID ]] && kill -0 "$HARNESS_PID" 2>/dev/null; then
    kill -TERM "$HARNESS_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$HARNESS_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$HARNESS_PID" 2>/dev/null || true
  fi
  if [[ -n $HARNESS_WORK && $HARNESS_KEEP == 0 ]]; then
    rm -rf "$HARNESS_WORK"
  elif [[ -n $HARNESS_WORK ]]; then
    echo "$HARNESS_NAME: kept $HARNESS_WORK" >&2
  fi
}

harness_start() {
  local build=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  HARNESS_BIN=$(cd "$build" && pwd)/bin
  [[ -x $HARNESS_BIN/kelvane && -x $HARNESS_BIN/kelvanectl ]] ||
    harness_fail "no kelvane and kelvanectl in $HARNESS_BIN" || return 1
  HARNESS_WORK=$(mktemp -d "${TMPDIR:-/tmp}/$HARNESS_NAME.XXXXXX")
  HARNESS_LOG=$HARNESS_WORK/kelvane.log
  HARNESS_INSTANCE="$HARNESS_NAME-$$-$RANDOM"
  "$root/tools/make-demo-certs" "$HARNESS_WORK"

  local quiet=() help
  help=$("$HARNESS_BIN/kelvane" --help 2>/dev/null || true)
  HARNESS_QUIET=
  if grep -q -- --quiet <<<"$help"; then
    quiet=(--quiet)
    HARNESS_QUIET=1
  fi
  # HARNESS_HANDSHAKE_TIMEOUT (seconds) is passed on if kelvane has the
  # option; it is emptied otherwise, so callers know whether it applies.
  local timeouts=()
  if [[ -n ${HARNESS_HANDSHAKE_TIMEOUT:-} ]] && grep -q -- --handshake-timeout <<<"$help"; then
    timeouts=(--handshake-timeout "$HARNESS_HANDSHAKE_TIMEOUT")
  else
    HARNESS_HANDSHAKE_TIMEOUT=
  fi
  # kelvane reads ./server.pem and ./root.pem; the descriptor limit is raised
  # for the scale test (the hard limit caps it).
  (
    cd "$HARNESS_WORK" || exit 1
    ulimit -n "$HARNESS_NOFILE" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
    exec "$HARNESS_BIN/kelvane" --ports 0,0 --log-file "$HARNESS_LOG" \
      --instance "$HARNESS_INSTANCE" "${quiet[@]}" "${timeouts[@]}" >"$HARNESS_WORK/stdout" 2>"$HARNESS_WORK/stderr"
  ) &
  HARNESS_PID=$!

  local waited=0 line
  while :; do
    line=$(grep -a -o 'Accepting connections on ports [0-9]* and [0-9]*' "$HARNESS_LOG" 2>/dev/null | tail -n 1 || true)
    [[ -n $line ]] && break
    if ! kill -0 "$HARNESS_PID" 2>/dev/null; then
      cat "$HARNESS_LOG" "$HARNESS_WORK/stderr" >&2 2>/dev/null || true
      harness_fail "kelvane ended before accepting" || return 1
    fi
    if (( waited >= HARNESS_START_TIMEOUT * 10 )); then
      harness_fail "kelvane did not accept within ${HARNESS_START_TIMEOUT}s" || return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  local words
  read -r -a words <<<"$line"
  HARNESS_PORTS="${words[4]},${words[6]}"
  echo "$HARNESS_NAME: kelvane pid $HARNESS_PID on ports $HARNESS_PORTS, instance $HARNESS_INSTANCE${quiet:+ (quiet)}"
}

harness_rogue_cert() {
  local dir=$HARNESS_WORK/rogue
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -keyout "$dir/root.key" \
    -subj "/O=Velmora Demo/CN=Velmora Demo Root CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
    -out "$dir/root.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/client.key" \
    -subj "/O=Velmora Demo/CN=Velmora Demo Client" -out "$dir/client.csr" 2>/dev/null
  printf '%s\n' "basicConstraints = critical, CA:FALSE" "extendedKeyUsage = clientAuth" \
    >"$dir/client.ext"
  openssl x509 -req -sha256 -days 2 -in "$dir/client.csr" -CA "$dir/root.pem" \
    -CAkey "$dir/root.key" -CAcreateserial -CAserial "$dir/root.srl" \
    -extfile "$dir/client.ext" -out "$dir/client.crt" 2>/dev/null
  # Same names as the real root and client: only the signature tells them apart.
  cat "$dir/client.crt" "$dir/client.key" >"$HARNESS_WORK/rogue.pem"
}

# Lines under a statistics heading that list nothing: empty, or a monitor's
# own notification as the allocators are emptied.
harness_check_statistics() {
  python3 - "$HARNESS_LOG" <<'PY'
import re, sys
lines = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace').replace('\r', '').split('\n')
starts = [i for i, l in enumerate(lines) if l.startswith('****************New Log')]
lines = lines[starts[-1]:] if starts else lines
def heading(name):
    found = [i for i, l in enumerate(lines) if re.fullmatch(r'\d+: ' + name + ':', l)]
    return found[-1] if found else None
b, s = heading('Buffers'), heading('Sockets')
if b is None or s is None or s < b:
    print('the log has no "Buffers:" heading followed by a "Sockets:" heading'); sys.exit(1)
quiet = lambda l: l == '' or re.fullmatch(r'\d+: On(Buffer|Socket|Thread)[A-Za-z]*', l)
listed = [l for l in lines[b + 1:s] + lines[s + 1:] if not quiet(l)]
if listed:
    print('objects never given back (or lines after the statistics):')
    print('\n'.join(listed[:40])); sys.exit(1)
PY
}

harness_stop() {
  local failed=0 waited=0 status=0
  "$HARNESS_BIN/kelvanectl" --instance "$HARNESS_INSTANCE" shutdown >/dev/null ||
    harness_fail "kelvanectl shutdown failed" || failed=1
  while kill -0 "$HARNESS_PID" 2>/dev/null && (( waited < HARNESS_STOP_TIMEOUT * 10 )); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$HARNESS_PID" 2>/dev/null; then
    harness_fail "kelvane did not end within ${HARNESS_STOP_TIMEOUT}s of the shutdown request"
    harness_cleanup_server_only
    return 1
  fi
  wait "$HARNESS_PID" || status=$?
  HARNESS_PID=
  if (( status != 0 )); then
    harness_fail "kelvane exited with $status" || failed=1
  fi
  if grep -a -E -q 'ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
       "$HARNESS_WORK/stderr" "$HARNESS_WORK/stdout"; then
    grep -a -E -A 30 'ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:' \
      "$HARNESS_WORK/stderr" "$HARNESS_WORK/stdout" | head -n 120 >&2
    harness_fail "sanitizer report from kelvane" || failed=1
  fi
  local statistics
  if ! statistics=$(harness_check_statistics); then
    echo "$statistics" >&2
    harness_fail "the shutdown statistics list objects" || failed=1
  fi
  if (( failed )); then
    echo "--- last lines of $HARNESS_LOG" >&2
    tail -n 30 "$HARNESS_LOG" >&2 || true
    return 1
  fi
  echo "$HARNESS_NAME: kelvane shut down cleanly (exit 0, \"Buffers:\" and \"Sockets:\" list nothing)"
}

harness_cleanup_server_only() {
  kill -ABRT "$HARNESS_PID" 2>/dev/null || true
  sleep 2
  kill -KILL "$HARNESS_PID" 2>/dev/null || true
  HARNESS_PID=
}
