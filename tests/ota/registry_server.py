#!/usr/bin/env python3
"""A module registry for the over-the-air tests: serves a folder over HTTPS on loopback.

Usage: registry_server.py ROOT CERT KEY PORT_FILE [LIFETIME_SEC]
Binds 127.0.0.1 on a free port, writes the port to PORT_FILE, and serves GET requests for the
files under ROOT. It stops by itself after LIFETIME_SEC (default 120) or when its parent ends.
"""
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    root, cert, key, port_file = sys.argv[1:5]
    lifetime = float(sys.argv[5]) if len(sys.argv) > 5 else 120.0
    parent = os.getppid()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def end_headers(self):
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Cache-Control", "max-age=120")
            super().end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.timeout = 0.5
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)

    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline and os.getppid() == parent:
        server.handle_request()


if __name__ == "__main__":
    main()
