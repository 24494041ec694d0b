#pragma once
// A window that a page asks for: what the "window" service's "create" and the "webview"
// service's "create_webview_window" both do.

#include "shell/core/calls/service.hpp"
#include "shell/services/common/labels.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <tuple>

namespace shell {

// A window that a page asks for, from the members of a window configuration (`options`) and the
// label: its address checked against the calling page, the label free, the title bounded.
// Answers the label.
struct NewWindowArgs {
  NewLabel label;
  std::optional<nlohmann::json> options;
  static constexpr auto fields() {
    return std::tuple{field("label", &NewWindowArgs::label), field("options", &NewWindowArgs::options)};
  }
};
CommandResult create_window_for_page(PageCall& call, const NewWindowArgs& args);

}  // namespace shell
