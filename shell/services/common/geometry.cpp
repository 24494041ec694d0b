/*
 * Turns the window sizes and positions that a page gives into physical pixels and checks them. A
 * size must be at least one pixel on each side, no larger than the bounding box of all monitors
 * together, and within int32. A position must lie within int32. The file also finds the monitor
 * that holds a physical point and gives monitors as JSON, where a missing or out-of-range index
 * becomes null.
 */
#include "shell/services/common/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shell::window_geometry {

// Physical values pass through unrounded. Logical ones are scaled and then rounded half away from
// zero: 100.5 at scale 1.5 is 150.75, which becomes 151.
double to_physical(double value, Unit unit, double scale_factor) {
  return unit == Unit::physical ? value : std::round(value * scale_factor);
}

namespace {
std::string number_text(double v) {
  // A whole number prints without a fraction, as "800" rather than "800.000000". The 1e15 bound
  // keeps the cast within long long.
  if (std::floor(v) == v && std::abs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return std::to_string(v);
}
}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> checked_size(
    double width, double height, Unit unit, double scale_factor, std::span<const MonitorInfo> monitors) {
  const double w = to_physical(width, unit, scale_factor), h = to_physical(height, unit, scale_factor);
  // Written as a negation so that NaN fails here too, which a plain w < 1 would let through.
  if (!(w >= 1) || !(h >= 1))
    return std::unexpected("the size " + number_text(width) + "x" + number_text(height) +
                           " is too small: each side must be at least one pixel");
  // The span of all monitors together: no window is made larger than the whole screen.
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  // Starts the box at the first monitor rather than at 0,0, which would wrongly pull the origin
  // in. One monitor at x 1920, width 1920, spans 1920, not 3840.
  bool any = false;
  for (const auto& m : monitors) {
    left = any ? std::min<std::int64_t>(left, m.x) : m.x;
    top = any ? std::min<std::int64_t>(top, m.y) : m.y;
    // Summed in 64 bits so that x plus width cannot overflow int32.
    right = any ? std::max<std::int64_t>(right, std::int64_t(m.x) + m.width) : std::int64_t(m.x) + m.width;
    bottom = any ? std::max<std::int64_t>(bottom, std::int64_t(m.y) + m.height) : std::int64_t(m.y) + m.height;
    any = true;
  }
  // With no monitors this check is skipped and only the int32 limit applies. Two monitors of width
  // 1920 side by side span 3840, so a width of 4000 fails.
  if (any && (w > double(right - left) || h > double(bottom - top)))
    return std::unexpected("the size " + number_text(width) + "x" + number_text(height) + " is larger than the screen (" +
                           std::to_string(right - left) + "x" + std::to_string(bottom - top) + " physical pixels)");
  if (w > std::numeric_limits<std::int32_t>::max() || h > std::numeric_limits<std::int32_t>::max())
    return std::unexpected("the size " + number_text(width) + "x" + number_text(height) + " is too large");
  // A logical size is already whole here; a physical one may carry a fraction, which lround
  // rounds.
  return std::pair{std::uint32_t(std::lround(w)), std::uint32_t(std::lround(h))};
}

std::expected<std::pair<std::int32_t, std::int32_t>, std::string> checked_position(double x, double y, Unit unit,
                                                                                  double scale_factor) {
  const double px = to_physical(x, unit, scale_factor), py = to_physical(y, unit, scale_factor);
  constexpr double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
  // Written as a negation, so NaN or infinity is out of range.
  if (!(px >= low && px <= high && py >= low && py <= high))
    return std::unexpected("the position " + number_text(x) + ", " + number_text(y) + " is out of range");
  return std::pair{std::int32_t(std::lround(px)), std::int32_t(std::lround(py))};
}

std::optional<std::size_t> monitor_at(std::span<const MonitorInfo> monitors, double x, double y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // The rectangle is half-open: x 1920 is not in a monitor at 0 of width 1920, but in the one
    // that starts there.
    if (x >= m.x && y >= m.y && x < double(m.x) + m.width && y < double(m.y) + m.height) return i;
  }
  return std::nullopt;
}

nlohmann::json monitor_json(const MonitorInfo& m) {
  return {{"name", m.name},
          {"position", {{"x", m.x}, {"y", m.y}}},
          {"size", {{"width", m.width}, {"height", m.height}}},
          {"workArea",
           {{"position", {{"x", m.work_x}, {"y", m.work_y}}},
            {"size", {{"width", m.work_width}, {"height", m.work_height}}}}},
          {"scaleFactor", m.scale_factor}};
}

nlohmann::json monitor_json_or_null(std::span<const MonitorInfo> monitors, std::optional<std::size_t> index) {
  if (!index || *index >= monitors.size()) return nullptr;
  return monitor_json(monitors[*index]);
}

}  // namespace shell::window_geometry
