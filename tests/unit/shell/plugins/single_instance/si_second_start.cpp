// Usage: si_second_start <socket folder> <identifier> [arguments handed over...]
#include "shell/core/app.hpp"
#include "shell/plugins/single_instance/single_instance.hpp"

#include <memory>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto app = std::make_shared<shell::App>();
  app->identifier = argv[2];
  shell::SingleInstanceOptions options;
  options.socket_folder = argv[1];
  shell::SingleInstancePlugin guard([](const shell::AppHandle&, std::vector<std::string>, std::string) {}, options);
  (void)guard.initialise(app);
  return 3;
}
