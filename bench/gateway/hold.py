#!/usr/bin/env python3
# Opens COUNT keep-alive connections to HOST:PORT, makes one request on each (so that each is a
# visitor that has been served and now waits between requests), prints "held N" and keeps them
# open until its standard input closes.
#   hold.py HOST PORT COUNT PATH [HEADER ...]
import socket
import sys

host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
extra = "".join(h + "\r\n" for h in sys.argv[5:])
request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode()


def answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the answer's head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    if status != b"200":
        raise RuntimeError("answer " + status.decode())
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("closed inside the body")
        body += chunk


held = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.sendall(request)
    answer(s)
    held.append(s)
print(f"held {len(held)}", flush=True)
sys.stdin.read()
for s in held:
    s.close()
