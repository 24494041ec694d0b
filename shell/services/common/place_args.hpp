#pragma once
// The arguments of the commands that move or size a window or a web view: the one named by
// `label` (the caller's own when absent), in logical pixels unless `unit` says "physical".

#include "shell/core/calls/arguments.hpp"
#include "shell/services/common/geometry.hpp"

#include <optional>
#include <string>
#include <tuple>

namespace shell {

struct PositionArgs {
  std::optional<std::string> label;
  double x = 0, y = 0;
  std::optional<window_geometry::UnitArg> unit;
  static constexpr auto fields() {
    return std::tuple{field("label", &PositionArgs::label), field("x", &PositionArgs::x), field("y", &PositionArgs::y),
                      field("unit", &PositionArgs::unit)};
  }
};

struct SizeArgs {
  std::optional<std::string> label;
  double width = 0, height = 0;
  std::optional<window_geometry::UnitArg> unit;
  static constexpr auto fields() {
    return std::tuple{field("label", &SizeArgs::label), field("width", &SizeArgs::width),
                      field("height", &SizeArgs::height), field("unit", &SizeArgs::unit)};
  }
};

}  // namespace shell
