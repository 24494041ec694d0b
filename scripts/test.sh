#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests, page-script tests and the
# end-to-end tests of the real application under Xvfb with a window manager; then builds the
# unit tests again with address and undefined-behaviour sanitizers and runs them, and the tests
# of the parts that run on the task runner's threads with the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_TESTS=ON -DDOVRIN_BENCH=ON >/dev/null
cmake --build build -j "$jobs"

# A private X display with a window manager: without one nothing maximizes, goes full screen
# or unminimizes.
display_num=99
while [ -e "/tmp/.X${display_num}-lock" ] || [ -e "/tmp/.X11-unix/X${display_num}" ]; do
  display_num=$((display_num + 1))
done
export DISPLAY=":${display_num}"
Xvfb "$DISPLAY" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

# Tests must not see a session bus or accessibility bus of their own that may not exist.
export NO_AT_BRIDGE=1

(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${DOVRIN_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOVRIN_SANITIZE=ON \
        -DDOVRIN_BENCH=OFF >/dev/null
  cmake --build build-sanitize -j "$jobs"
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" \
        --timeout 300 -LE e2e)

  threaded=(task_runner_test store_test single_instance_test child_process_test http_client_test
            commands_test events_test service_test services_test path_service_test windows_test
            quit_signals_test)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DDOVRIN_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${threaded[@]}"
  # The 64 MiB output bound pushes 128 MiB through pipes: minutes under the thread sanitizer,
  # and covered by the other two runs.
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 300 \
        -R 'TaskRunner|BlockingPool|CallOnMainAsync|Store|SingleInstance|RunChildProcess|Launch|HttpClient|DownloadFile|RunCommand|OpenUrl|Events|Broadcast|Framework|PendingAnswer|ResourceTable|ResourceClosing|ResourceCancellation|PageStream|TicketTable|BytePipe|ResourcesService|PathService|WindowSeam|QuitSignals' \
        -E 'OutputBeyondTheBound')
fi
