"""What every benchmark runner shares: the two sides run in turns (app, baseline, app, baseline,
...), at least MIN_RUNS times each, and each figure is printed as min/median/max of both sides,
the ratio (or difference) of the medians and its goal, between the machine's load at the start and
at the end. A figure never comes from a single run.

When DOVRIN_BENCH_RESULTS names a file, each figure is also appended to it as one JSON line, from
which scripts/bench.sh writes its table.
"""

import json
import os
import statistics
import sys

MIN_RUNS = 10
GOALS = {"<=": lambda v, g: v <= g, "<": lambda v, g: v < g, ">=": lambda v, g: v >= g, ">": lambda v, g: v > g}


def load():
    """The machine's load averages over 1, 5 and 15 minutes."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def runs_argument(argv_index, default=MIN_RUNS, floor=MIN_RUNS):
    """The number of runs given at sys.argv[argv_index]; never fewer than `floor`."""
    runs = int(sys.argv[argv_index]) if len(sys.argv) > argv_index else default
    if runs < floor:
        raise SystemExit(f"at least {floor} runs of each side, not {runs}")
    return runs


def alternate(runs, app, baseline):
    """Calls app() and baseline() in turns, `runs` times each; returns their two lists of results.
    Either may return a tuple or dict of several measures of one run."""
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(app())
        theirs.append(baseline())
    return ours, theirs


def column(results, key):
    """One measure out of the results of alternate() that returned dicts or tuples."""
    return [r[key] for r in results]


class Bench:
    """One runner's output: its title, the load at start and end, and its figures."""

    def __init__(self, title):
        self.title = title
        print(f"== {title}")
        print(f"load at start: {load()}", flush=True)

    def figure(self, name, unit, app, baseline=None, goal=None, compare="ratio", app_label="app",
               baseline_label="baseline"):
        """Prints one figure and records it.

        app, baseline: the samples of both sides (baseline may be None for a figure of the app
        alone). compare: "ratio" (app median / baseline median) or "difference" (app median -
        baseline median, in `unit`). goal: (one of GOALS, number) on that comparison, or on the
        app's median when there is no baseline."""
        if len(app) < 2 or (baseline is not None and len(baseline) < 2):
            raise ValueError(f"{name}: a figure needs several runs of each side")
        a = statistics.median(app)
        b = statistics.median(baseline) if baseline is not None else None
        print(f"{name}, {len(app)} runs{' of each side, in turns' if baseline is not None else ''}:")
        print(f"  {app_label:<10} min {min(app):10.2f}  median {a:10.2f}  max {max(app):10.2f} {unit}")
        if baseline is not None:
            print(f"  {baseline_label:<10} min {min(baseline):10.2f}  median {b:10.2f}  max {max(baseline):10.2f} {unit}")
        if b is None:
            value, shown = a, f"{a:.2f} {unit}"
        elif compare == "difference":
            value = a - b
            shown = f"difference of medians {value:+.2f} {unit}"
        else:
            value = a / b if b else float("inf")
            shown = f"ratio of medians {value:.3f}"
        met = None
        if goal is not None:
            op, limit = goal
            met = GOALS[op](value, limit)
            shown += f"   goal {op} {limit:g}{'' if compare == 'ratio' and b is not None else ' ' + unit}"
            shown += "   met" if met else "   NOT met"
        print(f"  {shown}", flush=True)
        self._record({"runner": self.title, "figure": name, "unit": unit, "app": a, "baseline": b,
                      "compare": compare if b is not None else "value", "value": value,
                      "goal": f"{goal[0]} {goal[1]:g}" if goal else "", "met": met})
        return value

    def note(self, text):
        print(f"  {text}", flush=True)

    def finish(self):
        print(f"load at end: {load()}", flush=True)

    @staticmethod
    def _record(entry):
        path = os.environ.get("DOVRIN_BENCH_RESULTS")
        if path:
            with open(path, "a") as f:
                f.write(json.dumps(entry) + "\n")


def markdown_table(path):
    """The recorded figures as a markdown table."""
    rows = ["| figure | app median | baseline median | ratio or difference | goal | met |",
            "|---|---|---|---|---|---|"]
    with open(path) as f:
        for line in f:
            e = json.loads(line)
            unit = e["unit"]
            base = "" if e["baseline"] is None else f"{e['baseline']:.2f} {unit}"
            value = (f"{e['value']:.3f}" if e["compare"] == "ratio"
                     else f"{e['value']:+.2f} {unit}" if e["compare"] == "difference" else "")
            met = "" if e["met"] is None else ("yes" if e["met"] else "no")
            rows.append(f"| {e['figure']} | {e['app']:.2f} {unit} | {base} | {value} | {e['goal']} | {met} |")
    return "\n".join(rows) + "\n"


if __name__ == "__main__":
    # python3 bench/benchlib.py RESULTS.jsonl: prints the table of the recorded figures.
    sys.stdout.write(markdown_table(sys.argv[1]))
