# Sourced by the install tests: a scratch folder removed at the end, a
# program started in the background and its "port N" line awaited, and the
# build installed into a prefix inside the scratch folder.
#   source install_support.sh NAME      (NAME prefixes the failure lines)
# Every program started here is ended by its PID, whatever way the test ends.
test_name=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-$test_name.XXXXXX")
pid=""
finish() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap finish EXIT
fail() {
  echo "$test_name: $*" >&2
  exit 1
}

# install_into PREFIX BUILD_DIR
install_into() {
  cmake --install "$2" --prefix "$1" >"$scratch/install.log" || {
    cat "$scratch/install.log" >&2
    fail "cmake --install failed"
  }
}

# start_listening NAME COMMAND...: starts the command in the background with
# its standard error in $scratch/NAME.err, waits up to 30 s for its "port N"
# line, and sets pid, port and drain (the reader that keeps its output,
# the rest of it in $scratch/NAME.trace, from filling the pipe).
start_listening() {
  local name=$1
  shift
  local fifo=$scratch/$name.out
  mkfifo "$fifo"
  "$@" >"$fifo" 2>"$scratch/$name.err" &
  pid=$!
  exec 3<"$fifo"
  port=""
  while read -r -t 30 line <&3; do
    if [[ $line =~ ^port\ ([0-9]+)$ ]]; then
      port=${BASH_REMATCH[1]}
      break
    fi
  done
  [ -n "$port" ] && [ "$port" != 0 ] || {
    cat "$scratch/$name.err" >&2
    fail "$name did not report a listening port"
  }
  cat <&3 >"$scratch/$name.trace" &
  drain=$!
  exec 3<&-
}

# stop_with_sigterm NAME: SIGTERM, then the exit code must be 0.
stop_with_sigterm() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  wait "$drain" || true
  [ "$status" = 0 ] || {
    cat "$scratch/$1.trace" "$scratch/$1.err" >&2
    fail "$1 exited with $status after SIGTERM"
  }
}
