#pragma once
// The arguments of the commands that move or size a window or a web view: the one named by
// `label` (the caller's own when absent), in logical pixels unless `unit` says "physical".

#include "shell/core/calls/arguments.hpp"
#include "shell/services/common/geometry.hpp"

#include <optional>
#include <string>
#include <tuple>

namespace shell {

// `Label`: what the label names (a window, read as NamedWindow; a web view's label as text).
template <class Label>
struct PositionArgsOf {
  Label label;
  double x = 0, y = 0;
  std::optional<window_geometry::UnitArg> unit;
  static constexpr auto fields() {
    return std::tuple{field("label", &PositionArgsOf::label), field("x", &PositionArgsOf::x), field("y", &PositionArgsOf::y),
                      field("unit", &PositionArgsOf::unit)};
  }
};

template <class Label>
struct SizeArgsOf {
  Label label;
  double width = 0, height = 0;
  std::optional<window_geometry::UnitArg> unit;
  static constexpr auto fields() {
    return std::tuple{field("label", &SizeArgsOf::label), field("width", &SizeArgsOf::width),
                      field("height", &SizeArgsOf::height), field("unit", &SizeArgsOf::unit)};
  }
};

using PositionArgs = PositionArgsOf<std::optional<std::string>>;
using SizeArgs = SizeArgsOf<std::optional<std::string>>;

}  // namespace shell
