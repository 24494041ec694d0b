#pragma once

namespace brenvolt_lib {
// Starts the application and runs it until it quits; returns the process exit status.
int run();
}  // namespace brenvolt_lib
