#!/usr/bin/env bash
# Installs what is needed, builds the benchmarks and runs them all. Every figure is a ratio against
# a bare baseline measured in the same run (the bare engine, the page's own fetch(), curl, sh -c),
# so a busy machine slows both sides alike; the window benchmarks run on a private X display.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_TESTS=ON -DDOVRIN_BENCH=ON >/dev/null
cmake --build build -j "$(nproc)"

. ./scripts/x-display.sh

for bench in build/bench/*/*_bench; do
  [ -x "$bench" ] || continue
  echo "== ${bench#build/}"
  "$bench"
done
for bench in bench/*/run_*.py; do
  echo "== $bench"
  python3 "$bench" build
done
