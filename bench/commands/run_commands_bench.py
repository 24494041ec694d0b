#!/usr/bin/env python3
"""run_command "true" against `sh -c true`, and download_file of 1 GiB from loopback with a native
listener against `curl -o`, each pair in turns in one process (build/bench/commands/commands_bench
makes the samples).

  bench/commands/run_commands_bench.py [build dir] [runs] [calls per run]
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def samples(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "commands", "commands_bench"), *map(str, args)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = benchlib.runs_argument(2)
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    bench = benchlib.Bench("run_command and download_file in one process")
    col = benchlib.column

    s = samples(build, "run_command", runs, calls)
    bench.figure(f'run_command "true" / sh -c true, measured separately (mean of {calls} calls a run)', "us",
                 col(s, "app_us"), col(s, "sh_us"), ("<=", 1.10), baseline_label="sh -c true")
    bench.figure(f'run_command "true" / sh -c true, call by call in turns (mean of {calls} calls a run)', "us",
                 col(s, "turns_app_us"), col(s, "turns_sh_us"), ("<=", 1.10), baseline_label="sh -c true")

    d = samples(build, "download", runs)
    bench.figure("download_file of 1 GiB, native listener / curl -o: time", "s",
                 col(d, "app_s"), col(d, "curl_s"), ("<=", 1.05), baseline_label="curl -o")
    bench.figure("download_file of 1 GiB, native listener / curl -o: processor time", "s",
                 col(d, "app_cpu_s"), col(d, "curl_cpu_s"), ("<=", 1.25), baseline_label="curl -o")
    bench.figure("download_file of 1 GiB, native listener: peak resident memory growth", "MiB",
                 col(d, "app_growth_mib"), goal=("<", 6))
    bench.note(f"progress events per download: {sorted(set(col(d, 'events')))}")
    bench.finish()


if __name__ == "__main__":
    main()
