#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_TESTS=OFF -DDOVRIN_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target dovrin
exec ./build/dovrin
