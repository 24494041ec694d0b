#pragma once
// The titles and labels that pages give windows and web views, bounded.

#include "shell/core/calls/arguments.hpp"

#include <cstddef>

namespace shell {

// The longest window title, and window or web-view label, that a page gives, in bytes.
inline constexpr std::size_t max_window_title_bytes = 1024;
inline constexpr std::size_t max_label_bytes = 128;
using WindowTitle = ShownText<max_window_title_bytes>;
using NewLabel = ShownText<max_label_bytes>;

}  // namespace shell
