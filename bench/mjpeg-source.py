#!/usr/bin/env python3
# A Motion-JPEG camera for the benchmarks: serves the JPEG files of a
# directory, in name order and again from the first, as a multipart stream
# over HTTP on 127.0.0.1 at the given rate, to every client at once, until it
# is killed. Its own CPU time is not measured.
#   mjpeg-source.py <port> <fps> <dir>
import os
import socketserver
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, fps, folder = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
frames = [open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))
          if name.endswith(".jpg")]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "multipart/x-mixed-replace;boundary=frame")
        self.send_header("Connection", "close")
        self.end_headers()
        due = time.monotonic()
        index = 0
        try:
            while True:
                jpeg = frames[index % len(frames)]
                index += 1
                self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpeg))
                self.wfile.write(jpeg)
                self.wfile.write(b"\r\n")
                self.wfile.flush()
                due += 1 / fps
                time.sleep(max(0, due - time.monotonic()))
        except (BrokenPipeError, ConnectionResetError):
            pass


ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
