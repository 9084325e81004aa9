#!/usr/bin/env python3
"""Checks one of the examples over real TLS, verifying its certificate.

    example_client.py framed-echo|line-count PORT ROOT_PEM

Prints "ok" and exits 0 when every answer is the expected one; otherwise
prints what differed and exits 1. Every read is bounded by 20 seconds.
"""

import socket
import ssl
import struct
import sys


def connect(port, root):
    context = ssl.create_default_context(cafile=root)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_exactly(tls, count):
    data = b""
    while len(data) < count:
        try:
            chunk = tls.recv(count - len(data))
        except ssl.SSLEOFError:
            # The service ended the connection without a TLS close: an end all the same.
            break
        if not chunk:
            break
        data += chunk
    return data


def framed(payload):
    return struct.pack(">I", len(payload)) + payload


def check_framed_echo(port, root):
    messages = [b"hello", b"", b"x" * 5000, "gr\u00fc\u00dfe".encode(), b"last"]
    with connect(port, root) as tls:
        stream = b"".join(framed(m) for m in messages)
        # Cut through a header and a payload: the echo comes back whole.
        for part in (stream[:3], stream[3:11], stream[11:]):
            tls.sendall(part)
        echo = read_exactly(tls, len(stream))
        if echo != stream:
            return "echo differs: %r" % echo[:80]
    with connect(port, root) as tls:
        tls.sendall(struct.pack(">I", (1 << 20) + 1))
        refusal = read_exactly(tls, 64)
        if refusal != framed(b"too long"):
            return "refusal differs: %r" % refusal
    return None


def check_line_count(port, root):
    with connect(port, root) as tls:
        tls.sendall(b"one two three\nfour\n\n  spaced   out  ")
        tls.sendall(b"\n")
        expected = b"1 words=3 bytes=13\n2 words=1 bytes=4\n3 words=0 bytes=0\n4 words=2 bytes=16\n"
        answer = read_exactly(tls, len(expected))
        if answer != expected:
            return "answers differ: %r" % answer
    with connect(port, root) as tls:
        tls.sendall(b"y" * 5000)
        answer = read_exactly(tls, 64)
        if answer != b"error: line too long\n":
            return "long line answer differs: %r" % answer
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    name, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    checks = {"framed-echo": check_framed_echo, "line-count": check_line_count}
    failure = checks[name](port, root)
    if failure:
        print(failure)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
