"""A TLS peer of kelvane written against Python's ssl module (not our classes).

python3 tls_echo_peer.py CERTS_DIR echo PORT cert|nocert HEX
    Sends the bytes HEX in one write, reads as many back and prints "ok",
    "mismatch HEX" or "failed ERROR".
python3 tls_echo_peer.py CERTS_DIR reply PORT HEX
    Sends the bytes HEX and prints "reply HEX" with everything the server
    sent until it ended the connection.
python3 tls_echo_peer.py CERTS_DIR hold PORT1 PORT2
    Echoes one message on PORT1 (no client certificate) and one on PORT2
    (with client.pem), prints "ready", then waits until the server has ended
    both connections and prints "closed".

python3 tls_echo_peer.py CERTS_DIR close PORT 1.2|1.3 notify|fin|refused|idle
    Over TLS 1.2 or 1.3 (no client certificate): "notify" echoes a message,
    then sends close_notify and waits for the server's; "fin" echoes a
    message, then ends its stream without an alert and waits for the
    server's close_notify; "refused" sends a length the server refuses and
    reads the refusal and then the server's close_notify; "idle" echoes a
    message and waits for the server's close_notify. In each case the
    end of the stream must follow the server's alert. Prints "ok" or what
    went wrong.

A PORT may name its host too: "[::1]:5001" or "127.0.0.1:5001" (default
127.0.0.1). The server is verified against CERTS_DIR/root.pem for the name
"localhost". With SSLKEYLOGFILE set, the peer appends its TLS secrets there.
Every socket operation is bounded by a 20 s time-out.
"""

import socket
import ssl
import sys

TIMEOUT = 20


def connect(certs, port, with_certificate):
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=certs + "/root.pem")
    if with_certificate:
        context.load_cert_chain(certs + "/client.pem", password="mossgate")
    host, _, number = port.rpartition(":")
    host = host.strip("[]") or "127.0.0.1"
    raw = socket.create_connection((host, int(number)), timeout=TIMEOUT)
    return context.wrap_socket(raw, server_hostname="localhost")


def read_exactly(tls, count):
    data = b""
    while len(data) < count:
        chunk = tls.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_to_end(tls):
    data = b""
    while True:
        try:
            chunk = tls.recv(4096)
        except (ssl.SSLEOFError, ConnectionResetError):
            # The server ends the connection without a TLS close.
            return data
        if not chunk:
            return data
        data += chunk


def echo(certs, port, mode, message):
    try:
        with connect(certs, port, mode == "cert") as tls:
            tls.sendall(message)
            echoed = read_exactly(tls, len(message))
    except (OSError, ssl.SSLError) as error:
        return "failed %s: %s" % (type(error).__name__, error)
    return "ok" if echoed == message else "mismatch " + echoed.hex()


def reply(certs, port, message):
    with connect(certs, port, False) as tls:
        tls.sendall(message)
        return "reply " + read_to_end(tls).hex()


def hold(certs, port1, port2):
    connections = [connect(certs, port1, False), connect(certs, port2, True)]
    message = b"\x00\x00\x00\x04held"
    for tls in connections:
        tls.sendall(message)
        if read_exactly(tls, len(message)) != message:
            return "failed: no echo"
    print("ready", flush=True)
    for tls in connections:
        read_to_end(tls)
        tls.close()
    return "closed"


def close(certs, port, version, how):
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=certs + "/root.pem")
    context.minimum_version = context.maximum_version = (
        ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3)
    host, _, number = port.rpartition(":")
    raw = socket.create_connection((host.strip("[]") or "127.0.0.1", int(number)),
                                   timeout=TIMEOUT)
    # A bare end of the stream raises SSLEOFError instead of reading as b"".
    tls = context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
    try:
        if how == "refused":
            tls.sendall(b"\x00\x00\x13\x88")
            expected = b"Too much data! Go away!\r\n"
        else:
            tls.sendall(b"\x00\x00\x00\x05hello")
            expected = b"\x00\x00\x00\x05hello"
        data = read_exactly(tls, len(expected))
        if data != expected:
            return "failed: read %r" % data
        if how == "notify":
            plain = tls.unwrap()  # sends close_notify, returns on the server's
        else:
            if how == "fin":
                socket.socket.shutdown(tls, socket.SHUT_WR)
            rest = tls.recv(4096)  # b"" only for the server's close_notify
            if rest:
                return "failed: more data %r" % rest
            plain = tls
        if socket.socket.recv(plain, 1) != b"":
            return "failed: no end of the stream after close_notify"
        return "ok"
    except (OSError, ssl.SSLError) as error:
        return "failed %s: %s" % (type(error).__name__, error)
    finally:
        tls.close()


def main():
    certs, command = sys.argv[1:3]
    arguments = sys.argv[3:]
    if command == "echo":
        result = echo(certs, arguments[0], arguments[1], bytes.fromhex(arguments[2]))
    elif command == "reply":
        result = reply(certs, arguments[0], bytes.fromhex(arguments[1]))
    elif command == "close":
        result = close(certs, *arguments[:3])
    elif command == "hold":
        result = hold(certs, arguments[0], arguments[1])
    else:
        result = "failed: unknown command " + command
    print(result, flush=True)


main()
