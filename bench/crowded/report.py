#!/usr/bin/env python3
"""The crowded-room benchmark's table, from the rows the lab's guest wrote.

    report.py ROWS.tsv

One line per number of advertisers and setup: median and spread (lowest to
highest over the rounds) per second of the window, then the ratios of the
program now to the program before, each the median of the rounds' own
ratios (a round's setups run back to back, so they share the machine's
state). The last line is the summary for the most advertisers.
"""
import statistics
import sys

FIELDS = ("phone_reports", "korvane_cpu_s", "bus_thread_wakeups", "all_wakeups", "bluetoothd_cpu_s",
          "dbus_daemon_cpu_s", "messages", "phone_rssi_messages", "message_phone_reports")


def read(path):
    samples = {}
    with open(path) as f:
        for line in f:
            words = line.rstrip("\n").split("\t")
            if len(words) != 3 + len(FIELDS):
                continue
            n, setup, round_ = int(words[0]), words[1], int(words[2])
            figures = dict(zip(FIELDS, map(float, words[3:])))
            figures["system_cpu_s"] = (figures["korvane_cpu_s"] + figures["bluetoothd_cpu_s"]
                                       + figures["dbus_daemon_cpu_s"])
            samples[(n, setup, round_)] = figures
    return samples


def per_report(figures, key, reports_key="phone_reports"):
    reports = figures[reports_key]
    return figures[key] / reports if reports else float("nan")


def spread(values):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    median = statistics.median(values)
    if median >= 100:
        digits = 0
    elif median >= 1:
        digits = 2
    else:
        digits = 3
    return f"{median:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


COLUMNS = (
    ("phone reports", lambda f: f["phone_reports"]),
    ("messages to Korvane per phone report", lambda f: per_report(f, "messages", "message_phone_reports")),
    ("phone RSSI values per phone report", lambda f: per_report(f, "phone_rssi_messages", "message_phone_reports")),
    ("bus wakeups per phone report", lambda f: per_report(f, "bus_thread_wakeups")),
    ("all wakeups per phone report", lambda f: per_report(f, "all_wakeups")),
    ("Korvane CPU s", lambda f: f["korvane_cpu_s"]),
    ("bluetoothd CPU s", lambda f: f["bluetoothd_cpu_s"]),
    ("dbus-daemon CPU s", lambda f: f["dbus_daemon_cpu_s"]),
    ("system CPU s", lambda f: f["system_cpu_s"]),
)


def ratios(samples, n, key):
    values = []
    for (size, setup, round_), after in samples.items():
        if size != n or setup != "after":
            continue
        before = samples.get((n, "before", round_))
        if before and before[key]:
            values.append(after[key] / before[key])
    return values


def main():
    samples = read(sys.argv[1])
    if not samples:
        print("no samples", file=sys.stderr)
        return 1
    sizes = sorted({n for n, _, _ in samples})
    setups = [s for s in ("listener", "before", "after") if any(k[1] == s for k in samples)]
    header = ["advertisers", "setup"] + [name for name, _ in COLUMNS]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for n in sizes:
        for setup in setups:
            rows = [f for (size, s, _), f in sorted(samples.items()) if size == n and s == setup]
            if not rows:
                continue
            cells = [str(n), setup]
            for name, figure in COLUMNS:
                korvane_only = name != "phone reports" and "bluetoothd" not in name and "dbus-daemon" not in name \
                    and "system" not in name
                cells.append("-" if setup == "listener" and korvane_only else spread([figure(f) for f in rows]))
            print("| " + " | ".join(cells) + " |")
    print()
    for n in sizes:
        k, s = ratios(samples, n, "korvane_cpu_s"), ratios(samples, n, "system_cpu_s")
        if k:
            print(f"{n} advertisers: Korvane CPU now vs before {spread(k)}; system {spread(s)}")
    top = sizes[-1]
    now = [f for (size, s, _), f in samples.items() if size == top and s == "after"]
    w = statistics.median([per_report(f, "bus_thread_wakeups") for f in now]) if now else float("nan")
    k = ratios(samples, top, "korvane_cpu_s")
    s = ratios(samples, top, "system_cpu_s")
    fmt = lambda values: f"{statistics.median(values):.2f}" if values else "-"
    print(f"crowded room: {top} advertisers; wakeups per phone report {w:.2f}; "
          f"Korvane instructions vs before {fmt(k)}; system vs before {fmt(s)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
