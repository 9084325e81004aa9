#!/usr/bin/env python3
"""A TLS echo peer for the client's tests.

Listens on 127.0.0.1 (or --host), port 0, and prints "PORT <n>" on its first line. Each
framed message (4-byte big-endian length, then at most 1020 payload bytes)
is sent back unchanged; a longer one gets "Too much data! Go away!\\r\\n"
and the connection is closed, as the echo server does.

  echo_peer.py CERT_DIR [--server-pem FILE] [--require-client-cert] [--twice]
               [--refuse] [--host ADDRESS] [--keylog FILE]

--server-pem FILE      certificate and key to present (default CERT_DIR/server.pem)

--require-client-cert  demand a client certificate signed by CERT_DIR/root.pem
--twice                echo every message twice in one TLS record
--refuse               answer the first message with the refusal text
--host ADDRESS         listen on this IPv4 or IPv6 address instead
--keylog FILE          append the TLS secrets of every connection to FILE

Runs until standard input is closed (the test's end), so it never outlives
the test that started it.
"""

import argparse
import os
import socket
import ssl
import struct
import sys
import threading

REFUSAL = b"Too much data! Go away!\r\n"
MAX_PAYLOAD = 1020


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def serve(conn, args):
    try:
        while True:
            header = read_exactly(conn, 4)
            if header is None:
                return
            (length,) = struct.unpack(">I", header)
            if length > MAX_PAYLOAD or args.refuse:
                conn.sendall(REFUSAL)
                return
            payload = read_exactly(conn, length)
            if payload is None:
                return
            message = header + payload
            conn.sendall(message * 2 if args.twice else message)
    except (ssl.SSLError, OSError):
        return
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cert_dir")
    parser.add_argument("--server-pem")
    parser.add_argument("--require-client-cert", action="store_true")
    parser.add_argument("--twice", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--keylog")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(
        args.server_pem or os.path.join(args.cert_dir, "server.pem"),
        password=os.environ.get("KELVANE_PASS_PHRASE", "mossgate"),
    )
    if args.keylog:
        context.keylog_filename = args.keylog
    if args.require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(args.cert_dir, "root.pem"))

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((args.host, 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn, args), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
