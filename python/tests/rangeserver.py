"""A small HTTP server on 127.0.0.1 that serves the files of a folder by ranges, as object stores do,
with an ETag per file version and a latency added to every request; for the tests of remote reading."""

import http.server
import os
import re
import threading
import time

_RANGE = re.compile(r"^bytes=(\d+)-(\d*)$")


class RangeServer:
    """Serves `root` at http://127.0.0.1:PORT/ until stop(); counts requests by method."""

    def __init__(self, root, latency=0.0, ranges=True):
        self.root, self.latency, self.ranges = str(root), latency, ranges
        self.requests = {"HEAD": 0, "GET": 0}
        self.sent = 0  # bytes of GET bodies
        self.fail_gets_from = None  # byte position: GETs reaching it answer 500
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self._serve(body=False)

            def do_GET(self):
                self._serve(body=True)

            def _serve(self, body):
                with server._lock:
                    server.requests[self.command] += 1
                time.sleep(server.latency)
                path = os.path.join(server.root, os.path.basename(self.path.split("?")[0]))
                if not os.path.isfile(path):
                    self._empty(404)
                    return
                st = os.stat(path)
                size = st.st_size
                start, end = 0, size - 1
                m = _RANGE.match(self.headers.get("Range", "")) if server.ranges else None
                if m:
                    start = int(m.group(1))
                    end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
                if body and server.fail_gets_from is not None and end >= server.fail_gets_from:
                    self._empty(500)
                    return
                self.send_response(206 if m else 200)
                self.send_header("Content-Length", str(end - start + 1))
                self.send_header("ETag", f'"{size:x}-{st.st_mtime_ns:x}-{st.st_ino:x}"')
                if server.ranges:
                    self.send_header("Accept-Ranges", "bytes")
                if m:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                self.end_headers()
                if body:
                    with open(path, "rb") as f:
                        f.seek(start)
                        self.wfile.write(f.read(end - start + 1))
                    with server._lock:
                        server.sent += end - start + 1

            def _empty(self, code):
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}/"
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    def count(self):
        with self._lock:
            return dict(self.requests)

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()
