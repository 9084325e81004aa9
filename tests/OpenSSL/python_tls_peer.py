"""A TLS peer written against Python's ssl module, for the SSL socket server tests.

python3 python_tls_peer.py PORT CERTS_DIR MODE MESSAGE RESULT_FILE

Connects to 127.0.0.1:PORT, verifies the server against CERTS_DIR/root.pem for the
name "localhost", presents CERTS_DIR/client.pem when MODE is "cert", sends MESSAGE and
reads until as many bytes came back. Writes "ok", "mismatch ..." or "failed <error>" to
RESULT_FILE. Every socket operation is bounded by a 10 s time-out.
"""

import socket
import ssl
import sys


def main():
    port, certs, mode, message, result_file = sys.argv[1:6]
    message = message.encode()
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=certs + "/root.pem")
    if mode == "cert":
        context.load_cert_chain(certs + "/client.pem", password="mossgate")
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(message)
                echoed = b""
                while len(echoed) < len(message):
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    echoed += chunk
                if echoed == message:
                    outcome = "ok"
                elif not echoed:
                    outcome = "failed: closed without a reply"
                else:
                    outcome = "mismatch %r" % echoed
    except (OSError, ssl.SSLError) as error:
        outcome = "failed %s: %s" % (type(error).__name__, error)
    with open(result_file, "w") as result:
        result.write(outcome)


main()
