#!/usr/bin/env python3
"""1-byte TCP request/response over one connection (TCP_NODELAY both ends).

  rr.py serve ADDRESS PORT          answers each byte with one byte, forever
  rr.py run ADDRESS PORT SECONDS    prints transactions per second
"""
import socket
import sys
import time


def serve(address, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(4)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            while True:
                b = conn.recv(1)
                if not b:
                    break
                conn.sendall(b)


def run(address, port, seconds):
    conn = socket.create_connection((address, port), timeout=5)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    count = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        conn.sendall(b"x")
        if not conn.recv(1):
            break
        count += 1
    print(f"{count / (time.monotonic() - start):.0f}")


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        run(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
