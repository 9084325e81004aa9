"""A TLS client of tls-echo written against Python's ssl module (not our classes).

python3 tls_echo_client.py CERTS_DIR stream PORT SIZE CHUNK
    Sends SIZE bytes of a pattern holding every byte value, in writes of at
    most CHUNK bytes, reading the echo as it comes; then closes its sending
    side (TCP half-close) and reads until the server ends the connection.
    Prints "ok" when exactly the bytes sent came back, else "mismatch AT
    RECEIVED" (the first differing offset, the count received) or "failed
    ERROR".
python3 tls_echo_client.py CERTS_DIR hold PORT
    Echoes one message, prints "ready", then waits until the server ends the
    connection and prints "closed".

The server is verified against CERTS_DIR/root.pem for the name "localhost".
Every socket operation is bounded by a 20 s time-out.
"""

import socket
import ssl
import sys
import select
import time

TIMEOUT = 20


def connect(certs, port):
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=certs + "/root.pem")
    raw = socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT)
    return context.wrap_socket(raw, server_hostname="localhost")


def pattern(size):
    # Every byte value, shifted on each lap so that a dropped or repeated
    # block of 256 bytes shows as well.
    return bytes((i + i // 256) & 0xFF for i in range(size))


def read_to_end(tls, into):
    while True:
        try:
            chunk = tls.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            return
        if not chunk:
            return
        into.extend(chunk)


def exchange(tls, sent, chunk, received):
    """Writes and reads on one thread (an SSL object must not be used by two
    at once): the server echoes while we still send, so both go on together
    until our half-close has been sent and the server has ended the stream."""
    tls.setblocking(False)
    offset = 0
    half_closed = False
    deadline = time.monotonic() + TIMEOUT * 3
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("the exchange did not finish in time")
        if offset < len(sent):
            try:
                offset += tls.send(sent[offset:offset + chunk])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                pass
        elif not half_closed:
            # The plain socket's shutdown: the TLS session stays usable for
            # reading the rest of the echo.
            socket.socket.shutdown(tls, socket.SHUT_WR)
            half_closed = True
        try:
            while True:
                data = tls.recv(65536)
                if not data:
                    return
                received.extend(data)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except (ssl.SSLEOFError, ConnectionResetError):
            return
        select.select([tls], [tls] if offset < len(sent) else [], [], 0.5)


def stream(certs, port, size, chunk):
    sent = pattern(size)
    received = bytearray()
    try:
        with connect(certs, port) as tls:
            exchange(tls, sent, chunk, received)
    except (OSError, ssl.SSLError) as error:
        return "failed " + str(error)
    if bytes(received) == sent:
        return "ok"
    at = next((i for i, (a, b) in enumerate(zip(sent, received)) if a != b),
              min(len(sent), len(received)))
    return "mismatch %d %d" % (at, len(received))


def hold(certs, port):
    try:
        with connect(certs, port) as tls:
            tls.sendall(b"held")
            echoed = b""
            while len(echoed) < 4:
                chunk = tls.recv(4 - len(echoed))
                if not chunk:
                    break
                echoed += chunk
            if echoed != b"held":
                print("failed echo " + echoed.hex(), flush=True)
                return
            print("ready", flush=True)
            read_to_end(tls, bytearray())
            print("closed", flush=True)
    except (OSError, ssl.SSLError) as error:
        print("failed " + str(error), flush=True)


def main():
    certs, mode, port = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "stream":
        print(stream(certs, port, int(sys.argv[4]), int(sys.argv[5])), flush=True)
    elif mode == "hold":
        hold(certs, port)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
