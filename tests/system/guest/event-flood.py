#!/usr/bin/python3
"""A hostile local user's flood of the clients' event sockets: binds UDP PORT
on 127.0.0.2 and sends junk with IP_PKTINFO (ipi_spec_dst 127.0.0.1), so
that it arrives from 127.0.0.1:PORT, as fast as it can from two processes to
every UDP socket that /proc/net/udp lists as connected to 127.0.0.1:PORT
(looked up again every half second), until SECONDS have passed. Prints
"tried" once bound, "flooding PORT..." whenever the sockets change, and
"sent N" from each process at its end (also when stopped).

    event-flood.py PORT SECONDS
"""
import os
import signal
import socket
import struct
import sys
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
IP_PKTINFO = 8  # linux/in.h; Python's socket module lacks it


def client_ports():
    wanted = "0100007F:%04X" % port
    found = []
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) > 3 and fields[2] == wanted and fields[3] == "01":
                found.append(int(fields[1].split(":")[1], 16))
    return sorted(set(found))


s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.2", port))
print("tried", flush=True)
# The protocol byte and a payload as long as a status push, then what could
# be a sequence number and a tag.
junk = bytes([22]) + os.urandom(455 + 24)
pktinfo = struct.pack("@i4s4s", 0, socket.inet_aton("127.0.0.1"), bytes(4))
ancillary = [(socket.IPPROTO_IP, IP_PKTINFO, pktinfo)]
child = os.fork()
end = time.monotonic() + seconds
ports, shown, next_look, sent = [], None, 0.0, 0


def stopped(signum, frame):
    global end
    end = 0.0


signal.signal(signal.SIGTERM, stopped)
while True:
    now = time.monotonic()
    if now >= end:
        break
    if now >= next_look:
        next_look = now + 0.5
        ports = client_ports()
        if child and ports != shown:
            print("flooding", *ports, flush=True)
            shown = ports
    if not ports:
        time.sleep(0.05)
        continue
    for target in ports:
        for _ in range(64):
            try:
                s.sendmsg([junk], ancillary, 0, ("127.0.0.1", target))
                sent += 1
            except OSError:
                pass
print("sent", sent, flush=True)
if child:
    os.waitpid(child, 0)
