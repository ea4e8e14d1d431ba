#!/usr/bin/python3
"""A hostile local user's port holder: binds 127.0.0.1:PORT for TCP (and
listens) and for UDP, and keeps trying every 10 ms for whichever it does not
hold, so that it wins any moment the port is free. Each round tries a plain
bind and one with SO_REUSEADDR (as any server would: no wait for the port's
closed connections, and a UDP bind beside another socket that has it).
Prints "held tcp" or "held udp" with "plain" or "reuseaddr", and "tried"
once after its first round of attempts.

    hold-port.py PORT
"""
import socket
import sys
import time

port = int(sys.argv[1])
held = {}
first = True
while True:
    for kind, sock_type in (("tcp", socket.SOCK_STREAM), ("udp", socket.SOCK_DGRAM)):
        for reuse in (False, True):
            if kind in held:
                break
            s = socket.socket(socket.AF_INET, sock_type)
            if reuse:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
                if sock_type == socket.SOCK_STREAM:
                    s.listen(16)
                held[kind] = s
                print("held", kind, "reuseaddr" if reuse else "plain", flush=True)
            except OSError:
                s.close()
    if first:
        print("tried", flush=True)
        first = False
    time.sleep(0.01)
