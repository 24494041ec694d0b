/*
 * Holds the core side of every web view. The public operations of WebView run on the main thread,
 * answer "gone" once notify_destroyed has run, and otherwise pass to the backend's `*_impl`; a
 * backend that has not overridden one answers that it cannot. The notify functions forward what
 * the engine reports to the PageChannel. PageChannel installs the application's event broadcaster
 * and a Bridge that serves the app and asset schemes, routes each relay message through the call
 * batches or to the bridge, and closes a web view's listeners, batches, resources and tickets when
 * its main document is replaced or the view ends.
 */
#include "shell/core/platform/webview.hpp"

#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/call_batch.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/lifetime/main_queue.hpp"
#include "shell/core/calls/page_channel.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/core/platform/schemes.hpp"
#include "shell/records/generated_context.hpp"

namespace shell {

WebView::WebView(std::string l, std::string w, std::shared_ptr<PageChannel> channel)
    : label(std::move(l)), window_label(std::move(w)), channel_(std::move(channel)) {}

WebView::~WebView() = default;

std::string WebView::page_labels_script() const {
  // Each link of the `&&` chain stops the script quietly when the page API has not defined
  // `__place`. The labels are written as JSON strings, so labels "main" and "main" give
  // `window.__SHELL__&&window.__SHELL__.__place&&window.__SHELL__.__place("main","main");`.
  std::string script = "window.__SHELL__&&window.__SHELL__.__place&&window.__SHELL__.__place(";
  append_json_string(script, label);
  script += ',';
  append_json_string(script, window_label);
  script += ");";
  return script;
}

void WebView::run_shell_script(std::string script) {
  // The queued task holds only a weak handle, so it does not keep the view alive. It checks
  // destroyed_ when it runs on the main thread, so a script queued before notify_destroyed is
  // dropped.
  std::weak_ptr<WebView> weak = weak_from_this();
  (void)run_on_main([weak, script = std::move(script)] {
    if (auto v = weak.lock(); v && !v->destroyed_) v->run_shell_script_impl(script);
  });
}

namespace {
const std::string cannot = "the web view backend cannot do this";
const std::string gone = "the web view has closed";
}  // namespace

std::expected<WebViewBounds, std::string> WebView::bounds() {
  SHELL_MAIN_THREAD_ONLY();
  // Once notify_destroyed has run, nothing more reaches the backend.
  if (destroyed_) return std::unexpected(gone);
  return bounds_impl();
}
double WebView::scale_factor() {
  SHELL_MAIN_THREAD_ONLY();
  // There is no error channel here, so a closed view reports a factor of 1.
  return destroyed_ ? 1 : scale_factor_impl();
}
WebViewResult WebView::set_bounds(const WebViewBounds& b) {
  SHELL_MAIN_THREAD_ONLY();
  if (destroyed_) return std::unexpected(gone);
  // The view a window was built with has the window's own label and follows the window's size.
  if (fills_window())
    return std::unexpected("the web view \"" + label + "\" fills its window; move or resize the window instead");
  return set_bounds_impl(b);
}
WebViewResult WebView::focus() {
  SHELL_MAIN_THREAD_ONLY();
  return destroyed_ ? WebViewResult(std::unexpected(gone)) : focus_impl();
}
WebViewResult WebView::set_zoom(double zoom) {
  SHELL_MAIN_THREAD_ONLY();
  return destroyed_ ? WebViewResult(std::unexpected(gone)) : set_zoom_impl(zoom);
}
WebViewResult WebView::set_background_color(const Color& color) {
  SHELL_MAIN_THREAD_ONLY();
  return destroyed_ ? WebViewResult(std::unexpected(gone)) : set_background_color_impl(color);
}
WebViewResult WebView::toggle_inspector() {
  SHELL_MAIN_THREAD_ONLY();
  return destroyed_ ? WebViewResult(std::unexpected(gone)) : toggle_inspector_impl();
}
void WebView::print(std::function<void(WebViewResult)> done) {
  SHELL_MAIN_THREAD_ONLY();
  // When the view is already gone, `done` runs at once, before print returns.
  if (destroyed_) return done(std::unexpected(gone));
  print_impl(std::move(done));
}

// The defaults for a backend that overrides none of these: each answers with `cannot`, and
// print_impl passes that to `done`.
std::expected<WebViewBounds, std::string> WebView::bounds_impl() { return std::unexpected(cannot); }
WebViewResult WebView::set_bounds_impl(const WebViewBounds&) { return std::unexpected(cannot); }
WebViewResult WebView::focus_impl() { return std::unexpected(cannot); }
WebViewResult WebView::set_zoom_impl(double) { return std::unexpected(cannot); }
WebViewResult WebView::set_background_color_impl(const Color&) { return std::unexpected(cannot); }
WebViewResult WebView::toggle_inspector_impl() { return std::unexpected(cannot); }
void WebView::print_impl(std::function<void(WebViewResult)> done) { done(std::unexpected(cannot)); }

void WebView::notify_created() {
  SHELL_MAIN_THREAD_ONLY();
  // shared_from_this needs the view to be owned by a shared_ptr by the time the backend calls
  // this.
  if (channel_) channel_->webview_created(shared_from_this());
}

void WebView::notify_message(std::string message, MessageReply reply) {
  SHELL_MAIN_THREAD_ONLY();
  if (!channel_) return;
  // The answer may come from any thread; the backend's reply runs on the main thread.
  auto shared = std::make_shared<MessageReply>(std::move(reply));
  // Every task that respond posts holds the one backend reply through the shared pointer instead
  // of a copy of it.
  Responder respond = [shared](bool ok, std::string json) {
    (void)run_on_main([shared, ok, json = std::move(json)] { (*shared)(ok, json); });
  };
  channel_->message(*this, message, std::move(respond));
}

void WebView::notify_main_frame_document() {
  SHELL_MAIN_THREAD_ONLY();
  if (channel_) channel_->main_frame_document(*this);
}

void WebView::notify_destroyed() {
  SHELL_MAIN_THREAD_ONLY();
  // A second report does nothing, so the channel hears of the end only once.
  if (destroyed_) return;
  destroyed_ = true;
  if (channel_) channel_->webview_destroyed(*this);
}

// --- PageChannel ---

PageChannel::PageChannel(const AppHandle& app, CommandDispatcher dispatcher) {
  // The broadcaster is stored in the application as well, so the application's events reach the
  // web views attached below.
  events_ = std::make_shared<EventBroadcaster>();
  app->events = events_;
  app_ = app;
  bridge_ = std::make_shared<Bridge>(app, app->context->gate);
  (void)bridge_->set_content_address(std::string(app_content_scheme) + "://" + app_content_host);
  bridge_->register_custom_scheme(app_content_scheme);
  bridge_->register_custom_scheme(asset_scheme);
  bridge_->set_command_dispatcher(std::move(dispatcher));
  batches_ = std::make_shared<CallBatches>();
}

PageChannel::~PageChannel() = default;

// The broadcaster holds the view only weakly, so its deliveries never keep a closed view alive.
void PageChannel::webview_created(const std::shared_ptr<WebView>& view) {
  std::weak_ptr<WebView> weak = view;
  events_->attach_webview(view->label, [weak](std::string script) {
    if (auto v = weak.lock()) v->run_shell_script(std::move(script));
  });
}

void PageChannel::message(const WebView& view, std::string_view message, Responder reply) {
  // `failed` is copied before `reply` is moved away, so the catch block still has a responder.
  reply = reply_once(std::move(reply));
  auto failed = reply;
  try {
    // Passes a single message to the bridge, together with the window and web view it came from.
    auto one = [&](std::string_view text, Responder r) {
      bridge_->handle_message(text, view.window_label, view.label, std::move(r));
    };
    // When handle returns true, the batches have taken the message and it goes no further.
    if (batches_->handle(message, view.label, reply, one)) return;
    // Answers that wait for a document that went go with it.
    if (message.starts_with(R"({"note":)")) {
      if (auto note = parse_bridge_message(message); note && note->note == BridgeMessage::Note::gone)
        batches_->close_document(view.label, note->document);
    }
    one(message, std::move(reply));
  } catch (...) {
    // Nothing leaves for the event loop (a batch that found no memory): the message fails.
    try {
      // The inner try keeps a throwing responder from leaving this function.
      failed(false, "invalid message from the page: " + failure_text(std::current_exception()));
    } catch (...) {
    }
  }
}

void PageChannel::main_frame_document(const WebView& view) {
  // Only the page listeners go; the view stays attached for later deliveries to the new document.
  events_->drop_page_listeners(view.label);
  batches_->close_webview(view.label);
  // A new page replaced the main frame's document and every frame in it: what they held goes,
  // and what a task makes for them later goes at once. The engine reports the commit before the
  // new document's first message.
  if (auto app = app_.lock()) {
    app->resources->close_webview(view.label);
    app->tickets->close_webview(view.label);
  }
}

void PageChannel::webview_destroyed(const WebView& view) {
  // Unlike a new document, the end of the view detaches it from the broadcaster entirely.
  events_->detach_webview(view.label);
  batches_->close_webview(view.label);
  // What the web view's documents held goes with it.
  if (auto app = app_.lock()) {
    app->resources->close_webview(view.label);
    app->tickets->close_webview(view.label);
  }
}

}  // namespace shell
