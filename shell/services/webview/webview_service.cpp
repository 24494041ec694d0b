// The built-in "webview" page service: further web views inside windows and windows of their
// own, their places, focus, zoom and background, the print dialog, the inspector, and clearing
// what the web views keep. Web views are named by label and default to the caller's own.

#include "shell/core/bytes/json_text.hpp"
#include "shell/base/try.hpp"
#include "shell/services/common/addresses.hpp"
#include "shell/services/common/geometry.hpp"
#include "shell/services/common/labels.hpp"
#include "shell/services/common/named_window.hpp"
#include "shell/services/common/new_window.hpp"
#include "shell/services/common/place_args.hpp"
#include "shell/services/webview/webview_service.hpp"

#include <cmath>

namespace shell {

namespace geo = window_geometry;

namespace {

// Most commands take only this; without a label, target() picks the calling page's own web view.
struct LabelArgs {
  std::optional<std::string> label;
  static constexpr auto fields() { return std::tuple{field("label", &LabelArgs::label)}; }
};

// The window is resolved from windowLabel before the command runs; x, y, width and height are read
// in the unit given, logical pixels when none is.
struct CreateArgs {
  GivenWindow windowLabel;  // null: the caller's
  NewLabel label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<geo::UnitArg> unit;
  static constexpr auto fields() {
    return std::tuple{field("windowLabel", &CreateArgs::windowLabel), field("label", &CreateArgs::label),
                      field("url", &CreateArgs::url),         field("x", &CreateArgs::x),
                      field("y", &CreateArgs::y),             field("width", &CreateArgs::width),
                      field("height", &CreateArgs::height),   field("unit", &CreateArgs::unit)};
  }
};

// A value of 0, the default, is refused by webview_set_webview_zoom like any value not above zero.
struct ZoomArgs {
  std::optional<std::string> label;
  double value = 0;
  static constexpr auto fields() { return std::tuple{field("label", &ZoomArgs::label), field("value", &ZoomArgs::value)}; }
};

// Kept as raw JSON so that parse_color_value can take either a string or an array of bytes.
struct ColorArgs {
  std::optional<std::string> label;
  nlohmann::json color;
  static constexpr auto fields() { return std::tuple{field("label", &ColorArgs::label), field("color", &ColorArgs::color)}; }
};

// The web view that a call names, or the caller's own.
std::expected<std::shared_ptr<WebView>, std::string> target(const PageCall& call, const std::optional<std::string>& label) {
  const std::string& name = label ? *label : call.webview_label;
  // With no app or no window backend, the call gets the same error as for a label that names no
  // web view.
  if (call.app && call.app->windows)
    if (auto v = call.app->windows->find_webview(name)) return v;
  return std::unexpected("no web view is labelled \"" + name + "\"");
}

// Errors carry the label, as in "the web view \"main\": <error>"; success answers null.
CommandResult done(const std::string& label, const WebViewResult& r) {
  if (!r) return std::unexpected("the web view \"" + label + "\": " + r.error());
  return nullptr;
}

// A change of the named web view through `op`.
template <class Args, class Op>
CommandResult change(const PageCall& call, const Args& a, Op op) {
  // A label that finds no web view returns its error here, so op only ever runs on a web view that
  // exists.
  auto v = SHELL_TRY(target(call, a.label));
  // The label comes from the web view found, so a call without a label names the caller's own in
  // its error.
  return done(v->label, op(*v));
}

CommandResult webview_create_webview(PageCall& call, const CreateArgs& a) {
  const auto unit = geo::unit_of(a.unit);
  const WindowRef& window = a.windowLabel.window;
  // The address is checked for the calling page first, so a refused url fails before any geometry
  // is read or a web view is made.
  auto address = SHELL_TRY(page_openable_address(a.url, call.local_page));
  auto own = window->webviews();
  // The scale of the window's first web view converts the given unit; a window with none yet uses
  // 1, where logical and physical pixels coincide.
  const double scale = own.empty() ? 1 : own.front()->scale_factor();
  const std::string& label = a.label.value;
  auto at = geo::checked_position(a.x, a.y, unit, scale);
  if (!at) return std::unexpected("the web view \"" + label + "\": " + at.error());
  auto size = geo::checked_size(a.width, a.height, unit, scale, {});
  if (!size) return std::unexpected("the web view \"" + label + "\": " + size.error());
  auto view = window->add_webview(WebViewPlan{label, address, {at->first, at->second, size->first, size->second}});
  if (!view) return std::unexpected("the web view \"" + label + "\": " + view.error());
  // Answers the new label, which the page side turns into a Webview object.
  return (*view)->label;
}

// With no window backend the answer is an empty array, not an error as in target().
CommandResult webview_get_all_webviews(PageCall& call, const NoArguments&) {
  auto labels = nlohmann::json::array();
  if (call.app && call.app->windows)
    for (const auto& v : call.app->windows->list_webviews()) labels.push_back(v->label);
  return labels;
}

// Position and size share this: the bounds are read once and answer picks the members. Being a
// plain function pointer, it takes only lambdas without captures.
CommandResult with_bounds(const PageCall& call, const std::optional<std::string>& label,
                          nlohmann::json (*answer)(const WebViewBounds&)) {
  auto v = SHELL_TRY(target(call, label));
  auto b = v->bounds();
  if (!b) return std::unexpected("the web view \"" + v->label + "\": " + b.error());
  return answer(*b);
}

CommandResult webview_webview_position(PageCall& call, const LabelArgs& a) {
  return with_bounds(call, a.label, [](const WebViewBounds& b) { return nlohmann::json{{"x", b.x}, {"y", b.y}}; });
}

CommandResult webview_webview_size(PageCall& call, const LabelArgs& a) {
  return with_bounds(call, a.label,
                     [](const WebViewBounds& b) { return nlohmann::json{{"width", b.width}, {"height", b.height}}; });
}

// Only x and y change: the current width and height are read first and written back as they were,
// so a failure to read the bounds stops the move.
CommandResult webview_set_webview_position(PageCall& call, const PositionArgs& a) {
  const auto unit = geo::unit_of(a.unit);
  return change(call, a, [&](WebView& v) -> WebViewResult {
    auto b = SHELL_TRY(v.bounds());
    // The web view's own scale factor converts the unit, not that of the window's first web view
    // as at creation.
    auto at = SHELL_TRY(geo::checked_position(a.x, a.y, unit, v.scale_factor()));
    return v.set_bounds({at.first, at.second, b.width, b.height});
  });
}

// The mirror of the move: the current x and y are kept and only the size changes.
CommandResult webview_set_webview_size(PageCall& call, const SizeArgs& a) {
  const auto unit = geo::unit_of(a.unit);
  return change(call, a, [&](WebView& v) -> WebViewResult {
    auto b = SHELL_TRY(v.bounds());
    auto size = SHELL_TRY(geo::checked_size(a.width, a.height, unit, v.scale_factor(), {}));
    return v.set_bounds({b.x, b.y, size.first, size.second});
  });
}

CommandResult webview_set_webview_focus(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](WebView& v) { return v.focus(); });
}

CommandResult webview_set_webview_zoom(PageCall& call, const ZoomArgs& a) {
  // The negated comparison also refuses NaN, for which every comparison is false, and isfinite
  // refuses infinity: 0, -1, NaN and infinity fail, 1.5 passes. The value is checked before the
  // web view is looked up.
  if (!(a.value > 0) || !std::isfinite(a.value))
    return std::unexpected("the zoom " + nlohmann::json(a.value).dump() + " must be above zero");
  return change(call, a, [&](WebView& v) { return v.set_zoom(a.value); });
}

CommandResult webview_set_webview_background_color(PageCall& call, const ColorArgs& a) {
  // The colour is parsed before the look-up, so a bad colour is reported even for a label that
  // names no web view.
  auto color = parse_color_value(a.color);
  if (!color) return std::unexpected(std::move(color.error()));
  return change(call, a, [&](WebView& v) { return v.set_background_color(*color); });
}

CommandResult webview_internal_toggle_devtools(PageCall& call, const LabelArgs& a) {
  return change(call, a, [](WebView& v) { return v.toggle_inspector(); });
}

// Answered when the dialog closes; the main loop goes on serving every window meanwhile.
void webview_print(PageCall& call, const LabelArgs& a, PendingAnswer answer) {
  auto v = target(call, a.label);
  // A label that names no web view is answered at once, with no dialog.
  if (!v) return answer(std::unexpected(v.error()));
  // The callback holds the answer through a shared pointer, and the label as a copy taken now, for
  // when the dialog closes.
  auto shared = std::make_shared<PendingAnswer>(std::move(answer));
  (*v)->print([shared, label = (*v)->label](WebViewResult r) { (*shared)(done(label, r)); });
}

void webview_clear_all_browsing_data(PageCall& call, const NoArguments&, PendingAnswer answer) {
  // Here a missing window backend is an error, unlike in get_all_webviews.
  if (!call.app || !call.app->windows) return answer(std::unexpected(std::string("no window backend runs")));
  auto shared = std::make_shared<PendingAnswer>(std::move(answer));
  call.app->windows->clear_browsing_data([shared](std::expected<void, std::string> r) {
    // A failure passes its message on unchanged; success answers null.
    if (!r) return (*shared)(std::unexpected(std::move(r.error())));
    (*shared)(nullptr);
  });
}

// A Webview object stands for a web view by its label (webview.js declares the class).
constexpr std::string_view webview = "Webview";
// The window command is the shared create_window_for_page, so a web view window is made as any
// other window of a page is.
constexpr CommandRow rows[] = {
    command<&webview_clear_all_browsing_data>("clear_all_browsing_data"),
    // In the window named (null: the caller's), at a place of its content; logical pixels unless
    // the option says "physical".
    command<&webview_create_webview>("create_webview", {.options = "unit", .answer = "Webview"}),
    // The members of a window configuration, "url" among them.
    command<&create_window_for_page>("create_webview_window", {.answer = "window.Window"}),
    command<&webview_get_all_webviews>("get_all_webviews", {.answer = "Webview[]"}),
    command<&webview_internal_toggle_devtools>("internal_toggle_devtools", {.name = "toggleDevtools", .of = webview}),
    command<&webview_print>("print", {.of = webview}),
    // "#rgb", "#rrggbb", "#rrggbbaa" or [r, g, b] / [r, g, b, a] bytes.
    command<&webview_set_webview_background_color>("set_webview_background_color",
                                                    {.name = "setBackgroundColor", .of = webview}),
    command<&webview_set_webview_focus>("set_webview_focus", {.name = "setFocus", .of = webview}),
    command<&webview_set_webview_position>("set_webview_position",
                                           {.name = "setPosition", .of = webview, .options = "unit"}),
    command<&webview_set_webview_size>("set_webview_size", {.name = "setSize", .of = webview, .options = "unit"}),
    command<&webview_set_webview_zoom>("set_webview_zoom", {.name = "setZoom", .of = webview}),
    command<&webview_webview_position>("webview_position", {.name = "position", .of = webview}),
    command<&webview_webview_size>("webview_size", {.name = "size", .of = webview}),
};

}  // namespace

// The service has no state of its own: each call is served by the table's functions alone.
std::shared_ptr<Service> make_webview_service() { return std::make_shared<TableService>("webview", rows); }

}  // namespace shell
