#!/usr/bin/env bash
# Installs what is needed, builds the benchmarks and runs them all. Every figure compares the
# application with a bare baseline run in turns with it in the same run (the bare engine, the
# page's own fetch(), curl, sh -c, ls), at least ten runs of each side; the window benchmarks run
# on a private X display. The figures end in a table, printed and written to
# build/bench-results.md.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_TESTS=ON -DDOVRIN_BENCH=ON >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

. ./scripts/x-display.sh

export DOVRIN_BENCH_RESULTS="$PWD/build/bench-results.jsonl"
: >"$DOVRIN_BENCH_RESULTS"

# The runners of the figures, with their goals.
for bench in bench/*/run_*.py; do
  python3 "$bench" build
done
# The native micro-benchmarks (bridge, context, store, paths): each as a ratio to its own
# baseline, printed only.
for bench in build/bench/*/*_bench; do
  [ -x "$bench" ] || continue
  [ "$(basename "$bench")" = commands_bench ] && continue  # run by its runner above
  echo "== ${bench#build/}"
  "$bench"
done

python3 bench/benchlib.py "$DOVRIN_BENCH_RESULTS" | tee build/bench-results.md
