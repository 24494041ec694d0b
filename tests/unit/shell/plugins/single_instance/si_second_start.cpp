// Usage: si_second_start <socket folder> <identifier> [arguments handed over...]
// Exit status 0 after a hand-over. When it becomes the first instance it listens until its
// standard input ends, then exits with status 3. A later start waits up to a minute for the
// first instance, so that a busy machine cannot change the outcome.
#include "shell/core/calls/app.hpp"
#include "shell/plugins/single_instance/single_instance.hpp"

#include <unistd.h>

#include <memory>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto app = std::make_shared<shell::App>();
  app->identifier = argv[2];
  shell::SingleInstanceOptions options;
  options.socket_folder = argv[1];
  options.hand_over_wait = std::chrono::minutes(1);
  shell::SingleInstancePlugin guard([](const shell::AppHandle&, std::vector<std::string>, std::string) {}, options);
  (void)guard.initialise(app);
  if (guard.listening()) {
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {}
  }
  return 3;
}
