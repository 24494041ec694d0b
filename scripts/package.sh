#!/usr/bin/env bash
# Installs what is needed, builds the application for release and makes its Debian package,
# build-release/<package>_<version>_<architecture>.deb (without the build's debug information).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Optimised as the tested build is (-O2): g++ 12 at -O3 reports false positives in the standard
# library's headers.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DDOVRIN_TESTS=OFF -DDOVRIN_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
cd build-release
cpack -G DEB
