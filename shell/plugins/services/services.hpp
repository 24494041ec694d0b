#pragma once
// The page services that the window shell offers beside the key-value store: dialogs, process
// control, the file system, system information and page fetching. Installed and initialised in
// their place; a command that a service does not serve is answered with an error that names it.

#include "shell/core/plugin.hpp"

#include <memory>
#include <string>

namespace shell {

class PageService : public Plugin {
 public:
  explicit PageService(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle_command(std::string_view command, PageCall&& call) override;

 private:
  std::string name_;
};

std::shared_ptr<Plugin> make_dialog_service();
std::shared_ptr<Plugin> make_process_service();
std::shared_ptr<Plugin> make_fs_service();
std::shared_ptr<Plugin> make_os_service();
std::shared_ptr<Plugin> make_http_service();

}  // namespace shell
