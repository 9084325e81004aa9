#!/usr/bin/env bash
# check_sslscan_test.sh CHECKER: feeds recorded sslscan reports to the
# checker of tools/run-tls-scan and expects its verdict on each.
set -uo pipefail
checker=$1
failures=0

# expect VERDICT NAME: the report on stdin must pass (0) or fail (1).
expect() {
  local want=$1 name=$2 got=0
  python3 "$checker" "$name" >/dev/null 2>&1 || got=$?
  if [[ $got != "$want" ]]; then
    echo "FAIL: $name: exit $got, expected $want"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

strong_protocols='SSLv2     disabled
SSLv3     disabled
TLSv1.0   disabled
TLSv1.1   disabled
TLSv1.2   enabled
TLSv1.3   enabled'
strong_ciphers='  Supported Server Cipher(s):
Preferred TLSv1.3  128 bits  TLS_AES_128_GCM_SHA256        Curve 25519 DHE 253
Accepted  TLSv1.2  256 bits  DHE-RSA-AES256-GCM-SHA384     DHE 2048 bits
Accepted  TLSv1.2  128 bits  ECDHE-RSA-AES128-GCM-SHA256   Curve P-256 DHE 256
Accepted  TLSv1.2  256 bits  ECDHE-RSA-CHACHA20-POLY1305   Curve 25519 DHE 253'
groups='  Server Key Exchange Group(s):
TLSv1.3  128 bits  x25519
TLSv1.3  112 bits  ffdhe2048'

expect 0 "a strong configuration" <<<"$strong_protocols
$strong_ciphers
$groups"
expect 1 "SSL 3.0 enabled" <<<"${strong_protocols/SSLv3     disabled/SSLv3     enabled}
$strong_ciphers"
expect 1 "SSL 2.0 enabled" <<<"${strong_protocols/SSLv2     disabled/SSLv2     enabled}
$strong_ciphers"
expect 1 "TLS 1.0 enabled" <<<"${strong_protocols/TLSv1.0   disabled/TLSv1.0   enabled}
$strong_ciphers"
expect 1 "TLS 1.1 enabled" <<<"${strong_protocols/TLSv1.1   disabled/TLSv1.1   enabled}
$strong_ciphers"
expect 1 "SSL 2.0 not reported at all" <<<"${strong_protocols/SSLv2     disabled/}
$strong_ciphers"
for suite in RC4-SHA NULL-SHA256 EXP-RC2-CBC-MD5 ADH-AES128-SHA AECDH-AES256-SHA \
  TLS_ECDH_anon_WITH_AES_128_CBC_SHA; do
  expect 1 "suite $suite" <<<"$strong_protocols
$strong_ciphers
Accepted  TLSv1.2  128 bits  $suite"
done
# TLS 1.2 without forward secrecy (static RSA) or without AEAD (CBC).
for suite in AES128-GCM-SHA256 AES256-SHA256 ECDHE-RSA-AES128-SHA ECDHE-RSA-AES256-SHA384 \
  DHE-RSA-AES128-SHA256; do
  expect 1 "TLS 1.2 suite $suite" <<<"$strong_protocols
$strong_ciphers
Accepted  TLSv1.2  128 bits  $suite"
done
expect 1 "a 1024-bit DH group" <<<"$strong_protocols
$strong_ciphers
Accepted  TLSv1.2  128 bits  DHE-RSA-AES128-GCM-SHA256     DHE 1024 bits"
expect 1 "the ffdhe1536 group" <<<"$strong_protocols
$strong_ciphers
$groups
TLSv1.2  96 bits  ffdhe1536"
expect 1 "no cipher suites (a failed scan)" <<<"$strong_protocols"

exit $((failures > 0))
