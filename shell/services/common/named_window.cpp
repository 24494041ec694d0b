/*
 * Finds a window of the call's application by its label, the label a JSON text or null for the
 * caller's own, and turns a label that names no window into no_window_text.
 */
#include "shell/services/common/named_window.hpp"

namespace shell {

std::expected<WindowRef, ArgumentRefusal> window_named(const nlohmann::json& label, const PageCall& call) {
  if (!label.is_null() && !label.is_string()) return std::unexpected(ArgumentRefusal{invalid_type_reason(label, "a string")});
  // Null and a text share one lookup and one refusal.
  const std::string& name = label.is_null() ? call.window_label : label.get_ref<const std::string&>();
  if (auto w = find_window(call.app, name)) return std::move(*w);
  return std::unexpected(ArgumentRefusal{no_window_text(name), true});
}

std::expected<WindowRef, std::string> calling_window(const PageCall& call) {
  if (auto w = find_window(call.app, call.window_label)) return std::move(*w);
  return std::unexpected(no_window_text(call.window_label));
}

}  // namespace shell
