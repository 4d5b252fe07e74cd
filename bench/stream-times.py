#!/usr/bin/env python3
# A viewer of the live view for the benchmarks: reads a Motion-JPEG stream
# from 127.0.0.1 and writes the time (epoch seconds) each part arrived, one a
# line, to a file, until the stream ends or it is killed. It skips each
# picture by its Content-Length without decoding it, so it costs little CPU.
#   stream-times.py <port> <path> <output>
import socket
import sys
import time

port, path, output = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# A program that has only just started may not serve the stream yet.
for attempt in range(100):
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=30)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit(f"no connection to 127.0.0.1:{port}")
# HTTP/1.0: the body comes as it is, not in chunks.
connection.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
stream = connection.makefile("rb")
status = stream.readline()
if b" 200 " not in status:
    sys.exit(f"the stream answered {status!r}")
while stream.readline() not in (b"\r\n", b""):
    pass
with open(output, "w", buffering=1) as log:
    while True:
        line = stream.readline()
        if not line:
            break
        if not line.startswith(b"--"):
            continue
        length = None
        while True:
            header = stream.readline()
            if header in (b"\r\n", b""):
                break
            name, _, value = header.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if length is None or len(stream.read(length)) < length:
            break
        log.write(f"{time.time():.6f}\n")
