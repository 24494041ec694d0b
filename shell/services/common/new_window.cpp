#include "shell/services/common/new_window.hpp"

#include "shell/base/try.hpp"
#include "shell/core/platform/windows.hpp"
#include "shell/records/window_config.hpp"
#include "shell/services/common/addresses.hpp"

namespace shell {

CommandResult create_window_for_page(PageCall& call, const NewWindowArgs& args) {
  const std::string& label = args.label.value;
  nlohmann::json document = args.options ? *args.options : nlohmann::json::object();
  if (!document.is_object()) return std::unexpected("the options of the window \"" + label + "\" must be an object");
  document["label"] = label;
  auto config = parse_window_configuration(document.dump());
  if (!config) return std::unexpected("the options of the window \"" + label + "\" are refused: " + config.error());
  if (auto fault = shown_text_fault(config->title, max_window_title_bytes))
    return std::unexpected("the options of the window \"" + label + "\" are refused: \"title\": " + *fault);
  // Left out, the address is the application's default local page, which a remote page may not
  // open: say what it must give rather than name an address it never gave.
  if (!call.local_page && !document.contains("url"))
    return std::unexpected("the window \"" + label + "\" has no \"url\": a remote page must give an http or https url");
  auto address = SHELL_TRY(page_openable_address(config->url, call.local_page));
  config->url = address;
  if (!call.app || !call.app->windows) return std::unexpected(std::string("no window backend runs"));
  if (call.app->windows->label_in_use(label)) return std::unexpected("the label \"" + label + "\" is already in use");
  // A window of its own: the page-side API only, without the main window's page script and its
  // saved state.
  auto plan = window_from_configuration(call.app, *config);
  if (!plan) return std::unexpected("the window \"" + label + "\": " + plan.error());
  auto window = build_window(call.app, std::move(*plan));
  if (!window) return std::unexpected("the window \"" + label + "\": " + window.error());
  return (*window)->label;
}

}  // namespace shell
