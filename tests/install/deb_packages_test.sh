#!/usr/bin/env bash
# Makes the Debian packages of a build into a scratch directory and checks
# what each one holds and depends on, that its programs are stripped, that
# each has a description of its own, that velmora has its maintainer
# scripts, and (where lintian is installed) that lintian finds no error.
#   deb_packages_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}

deb() { ls "$scratch"/"$1"_*.deb 2>/dev/null | head -n 1; }
# package | a path it must hold (or !path: must not) | ...
rows=(
  "velmora|./usr/bin/kelvane|./usr/bin/kelvanectl|./usr/share/doc/velmora/copyright|./usr/share/doc/velmora/changelog.gz|!./usr/bin/tls-echo|!./usr/bin/echo-load|!./usr/include/|!./usr/bin/client|!./usr/bin/tidewell"
  "velmora-dev|./usr/include/velmora/OpenSSL/SSLSocketServer.h|./usr/include/velmora/Service/ServiceHost.h|./usr/lib/libVelmoraService.a|./usr/share/velmora/guide.md|./usr/share/velmora/examples/framed-echo/main.cpp|./usr/include/velmora/Platform/Sync/FutexEvent.h|./usr/lib/libVelmoraOpenSSL.a|./usr/lib/libVelmoraPlatform.a|./usr/lib/cmake/Velmora/VelmoraConfig.cmake|./usr/lib/cmake/Velmora/VelmoraTargets.cmake|./usr/share/doc/velmora-dev/copyright|!./usr/include/velmora/server/|!./usr/include/velmora/CommandLine/|!./usr/bin/|!./usr/include/velmora/Platform/IO/FaultInjection.h"
)
if [ -x "$build/bin/tidewell-cli" ]; then
  rows+=("tidewell|./usr/bin/tidewell-cli|./usr/bin/tidewell|./usr/share/doc/tidewell/copyright|!./usr/bin/client|!./usr/bin/kelvane")
fi
for row in "${rows[@]}"; do
  IFS='|' read -r -a fields <<<"$row"
  package=${fields[0]}
  file=$(deb "$package")
  if [ -z "$file" ]; then
    fail "no $package package"
    continue
  fi
  [ "$(dpkg-deb -f "$file" Package)" = "$package" ] || fail "$file is not named $package"
  dpkg-deb -c "$file" | awk '{print $6}' >"$scratch/$package.files"
  for path in "${fields[@]:1}"; do
    if [ "${path#!}" != "$path" ]; then
      if grep -q "^${path#!}" "$scratch/$package.files"; then
        fail "$package holds ${path#!}"
      fi
    elif ! grep -qxF "$path" "$scratch/$package.files"; then
      fail "$package lacks $path"
    fi
  done
done

# The programs' libraries, found by dpkg-shlibdeps; the framework's users
# need OpenSSL's headers.
grep -q 'libssl3' <<<"$(dpkg-deb -f "$(deb velmora)" Depends)" || fail "velmora does not depend on libssl3"
grep -q 'libssl-dev' <<<"$(dpkg-deb -f "$(deb velmora-dev)" Depends)" ||
  fail "velmora-dev does not depend on libssl-dev"
if grep -q 'libqt6' <<<"$(dpkg-deb -f "$(deb velmora)" Depends)"; then
  fail "velmora depends on Qt"
fi

# Stripped programs: no symbol table left.
for package in velmora tidewell; do
  file=$(deb "$package")
  [ -n "$file" ] || continue
  mkdir -p "$scratch/unpacked-$package"
  dpkg-deb -x "$file" "$scratch/unpacked-$package"
  for program in "$scratch/unpacked-$package"/usr/bin/*; do
    # Here-strings, not pipes into grep -q: under pipefail a writer cut off
    # by grep's early exit would fail the check (or the script).
    if grep -q '\.symtab' <<<"$(readelf -S "$program")"; then
      fail "$package: ${program##*/} is not stripped"
    fi
  done
done

# A description of its own for each package: the summaries differ, and
# velmora's does not offer the client that tidewell holds.
summaries=$(for file in "$scratch"/*.deb; do dpkg-deb -f "$file" Description | sed -n 1p; done)
[ "$(sort -u <<<"$summaries" | wc -l)" = "$(wc -l <<<"$summaries")" ] ||
  fail "packages share a summary: $summaries"
if grep -qi "with its control tool and test client" <<<"$(dpkg-deb -f "$(deb velmora)" Description)"; then
  fail "velmora's description promises the test client"
fi
grep -q '@velmora\.invalid>' <<<"$(dpkg-deb -f "$(deb velmora)" Maintainer)" ||
  fail "velmora's maintainer is $(dpkg-deb -f "$(deb velmora)" Maintainer)"

# velmora's maintainer scripts: the user and /etc/kelvane, systemd told.
mkdir -p "$scratch/control"
dpkg-deb -e "$(deb velmora)" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "velmora has no $script"
done
grep -q 'adduser --system' "$scratch/control/postinst" || fail "postinst makes no system user"
grep -q 'install -d -m 0750 -o root -g kelvane /etc/kelvane' "$scratch/control/postinst" ||
  fail "postinst does not make /etc/kelvane"
grep -q 'daemon-reload' "$scratch/control/postinst" || fail "postinst does not reload systemd"
grep -q 'adduser' <<<"$(dpkg-deb -f "$(deb velmora)" Depends)" || fail "velmora does not depend on adduser"

# Debian's own checks: no error (warnings, such as the missing manual pages,
# are allowed).
if command -v lintian >/dev/null; then
  lintian --allow-root "$scratch"/*.deb >"$scratch/lintian.log" 2>&1 || true
  if grep -q '^E: ' "$scratch/lintian.log"; then
    fail "lintian: $(grep '^E: ' "$scratch/lintian.log")"
  fi
else
  echo "lintian is not installed: its checks are left out"
fi

# The fault-injection seam is the test programs' alone: neither the server
# nor the framework's libraries carry it, nor does the exported package ask
# for it.
for package in velmora velmora-dev; do
  dpkg-deb -x "$(deb "$package")" "$scratch/$package.root"
done
for binary in "$scratch/velmora.root/usr/bin/kelvane" "$scratch"/velmora-dev.root/usr/lib/*.a; do
  if nm -C "$binary" 2>/dev/null | grep -q 'FaultInjection'; then
    fail "$(basename "$binary") carries the fault-injection seam"
  fi
done
if grep -rq 'VELMORA_FAULT_INJECTION' "$scratch/velmora-dev.root/usr/lib/cmake/Velmora"; then
  fail "the exported targets define VELMORA_FAULT_INJECTION"
fi

[ "$failures" = 0 ] || exit 1
echo "deb packages: ${#rows[@]} checked"
