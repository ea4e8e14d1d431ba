#!/usr/bin/env python3
"""The tables of bench/tunnel/run from its figures.

  report.py FIGURES COLUMNS [CIPHER_MBITS]

FIGURES: lines "ROUND COLUMN METRIC VALUE" ("-" where a figure is missing).
COLUMNS: lines "COLUMN<TAB>LEGEND", in the table's order; the first two are
the bare veth and the tunnel that the ratios compare with the others.
Each column: the median over the rounds and, below it, min-max. Each ratio
(tunnel / column) is taken per round, then its median and min-max printed.
"""
import sys
from collections import defaultdict

ROWS = [
    ("up1", "iperf3 -P 1 client->server Mbit/s"),
    ("down1", "iperf3 -P 1 server->client Mbit/s"),
    ("up4", "iperf3 -P 4 client->server Mbit/s"),
    ("down4", "iperf3 -P 4 server->client Mbit/s"),
    ("rr", "1-byte TCP request/response /s"),
    ("p50", "ping p50 ms"),
    ("p99", "ping p99 ms"),
    ("drops_s", "UDP rcvbuf drops, server ns"),
    ("drops_c", "UDP rcvbuf drops, client ns"),
    ("ccpu_up", "client CPU s/GB, client->server"),
    ("ccpu_down", "client CPU s/GB, server->client"),
    ("scpu_up", "server CPU s/GB, client->server"),
    ("scpu_down", "server CPU s/GB, server->client"),
    ("ccores_up", "client CPU cores, client->server"),
    ("ccores_down", "client CPU cores, server->client"),
]


def number(text):
    try:
        value = float(text)
    except ValueError:
        return None
    return value


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return None
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def fmt(value):
    if value is None:
        return "-"
    if value == int(value) and abs(value) < 1e9:
        return f"{value:.0f}"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 0.1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def spread(values):
    if not values:
        return "-"
    return f"{fmt(min(values))}-{fmt(max(values))}"


def main():
    figures = defaultdict(dict)  # (column, metric) -> {round: value}
    rounds = set()
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            r, column, metric, value = parts
            rounds.add(r)
            value = number(value)
            if value is not None:
                figures[(column, metric)][r] = value
    columns, legend = [], {}
    with open(sys.argv[2]) as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            columns.append(name)
            legend[name] = text
    cipher = number(sys.argv[3]) if len(sys.argv) > 3 else None
    rounds = sorted(rounds, key=int)

    def values(column, metric):
        return [figures[(column, metric)][r] for r in rounds if r in figures[(column, metric)]]

    print(f"columns (medians over {len(rounds)} rounds; min-max below each):")
    for name in columns:
        print(f"  {name:14} {legend[name]}")
    print()
    width = max(14, max(len(n) for n in columns) + 1)
    print(" " * 34 + "".join(f"{n:>{width}}" for n in columns))
    for metric, label in ROWS:
        if not any(values(c, metric) for c in columns):
            continue
        print(f"{label:34}" + "".join(f"{fmt(median(values(c, metric))):>{width}}" for c in columns))
        print(f"{'   min-max':34}" + "".join(f"{spread(values(c, metric)):>{width}}" for c in columns))
    if cipher:
        print(f"cipher limit (1500-byte frames, one core): {cipher:.0f} Mbit/s")

    # Ratios, per round: a over b for the round's figures.
    def per_round(a, b):
        out = []
        for r in rounds:
            x, y = a(r), b(r)
            if x is not None and y is not None and x > 0 and y > 0:
                out.append(x / y)
        return out

    def fig(column, metric):
        return lambda r: figures[(column, metric)].get(r)

    def cell(ratios):
        if not ratios:
            return "-"
        return f"{fmt(median(ratios))} ({spread(ratios)})"

    veth, tunnel = columns[0], columns[1]
    others = columns[2:]
    print()
    print(f"ratios per round, then median (min-max) over the rounds; > 1: the {tunnel} column has more")
    print("(better for Mbit/s and /s, worse for ms and s/GB)")
    print(f"{'':46}{'client->server':>24}{'server->client':>24}")

    def two(label, up, down):
        print(f"{label:46}{cell(up):>24}{cell(down):>24}")

    def one(label, ratios):
        print(f"{label:46}{cell(ratios):>24}")

    for peer in others:
        for p in (1, 4):
            two(f"{tunnel} / {peer}, iperf3 -P {p}",
                per_round(fig(tunnel, f"up{p}"), fig(peer, f"up{p}")),
                per_round(fig(tunnel, f"down{p}"), fig(peer, f"down{p}")))
        for end in ("c", "s"):
            two(f"{tunnel} / {peer}, {'client' if end == 'c' else 'server'} CPU s/GB",
                per_round(fig(tunnel, f"{end}cpu_up"), fig(peer, f"{end}cpu_up")),
                per_round(fig(tunnel, f"{end}cpu_down"), fig(peer, f"{end}cpu_down")))
        one(f"{tunnel} / {peer}, request/response", per_round(fig(tunnel, "rr"), fig(peer, "rr")))
        one(f"{tunnel} / {peer}, ping p50", per_round(fig(tunnel, "p50"), fig(peer, "p50")))
        one(f"{tunnel} / {peer}, ping p99", per_round(fig(tunnel, "p99"), fig(peer, "p99")))
    two(f"{tunnel} / {veth}, iperf3 -P 1", per_round(fig(tunnel, "up1"), fig(veth, "up1")),
        per_round(fig(tunnel, "down1"), fig(veth, "down1")))
    two(f"{tunnel} -P 4 / -P 1", per_round(fig(tunnel, "up4"), fig(tunnel, "up1")),
        per_round(fig(tunnel, "down4"), fig(tunnel, "down1")))
    if cipher:
        two(f"{tunnel} / cipher limit, iperf3 -P 1", per_round(fig(tunnel, "up1"), lambda r: cipher),
            per_round(fig(tunnel, "down1"), lambda r: cipher))
    one(f"{tunnel} / {veth}, ping p50", per_round(fig(tunnel, "p50"), fig(veth, "p50")))

    # The best peer in each round (it may change between rounds); the other
    # tunnel columns are not peers.
    peers = [c for c in others if not c.startswith(tunnel + "-")]

    def best(metric, pick):
        def at(r):
            got = [figures[(c, metric)][r] for c in peers if r in figures[(c, metric)]]
            return pick(got) if got else None
        return at

    one(f"{tunnel} / best peer, request/response", per_round(fig(tunnel, "rr"), best("rr", max)))
    one(f"{tunnel} / best peer, ping p50", per_round(fig(tunnel, "p50"), best("p50", min)))
    one(f"{tunnel} / best peer, ping p99", per_round(fig(tunnel, "p99"), best("p99", min)))


if __name__ == "__main__":
    main()
