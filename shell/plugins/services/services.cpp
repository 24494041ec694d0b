/*
 * Gives each named page service a plugin that answers every command with an error text naming the
 * service and the command; the five factories differ only in that name.
 */
#include "shell/plugins/services/services.hpp"

#include "shell/core/page_call.hpp"

namespace shell {

bool PageService::handle_command(std::string_view command, PageCall&& call) {
  // For the name fs and the command read, the text reads: the fs service does not offer "read" in
  // this application.
  answer_page_call_json(call, false,
                        "the " + name_ + " service does not offer \"" + std::string(command) + "\" in this application");
  return true;
}

std::shared_ptr<Plugin> make_dialog_service() { return std::make_shared<PageService>("dialog"); }
std::shared_ptr<Plugin> make_process_service() { return std::make_shared<PageService>("process"); }
std::shared_ptr<Plugin> make_fs_service() { return std::make_shared<PageService>("fs"); }
std::shared_ptr<Plugin> make_os_service() { return std::make_shared<PageService>("os"); }
std::shared_ptr<Plugin> make_http_service() { return std::make_shared<PageService>("http"); }

}  // namespace shell
