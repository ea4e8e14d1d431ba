#!/usr/bin/python3
"""A local user's flood at a tunnel's UDP port: 133-byte registration
packets (kind 1) with a secret no connection has, each from the next of
SOCKETS sockets in turn (so that no two lines a receiver might write about
them in a row are the same), at up to RATE datagrams a second for SECONDS.
Prints "sent N" at the end.

    udp-flood.py ADDRESS PORT SECONDS [RATE [SOCKETS]]
"""
import os
import socket
import sys
import time

if len(sys.argv) < 4:
    sys.exit(__doc__)
target = (sys.argv[1], int(sys.argv[2]))
seconds = float(sys.argv[3])
rate = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
count = int(sys.argv[5]) if len(sys.argv) > 5 else 16
packet = bytes([0x56, 0, 1, 0, 0]) + os.urandom(128)
sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
for s in sockets:
    s.setblocking(False)
sent = 0
turn = 0
start = time.monotonic()
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    due = int((now - start) * rate)
    if sent >= due:
        time.sleep(0.0005)
        continue
    for _ in range(min(due - sent, 256)):
        try:
            sockets[turn % count].sendto(packet, target)
            sent += 1
        except OSError:
            pass
        turn += 1
print(f"sent {sent}", flush=True)
