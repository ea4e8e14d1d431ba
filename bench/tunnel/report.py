#!/usr/bin/env python3
"""The tables of bench/tunnel/run from its figures.

  report.py FIGURES COLUMNS CONDITIONS   the tables on stdout
  report.py --help                      this text

FIGURES: lines "ROUND COLUMN METRIC VALUE" ("-" where a figure is missing).
COLUMNS: lines "COLUMN<TAB>LEGEND", in the table's order; the first two are
the bare veth and the tunnel that the ratios compare with the others.
CONDITIONS: lines "KEY VALUE": cipher_mbits, syscall_ns_start,
syscall_ns_end, cpus, pings, seconds, load_start, load_end.

Each column: the median over the rounds and, below it, min-max. Throughput
ratios (tunnel / column) are taken per round, then their median and min-max
printed, each beside the ratio of the client ends' CPU per GB in the same
runs and under the machine's system-call cost: a peer that calls the kernel
per packet is slow where system calls are dear, and a ratio against it holds
for this machine only. Comparisons with "the best peer" use each column's
median over the rounds (its median p99 for the ping tail), so that one
lucky round of one peer does not set the bar.

Exit status: 0 done, 1 a file that cannot be read, 2 a wrong call.
"""
import signal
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
    ("cthread_up1", "busiest client thread %, -P 1 c->s"),
    ("cthread_down1", "busiest client thread %, -P 1 s->c"),
    ("sthread_up1", "busiest server thread %, -P 1 c->s"),
    ("sthread_down1", "busiest server thread %, -P 1 s->c"),
    ("busy", "machine busy cores (iperf3 runs)"),
    ("steal", "machine steal % (iperf3 runs)"),
]

# A thread at this share of a core or more was the limit of its run.
SATURATED = 90.0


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


def main(argv):
    if argv == ["--help"]:
        try:
            print(__doc__.strip(), flush=True)
        except OSError as e:
            print(f"report.py: cannot write to standard output: {e.strerror}", file=sys.stderr)
            return 1
        return 0
    unknown = [a for a in argv if a.startswith("-")]
    if unknown or len(argv) != 3:
        print(f"report.py: unknown option {unknown[0]}" if unknown else "report.py: takes FIGURES COLUMNS CONDITIONS",
              file=sys.stderr)
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        report(*argv)
    except OSError as e:
        print(f"report.py: cannot read {e.filename}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


def report(figures_file, columns_file, conditions_file):
    figures = defaultdict(dict)  # (column, metric) -> {round: value}
    rounds = set()
    with open(figures_file) as f:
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
    with open(columns_file) as f:
        for line in f:
            name, _, text = line.rstrip("\n").partition("\t")
            columns.append(name)
            legend[name] = text
    conditions = {}
    with open(conditions_file) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            conditions[key] = value
    cipher = number(conditions.get("cipher_mbits", "-"))
    cpus = number(conditions.get("cpus", "-"))
    rounds = sorted(rounds, key=int)

    def values(column, metric):
        return [figures[(column, metric)][r] for r in rounds if r in figures[(column, metric)]]

    def col_median(column, metric):
        return median(values(column, metric))

    syscall = f"{conditions.get('syscall_ns_start', '-')} ns at the start, {conditions.get('syscall_ns_end', '-')} ns at the end"
    print("conditions:")
    print(f"  machine: {conditions.get('cpus', '?')} CPUs; null system call (getppid) {syscall}")
    print(f"  load average at the start {conditions.get('load_start', '?')}, at the end {conditions.get('load_end', '?')}")
    print(f"  {len(rounds)} rounds; iperf3 runs of {conditions.get('seconds', '?')} s; "
          f"{conditions.get('pings', '?')} pings 2 ms apart per column and round")
    if cipher:
        print(f"  cipher limit (1500-byte frames, one core): {cipher:.0f} Mbit/s")
    print()
    print(f"columns (medians over {len(rounds)} rounds; min-max below each):")
    for name in columns:
        print(f"  {name:16} {legend[name]}")
    print()
    width = max(14, max(len(n) for n in columns) + 1)
    print(" " * 38 + "".join(f"{n:>{width}}" for n in columns))
    for metric, label in ROWS:
        if not any(values(c, metric) for c in columns):
            continue
        print(f"{label:38}" + "".join(f"{fmt(col_median(c, metric)):>{width}}" for c in columns))
        print(f"{'   min-max':38}" + "".join(f"{spread(values(c, metric)):>{width}}" for c in columns))

    # Whether a column's one-stream runs were held by its own CPU (a thread
    # of one end saturated) or by the machine (every core busy), per round.
    def bound(column):
        verdicts = set()
        for r in rounds:
            threads = [figures[(column, m)].get(r) for m in ("cthread_up1", "cthread_down1", "sthread_up1",
                                                           "sthread_down1")]
            threads = [t for t in threads if t is not None]
            busy = figures[(column, "busy")].get(r)
            if threads and max(threads) >= SATURATED:
                verdicts.add("thread")
            if busy is not None and cpus and busy >= 0.9 * cpus:
                verdicts.add("machine")
            if not verdicts:
                verdicts.add("no")
        return "+".join(sorted(verdicts)) if verdicts else "-"

    print(f"{'CPU-bound (thread >= 90 %, machine)':38}" + "".join(f"{bound(c):>{width}}" for c in columns))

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

    def short(ratios):
        return fmt(median(ratios)) if ratios else "-"

    veth, tunnel = columns[0], columns[1]
    others = columns[2:]
    print()
    print(f"ratios per round, then median (min-max) over the rounds; > 1: the {tunnel} column has more")
    print("(better for Mbit/s and /s, worse for ms and s/GB); beside each throughput ratio the ratio of")
    print(f"the client ends' CPU per GB in the same runs (< 1: {tunnel} spends less per byte);")
    print(f"null system call {syscall}")
    print(f"{'':44}{'client->server':>22}{'CPU/GB':>8}{'server->client':>22}{'CPU/GB':>8}")

    def two(label, up, down, cpu_up=None, cpu_down=None):
        line = f"{label:44}{cell(up):>22}"
        line += f"{short(cpu_up):>8}" if cpu_up is not None else " " * 8
        line += f"{cell(down):>22}"
        line += f"{short(cpu_down):>8}" if cpu_down is not None else ""
        print(line)

    def one(label, ratios):
        print(f"{label:44}{cell(ratios):>22}")

    for peer in others:
        cpu_up = per_round(fig(tunnel, "ccpu_up"), fig(peer, "ccpu_up"))
        cpu_down = per_round(fig(tunnel, "ccpu_down"), fig(peer, "ccpu_down"))
        for p in (1, 4):
            two(f"{tunnel} / {peer}, -P {p}",
                per_round(fig(tunnel, f"up{p}"), fig(peer, f"up{p}")),
                per_round(fig(tunnel, f"down{p}"), fig(peer, f"down{p}")), cpu_up, cpu_down)
        two(f"{tunnel} / {peer}, server CPU s/GB",
            per_round(fig(tunnel, "scpu_up"), fig(peer, "scpu_up")),
            per_round(fig(tunnel, "scpu_down"), fig(peer, "scpu_down")))
        one(f"{tunnel} / {peer}, request/response", per_round(fig(tunnel, "rr"), fig(peer, "rr")))
    two(f"{tunnel} / {veth}, -P 1", per_round(fig(tunnel, "up1"), fig(veth, "up1")),
        per_round(fig(tunnel, "down1"), fig(veth, "down1")))
    two(f"{tunnel} -P 4 / -P 1", per_round(fig(tunnel, "up4"), fig(tunnel, "up1")),
        per_round(fig(tunnel, "down4"), fig(tunnel, "down1")))
    if cipher:
        two(f"{tunnel} / cipher limit, -P 1", per_round(fig(tunnel, "up1"), lambda r: cipher),
            per_round(fig(tunnel, "down1"), lambda r: cipher))

    # The best peer by its median over the rounds; the other tunnel columns
    # are not peers.
    peers = [c for c in others if not c.startswith(tunnel + "-")]

    def best(metric, pick):
        got = [(col_median(c, metric), c) for c in peers if col_median(c, metric) is not None]
        return pick(got) if got else (None, None)

    print()
    print(f"{tunnel} beside the best peer, each by its median over the rounds:")
    for metric, label, pick in (("rr", "request/response", max), ("p50", "ping p50", min),
                                ("p99", "ping p99", min)):
        value, peer = best(metric, pick)
        mine = col_median(tunnel, metric)
        if value and mine:
            print(f"  {label:18} {tunnel} {fmt(mine)} / {peer} {fmt(value)} = {fmt(mine / value)}")
    for metric, label in (("rr", "request/response"), ("p99", "ping p99")):
        spin = f"{tunnel}-spin50"
        if col_median(spin, metric) and col_median(tunnel, metric):
            print(f"  {label:18} {tunnel} / {spin}: {fmt(col_median(tunnel, metric) / col_median(spin, metric))}")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, when the reader stops early
    sys.exit(main(sys.argv[1:]))
