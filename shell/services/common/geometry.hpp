#pragma once
// The pure parts of the window service: units, the checks of sizes and positions against the
// monitors, the monitor at a point, and the JSON of monitors. No page call, no platform.

#include "shell/core/calls/arguments.hpp"
#include "shell/core/platform/windows.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell::window_geometry {

enum class Unit { logical, physical };

// In the order of Unit.
inline constexpr std::array<std::string_view, 2> unit_names{"logical", "physical"};
using UnitArg = Choice<Unit, choice_names<unit_names>>;

// The unit a page gave, logical when it gave none.
inline Unit unit_of(const std::optional<UnitArg>& unit) { return unit ? unit->value : Unit::logical; }

// A length in the window's physical pixels: logical ones times the scale factor, rounded.
double to_physical(double value, Unit unit, double scale_factor);

// The physical size that `set_size` gives a window, or why not: each side at least one pixel and
// at most the span of all monitors together.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> checked_size(
    double width, double height, Unit unit, double scale_factor, std::span<const MonitorInfo> monitors);

// The physical position that `set_position` gives a window, or why not (beyond what a position
// can hold).
std::expected<std::pair<std::int32_t, std::int32_t>, std::string> checked_position(double x, double y, Unit unit,
                                                                                  double scale_factor);

// The monitor whose rectangle holds the physical point, if any.
std::optional<std::size_t> monitor_at(std::span<const MonitorInfo> monitors, double x, double y);

// {"name", "position": {x, y}, "size": {width, height}, "workArea": {"position", "size"},
// "scaleFactor"}.
nlohmann::json monitor_json(const MonitorInfo& monitor);
// A monitor by index, or null.
nlohmann::json monitor_json_or_null(std::span<const MonitorInfo> monitors, std::optional<std::size_t> index);

}  // namespace shell::window_geometry
