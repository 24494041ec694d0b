#pragma once
// A stand-in for xdg-open, put first in PATH while it lives: it records the number of its
// arguments, its first argument and where its three standard streams lead, one per line, writes
// some noise on its own streams, and exits with the code set by exit_with (0 by default).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovrin_test {

class FakeDefaultHandler {
 public:
  FakeDefaultHandler() {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n"
                                        "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                        "{ echo \"$#\"; printf '%s\\n' \"$1\" \"$streams\"; } > \"$FAKE_HANDLER_LOG\"\n"
                                        "echo noise; echo noise >&2\n"
                                        "exit ${FAKE_HANDLER_CODE:-0}\n";
    std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_HANDLER_LOG", (dir_ / "log").c_str(), 1);
    ::unsetenv("FAKE_HANDLER_CODE");
  }
  ~FakeDefaultHandler() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  FakeDefaultHandler(const FakeDefaultHandler&) = delete;
  FakeDefaultHandler& operator=(const FakeDefaultHandler&) = delete;

  void exit_with(int code) { ::setenv("FAKE_HANDLER_CODE", std::to_string(code).c_str(), 1); }
  bool ran() const { return std::filesystem::exists(dir_ / "log"); }
  // What the last run recorded; "" when none ran.
  std::string log() const {
    std::stringstream s;
    s << std::ifstream(dir_ / "log").rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("fake-handler-" + std::to_string(::getpid()));
  std::string old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

}  // namespace dovrin_test
