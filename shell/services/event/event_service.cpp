// The built-in "event" page service over the application's event broadcaster: a page listens
// for events (in its web view's main frame), stops listening, and emits events to every
// listener or to the web views of one label; the shell's own events it may only listen for.

#include "shell/base/try.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/services/common/labels.hpp"
#include "shell/services/event/event_service.hpp"

namespace shell {
namespace {

// The kinds of a target; those after "App" name a label. In the order of the names.
enum class Kind { any, app, any_label, window, webview, webview_window };
constexpr std::array<std::string_view, 6> kind_names{"Any", "App", "AnyLabel", "Window", "Webview", "WebviewWindow"};
using TargetKind = Choice<Kind, choice_names<kind_names>>;

// A target: a label, or an object with "kind": "Any", "App", or a kind that names a label
// ("AnyLabel", "Window", "Webview", "WebviewWindow") with "label"; an object with a label and no
// kind names that label. A listener's target may not be "App", the application's own listeners,
// and its label, which the listener keeps, is at most max_label_bytes long, as every label is.
std::expected<EventTarget, std::string> read_target(const nlohmann::json& v, bool for_listener) {
  if (for_listener) {
    const nlohmann::json* text = v.is_string() ? &v : nullptr;
    if (v.is_object())
      if (auto label = v.find("label"); label != v.end() && label->is_string()) text = &*label;
    if (text) SHELL_TRY(NewLabel::from_argument(*text));
  }
  if (v.is_string()) return EventTarget{EventTarget::Kind::label, v.get<std::string>()};
  const std::string_view expected = for_listener ? "a label, or an object with the kind \"Any\" or with a label"
                                                 : "a label, or an object with the kind \"Any\" or \"App\" or with a label";
  if (!v.is_object()) return std::unexpected(invalid_type_reason(v, expected));
  auto label = v.find("label");
  const bool has_label = label != v.end() && label->is_string();
  auto kind = v.find("kind");
  if (kind == v.end() || kind->is_null()) {
    if (has_label) return EventTarget{EventTarget::Kind::label, label->get<std::string>()};
    return std::unexpected(invalid_type_reason(v, expected));
  }
  auto named = TargetKind::from_argument(*kind);
  if (!named) return std::unexpected("kind: " + named.error());
  if (named->value == Kind::any) return EventTarget{};
  if (named->value == Kind::app) {
    if (for_listener)
      return std::unexpected("the target kind \"App\" is the application's own listeners: a page listens with \"Any\" or a label");
    return EventTarget{EventTarget::Kind::app, {}};
  }
  if (!has_label) return std::unexpected("the target kind \"" + std::string(named->name()) + "\" needs a label");
  return EventTarget{EventTarget::Kind::label, label->get<std::string>()};
}

// "emit_to"'s target.
struct Target {
  EventTarget target;
  static std::expected<Target, std::string> from_argument(const nlohmann::json& v) {
    return Target{SHELL_TRY(read_target(v, false))};
  }
};

// "listen"'s target: what the listener hears, of the events that reach its web view.
struct ListenTarget {
  EventTarget target;
  static std::expected<ListenTarget, std::string> from_argument(const nlohmann::json& v) {
    return ListenTarget{SHELL_TRY(read_target(v, true))};
  }
};

// An event's name goes into the script of every delivery.
inline constexpr std::size_t max_event_name_bytes = 1024;
using EventName = ShownText<max_event_name_bytes>;

// What a page sends with an event, as JSON text. Every web view that listens is handed a script
// that holds it, on the main thread, so it is bounded: "the payload is more than 1048576 bytes
// of JSON, the most an event may carry".
inline constexpr std::size_t max_event_payload_bytes = std::size_t{1} << 20;
struct Payload {
  std::string text;
  static std::expected<Payload, std::string> from_argument(const nlohmann::json& v) {
    const auto refused = [] {
      return std::unexpected("the payload is more than " + std::to_string(max_event_payload_bytes) +
                             " bytes of JSON, the most an event may carry");
    };
    // A walk that stops at the bound refuses the largest before any text is made of them.
    if (json_larger_than(v, max_event_payload_bytes)) return refused();
    std::string text = json_text(v);
    if (text.size() > max_event_payload_bytes) return refused();
    return Payload{std::move(text)};
  }
};

struct ListenArgs {
  EventName event;
  std::uint64_t handler = 0;  // the page API's number for the handler
  std::optional<ListenTarget> target;  // left out: "Any"
  static constexpr auto fields() {
    return std::tuple{field("event", &ListenArgs::event), field("handler", &ListenArgs::handler),
                      field("target", &ListenArgs::target)};
  }
};

struct UnlistenArgs {
  std::string event;
  std::uint64_t eventId = 0;
  static constexpr auto fields() {
    return std::tuple{field("event", &UnlistenArgs::event), field("eventId", &UnlistenArgs::eventId)};
  }
};

struct EmitArgs {
  EventName event;
  std::optional<Payload> payload;
  static constexpr auto fields() {
    return std::tuple{field("event", &EmitArgs::event), field("payload", &EmitArgs::payload)};
  }
};

struct EmitToArgs {
  Target target;
  EventName event;
  std::optional<Payload> payload;
  static constexpr auto fields() {
    return std::tuple{field("target", &EmitToArgs::target), field("event", &EmitToArgs::event),
                      field("payload", &EmitToArgs::payload)};
  }
};

std::expected<EventBroadcaster*, std::string> broadcaster(const PageCall& call) {
  if (!call.app || !call.app->events) return std::unexpected("the application has no event broadcaster");
  return call.app->events.get();
}

CommandResult listen(PageCall& call, const ListenArgs& a) {
  auto events = SHELL_TRY(broadcaster(call));
  // The web view runs event deliveries in its main frame only; a sub-frame's handler would never
  // be called.
  if (!call.main_frame) return std::unexpected("events can be listened for only in a web view's main frame");
  std::optional<std::string> heard_label;
  if (a.target && a.target->target.kind == EventTarget::Kind::label) heard_label = a.target->target.label;
  auto id = SHELL_TRY(events->listen_page(call.webview_label, call.window_label, a.event.value, a.handler, call.document,
                                          std::move(heard_label)));
  return id;
}

CommandResult unlisten(PageCall& call, const UnlistenArgs& a) {
  auto events = SHELL_TRY(broadcaster(call));
  events->unlisten_page(call.webview_label, a.eventId);
  return nullptr;
}

CommandResult emit_event(const PageCall& call, const EventTarget& target, const std::string& event,
                         const std::optional<Payload>& payload) {
  auto events = SHELL_TRY(broadcaster(call));
  SHELL_TRY(page_may_send_event(event));
  SHELL_TRY(events->emit(target, event, payload ? payload->text : "null"));
  return nullptr;
}

CommandResult emit(PageCall& call, const EmitArgs& a) { return emit_event(call, EventTarget{}, a.event.value, a.payload); }

CommandResult emit_to(PageCall& call, const EmitToArgs& a) {
  return emit_event(call, a.target.target, a.event.value, a.payload);
}

constexpr CommandRow rows[] = {
    // The page keeps its listeners: the core page script writes these.
    command<&emit>("emit", {.by_hand = true}),
    command<&emit_to>("emit_to", {.by_hand = true}),
    command<&listen>("listen", {.by_hand = true}),
    command<&unlisten>("unlisten", {.by_hand = true}),
};

}  // namespace

std::shared_ptr<Service> make_event_service() { return std::make_shared<TableService>("event", rows); }

}  // namespace shell
