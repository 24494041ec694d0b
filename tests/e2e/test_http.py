"""The page fetch service used by a remote page (the site on loopback) through
__SHELL__.http.fetch: a POST echoed back, a 50 MiB body read through a reader, an aborted
request, a refused file address, all from a page whose own policy forbids every connection."""

import http.server
import json
import os
import socketserver
import threading

from harness import HOST, E2ETest, FIXTURES

BIG = 50 * 1024 * 1024


def big_piece(start, size):
    return bytes((start + i) % 251 for i in range(size))


class Server:
    """The site's page and script, an echo of POSTs, a 50 MiB body and a response held back."""

    def __init__(self):
        self.release = threading.Event()
        self.held_gone = threading.Event()
        server = self
        # One 251-aligned piece, so that pieces repeat the pattern end to end.
        piece = big_piece(0, 251 * 4096)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def send(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path in ("/fetch.html", "/fetch.js"):
                    with open(os.path.join(FIXTURES, "site", self.path[1:]), "rb") as f:
                        body = f.read()
                    return self.send(200, body, "text/html" if self.path.endswith("html") else "text/javascript")
                if self.path == "/big":
                    self.send_response(200)
                    self.send_header("Content-Length", str(BIG))
                    self.end_headers()
                    left = BIG
                    while left:
                        n = min(left, len(piece))
                        self.wfile.write(piece[:n])
                        left -= n
                    return
                if self.path == "/held":
                    server.release.wait(60)
                    try:
                        self.send(200, b"late", "text/plain")
                    except OSError:
                        pass
                    return
                self.send(404, b"", "text/plain")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                echo = {"method": self.command, "custom": self.headers.get("X-Custom"),
                        "type": self.headers.get("Content-Type"), "body": json.loads(body)}
                self.send(200, json.dumps(echo).encode(), "application/json")

        class Threading(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Threading(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class HttpFetchTest(E2ETest):
    def setUp(self):
        super().setUp()
        self.server = Server()

    def tearDown(self):
        super().tearDown()
        self.server.close()

    def outcome(self, app, name):
        line = app.wait_line(r"fetch-%s " % name)
        return json.loads(line.split("fetch-%s " % name, 1)[1])

    def test_a_page_that_may_connect_nowhere_fetches_through_the_service(self):
        app = self.start(HOST, DOVRIN_TEST_SITE=f"{self.server.base}/fetch.html")
        self.assertEqual(self.outcome(app, "own"), "refused")
        self.assertEqual(self.outcome(app, "echo"), {
            "status": 200, "ok": True, "url": f"{self.server.base}/echo", "type": "application/json",
            "echo": {"method": "POST", "custom": "custom value", "type": "text/plain;charset=UTF-8",
                     "body": {"greeting": "hello", "n": 42}}})
        self.assertEqual(self.outcome(app, "big"), {"count": BIG, "wrong": 0, "pieces": True})
        self.assertEqual(self.outcome(app, "abort"), "AbortError")
        file_refusal = self.outcome(app, "file")
        self.assertIn("the address file:///etc/passwd is not an http or https address", file_refusal)
        self.assertTrue(self.outcome(app, "done"))
