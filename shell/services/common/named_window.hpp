#pragma once
// The window that a call names by its label, found as the call's arguments are read: a handler
// receives a window that was there, and a label that names none is refused before it runs, in
// one text for every service: "{service}.{command}: no window is labelled "<label>"". Null names
// the calling window. Windows are found from any thread; one that closes after it was found
// refuses the operations made on it (Window's own texts).

#include "shell/core/calls/arguments.hpp"
#include "shell/core/platform/windows.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace shell {

// The window under `label` (a text; null: the calling window's label).
std::expected<WindowRef, ArgumentRefusal> window_named(const nlohmann::json& label, const PageCall& call);

// The calling window, or no_window_text when it has gone.
std::expected<WindowRef, std::string> calling_window(const PageCall& call);

// `MayBeLeftOut`: an absent key names the calling window too (a `label` that the page may leave
// out); otherwise the page gives the key, null among its values.
template <bool MayBeLeftOut>
struct WindowArgument {
  static constexpr bool absent_is_null = MayBeLeftOut;
  WindowRef window;
  Window* operator->() const { return window.get(); }
  Window& operator*() const { return *window; }
  static std::expected<WindowArgument, ArgumentRefusal> from_argument(const nlohmann::json& v, const PageCall& call) {
    auto w = window_named(v, call);
    if (!w) return std::unexpected(std::move(w.error()));
    return WindowArgument{std::move(*w)};
  }
};

// The window under `label`, the caller's when absent or null.
using NamedWindow = WindowArgument<true>;
// The window under a key that the page must give, null for the caller's.
using GivenWindow = WindowArgument<false>;

}  // namespace shell
