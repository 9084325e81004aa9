"""What a running kelvane holds per idle TLS connection.

python3 idle_connections.py PID PORT CERTS_DIR COUNT [cert]

Opens COUNT TLS connections to 127.0.0.1:PORT (presenting CERTS_DIR/client.pem
when "cert" is given), echoes one 100-byte message on each, keeps them all
open and idle, and prints the growth of the server's resident memory (VmRSS of
PID) per connection, in KiB. A few connections are made and closed first, so
that what the server makes once is not counted.
"""

import socket
import ssl
import sys
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def connect(port, context):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    tls = context.wrap_socket(raw, server_hostname="localhost")
    message = b"m" * 100
    tls.sendall(len(message).to_bytes(4, "big") + message)
    echoed = b""
    while len(echoed) < 4 + len(message):
        chunk = tls.recv(4096)
        if not chunk:
            raise RuntimeError("closed")
        echoed += chunk
    return tls


def main():
    pid, port, certs, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=certs + "/root.pem")
    if len(sys.argv) > 5 and sys.argv[5] == "cert":
        context.load_cert_chain(certs + "/client.pem", password="mossgate")
    for _ in range(16):
        connect(port, context).close()
    time.sleep(0.5)  # the server finishes with the warm-up connections
    before = rss_kib(pid)
    held = [connect(port, context) for _ in range(count)]
    time.sleep(0.5)  # the server finishes the last echoes
    after = rss_kib(pid)
    print("%d connections: %.1f KiB per connection (VmRSS %d -> %d KiB)"
          % (count, (after - before) / count, before, after))
    for tls in held:
        tls.close()


main()
