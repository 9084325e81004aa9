#!/usr/bin/env python3
"""Reads sslscan's output on stdin, prints what the port offers and exits 1
when it offers SSL 2.0, SSL 3.0, TLS 1.0 or TLS 1.1, a NULL, export, RC4 or
anonymous cipher suite, a TLS 1.2 suite without forward secrecy (static RSA)
or without authenticated encryption (CBC), or a Diffie-Hellman group under
2048 bits (or when nothing was found). Used by tools/run-tls-scan; the argument is the port's label."""
import re
import sys


def main():
    label = sys.argv[1] if len(sys.argv) > 1 else "scan"
    text = sys.stdin.read()
    bad = []
    protocols = dict(re.findall(r"^(SSLv2|SSLv3|TLSv1\.[0-3])\s+(enabled|disabled)", text, re.M))
    ciphers = re.findall(r"^(Preferred|Accepted)\s+(\S+)\s+(\d+) bits\s+(\S+)[ \t]*(.*)$",
                         text, re.M)
    groups = re.findall(r"^(TLSv1\.[0-3])\s+(\d+) bits\s+(\S+)", text, re.M)

    print(f"{label}: protocols " + ", ".join(f"{p} {s}" for p, s in protocols.items()))
    for protocol in ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"):
        state = protocols.get(protocol, "not reported")
        if state != "disabled":
            bad.append(f"{protocol} is {state}")
    if not ciphers:
        bad.append("no cipher suite found (did the scan fail?)")
    for _, version, bits, name, exchange in ciphers:
        exchange = exchange.strip() or "RSA key exchange"
        print(f"{label}: {version} {name} ({bits}-bit, {exchange})")
        upper = name.upper()
        if (any(word in upper for word in ("NULL", "EXP", "RC4", "ANON"))
                or upper.startswith(("ADH", "AECDH"))):
            bad.append(f"weak cipher suite {version} {name}")
        if version == "TLSv1.2":
            if not upper.startswith(("ECDHE-", "DHE-")):
                bad.append(f"{version} {name} has no forward secrecy")
            if "GCM" not in upper and "CHACHA20" not in upper:
                bad.append(f"{version} {name} has no authenticated encryption")
        dh = re.search(r"DHE (\d+) bits", exchange)
        if dh and int(dh.group(1)) < 2048:
            bad.append(f"{version} {name} uses a {dh.group(1)}-bit Diffie-Hellman group")
    for version, _, name in groups:
        size = re.fullmatch(r"ffdhe(\d+)", name)
        if size and int(size.group(1)) < 2048:
            bad.append(f"{version} offers the {name} group")
    print(f"{label}: key exchange groups " + ", ".join(sorted({n for _, _, n in groups})))
    for problem in bad:
        print(f"{label}: WEAK: {problem}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
