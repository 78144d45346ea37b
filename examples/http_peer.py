#!/usr/bin/env python3
# A peer for the HTTP client examples on 127.0.0.1:8080 (another port as
# the first argument). http_get_poller.ini: GET answers "status ok".
# http_post_sender.ini: POST answers 200 and prints the body it got.
#   python3 examples/http_peer.py
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer


class Peer(BaseHTTPRequestHandler):
    def do_GET(self):
        self.answer(b"status ok")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        print(f"POST {self.path} [{len(body)}] : {body!r}", flush=True)
        self.answer(b"")

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
HTTPServer(("127.0.0.1", port), Peer).serve_forever()
