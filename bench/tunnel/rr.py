#!/usr/bin/env python3
"""1-byte TCP request/response over one connection (TCP_NODELAY both ends).

  rr.py serve ADDRESS PORT          answers each byte with one byte, forever
  rr.py run ADDRESS PORT SECONDS    prints transactions per second
  rr.py --help                      this text

Exit status: 0 done, 1 a failed connection, 2 a wrong call.
"""
import signal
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


def main(argv):
    if argv == ["--help"]:
        try:
            print(__doc__.strip(), flush=True)
        except OSError as e:
            print(f"rr.py: cannot write to standard output: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    arity = {"serve": 3, "run": 4}
    try:
        if not argv or arity.get(argv[0]) != len(argv):
            raise ValueError
        port = int(argv[2])
        seconds = float(argv[3]) if argv[0] == "run" else None
        if not 0 < port < 65536 or (seconds is not None and not seconds > 0):
            raise ValueError
    except ValueError:
        unknown = [a for a in argv if a.startswith("-")]
        print(f"rr.py: unknown option {unknown[0]}" if unknown else f"rr.py: cannot take {' '.join(argv)!r}",
              file=sys.stderr)
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        if argv[0] == "serve":
            serve(argv[1], port)
        else:
            run(argv[1], port, seconds)
    except OSError as e:
        print(f"rr.py: {argv[1]} port {port}: {e.strerror or e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, when the reader stops early
    sys.exit(main(sys.argv[1:]))
