#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit tests, page-script tests and the
# end-to-end tests of the real application under Xvfb with a window manager; then builds the
# unit tests again with address and undefined-behaviour sanitizers and runs them, and the tests
# of the parts that run on the task runner's threads with the thread sanitizer.
# DOVRIN_SKIP_SANITIZE=1 skips the two sanitizer builds. Builds and tests run as many jobs as
# `nproc` reports: `taskset -c 0-3 scripts/test.sh` keeps them to four cores.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVRIN_TESTS=ON -DDOVRIN_BENCH=ON >/dev/null
cmake --build build -j "$jobs"

. ./scripts/x-display.sh

(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${DOVRIN_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOVRIN_SANITIZE=ON \
        -DDOVRIN_BENCH=OFF >/dev/null
  cmake --build build-sanitize -j "$jobs"
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" \
        --timeout 300 -LE e2e)

  threaded=(task_runner_test store_test single_instance_test child_process_test http_client_test
            commands_test events_test service_test services_test path_service_test fs_service_test windows_test
            window_service_test dialog_service_test
            quit_signals_test http_service_test page_channel_test)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DDOVRIN_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target "${threaded[@]}"
  # The 64 MiB output bound pushes 128 MiB through pipes: minutes under the thread sanitizer,
  # and covered by the other two runs.
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs" --timeout 300 \
        -R 'TaskRunner|BlockingPool|CallOnMainAsync|Store|SingleInstance|RunChildProcess|Launch|HttpClient|HttpAgent|DownloadFile|RunCommand|OpenUrl|Events|Broadcast|Framework|PendingAnswer|ResourceTable|ResourceClosing|ResourceCancellation|PageStream|TicketTable|BytePipe|UploadChannel|ByteUpload|ResourcesService|PathService|FsService|Watcher|WindowSeam|WindowService|DialogService|PickGrants|QuitSignals|HttpService|CallBatches' \
        -E 'OutputBeyondTheBound')
fi
