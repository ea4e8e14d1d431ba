#!/usr/bin/python3
"""A local user's holder of 127.0.0.1:PORT that no listing of listening
sockets shows, or that makes such a listing long:
  udp-connected  a UDP socket bound there and connected (to 127.0.0.1:9)
  tcp-bound      a TCP socket bound there that does not listen
  many N         N UDP sockets bound there, each also held by two children
UDP sockets carry SO_REUSEPORT, so that the user's holders of both UDP
kinds bind side by side (and still keep out a socket of another uid); the
TCP socket binds plainly. With --odd-name the process names itself with a
line break, a backslash and "n", a backslash and "c" and a byte outside
ASCII (its children keep the name). Prints "pid PID" for each process that
holds the sockets, then "ready", and holds them until SIGTERM, which ends
the children too.

    hold-port-oddly.py PORT KIND [N] [--odd-name]
"""
import os
import signal
import socket
import sys

ODD_NAME = b"hold\nx\\ny\\c\x9bz"

args = [a for a in sys.argv[1:] if a != "--odd-name"]
port, kind = int(args[0]), args[1]
if "--odd-name" in sys.argv:
    with open("/proc/self/comm", "wb") as comm:
        comm.write(ODD_NAME)
try:
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
except ImportError:
    pass  # python3-minimal: the caller's limit must do


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", port))
    return s


held = []
if kind == "udp-connected":
    held.append(udp())
    held[0].connect(("127.0.0.1", 9))
elif kind == "tcp-bound":
    held.append(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    held[0].bind(("127.0.0.1", port))
elif kind == "many":
    held = [udp() for _ in range(int(args[2]))]
else:
    sys.exit("unknown kind " + kind)

children = []
if kind == "many":
    for _ in range(2):
        child = os.fork()
        if child == 0:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            while True:
                signal.pause()
        children.append(child)


def end(*_):
    for child in children:
        os.kill(child, signal.SIGTERM)
    sys.exit(0)


signal.signal(signal.SIGTERM, end)
for pid in [os.getpid()] + children:
    print("pid", pid)
print("ready", flush=True)
while True:
    signal.pause()
