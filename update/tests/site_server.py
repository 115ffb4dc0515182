"""A small HTTPS site on loopback for the updater's tests.

Serves the files of a directory; "/redirect/X" answers 302 to "/X", "/slow/N" sends N bytes one a
second after the headers, "/big/N" streams N zero bytes, "/error/S/..." answers status S with an
endless body and logs "sent N" once the client has gone, N the body bytes its socket took; a file
with a "X.hold" file beside it stops halfway through its body until that file is removed. Every
request path is appended to the log.
Prints the port once it listens. A certificate of "-" serves plain HTTP.
"""
import http.server
import socket
import ssl
import sys
import time
from pathlib import Path

root, cert, key, log = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length, **headers):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        path = self.path
        if path.startswith("/redirect/"):
            self.head(302, 0, Location=path[len("/redirect"):])
            return
        if path.startswith("/slow/"):
            n = int(path.split("/")[2])
            self.head(200, n)
            for _ in range(n):
                time.sleep(1)
                self.wfile.write(b"x")
                self.wfile.flush()
            return
        if path.startswith("/big/"):
            n = int(path.split("/")[2])
            self.head(200, n)
            block = bytes(1 << 20)
            try:
                while n > 0:
                    chunk = block[: min(n, len(block))]
                    self.wfile.write(chunk)
                    n -= len(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if path.startswith("/error/"):
            # A small send buffer, so that what was sent is close to what the client read.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            self.head(int(path.split("/")[2]), 1 << 62)
            block, sent = bytes(16384), 0
            try:
                while True:
                    self.wfile.write(block)
                    sent += len(block)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            with open(log, "a") as f:
                f.write(f"sent {sent}\n")
            return
        file = (root / path.lstrip("/")).resolve()
        if not file.is_relative_to(root.resolve()) or not file.is_file():
            body = b"not here"
            self.head(404, len(body))
            self.wfile.write(body)
            return
        data = file.read_bytes()
        self.head(200, len(data))
        hold = file.with_name(file.name + ".hold")
        if hold.exists():
            # Half the body, then a pause: the transfer is still running meanwhile.
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            while hold.exists():
                time.sleep(0.05)
            data = data[len(data) // 2:]
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
