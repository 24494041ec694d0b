#pragma once
// What a page may size of tray icons: every page of every origin shares the panel, so each is
// bounded before anything is made.

#include <cstddef>

namespace shell {

// Icons at once, the application's whole: each is a place on the panel and objects on the bus.
inline constexpr std::size_t max_tray_icons = 128;
// Bytes of an icon's id, its tooltip and its title: the panel shows the last two.
inline constexpr std::size_t max_tray_id_bytes = 256;
inline constexpr std::size_t max_tray_tooltip_bytes = 4096;
inline constexpr std::size_t max_tray_title_bytes = 1024;

}  // namespace shell
