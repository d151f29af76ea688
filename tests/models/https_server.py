"""A small HTTPS server on 127.0.0.1 for the model download tests.

Usage: https_server.py WORKDIR

Makes a throw-away certificate authority and a server certificate for 127.0.0.1 in WORKDIR
(WORKDIR/ca.pem is the authority to trust), serves the files of WORKDIR/files, appends the path of
every request to WORKDIR/requests.log, prints the port it listens on, and runs until its standard
input is closed.

Paths:
  /files/NAME            the file, with its length
  /redirect/NAME         302 to /files/NAME (the redirect carries a body of its own)
  /status/CODE           an empty-ish response with that status
  /close/NAME            the length of the whole file, half of its bytes, then the connection closes
  /stall/NAME            the length of the whole file, half of its bytes, then nothing for 60 s
  /hold/NAME             nothing at all for 60 s (not even the status line), then the file
  /slow/NAME?pieces=N&gap=S   the file in N pieces with S seconds between them
"""

import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

WORKDIR = sys.argv[1]
FILES = os.path.join(WORKDIR, "files")
LOG = os.path.join(WORKDIR, "requests.log")
log_lock = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=WORKDIR)


def make_certificates():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Morla Test Authority",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(WORKDIR, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(FILES, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def send_plain(self, code, body=b"", headers=()):
        self.send_response(code)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def start_body(self, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()

    def do_GET(self):
        with log_lock, open(LOG, "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/hold/"):
            time.sleep(60)
            self.path = "/files/" + url.path[len("/hold/"):]
            url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/", 1)
        kind, name = parts[0], parts[1] if len(parts) > 1 else ""
        if kind == "status":
            self.send_plain(int(name), b"status body\n")
            return
        if kind == "redirect":
            self.send_plain(302, b"moved\n", [("Location", "/files/" + name)])
            return
        data = self.read_file(name)
        if data is None:
            self.send_plain(404, b"not found\n")
            return
        if kind == "files":
            self.start_body(len(data))
            self.wfile.write(data)
        elif kind in ("close", "stall"):
            self.start_body(len(data))
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            if kind == "stall":
                time.sleep(60)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif kind == "slow":
            pieces = int(query.get("pieces", ["4"])[0])
            gap = float(query.get("gap", ["1"])[0])
            self.start_body(len(data))
            step = max(1, -(-len(data) // pieces))
            for start in range(0, len(data), step):
                if start:
                    time.sleep(gap)
                self.wfile.write(data[start : start + step])
                self.wfile.flush()
        else:
            self.send_plain(404, b"not found\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early are part of the tests


def main():
    os.makedirs(FILES, exist_ok=True)
    open(LOG, "a").close()
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(WORKDIR, "server.pem"), os.path.join(WORKDIR, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # runs until the test closes the pipe or ends
    os._exit(0)


if __name__ == "__main__":
    main()
