#pragma once
// Where the web views of the application meet the page-command bridge and the event broadcaster:
// a relay's message becomes a page call, a web view's events reach its main frame, and a new
// document in the main frame or a web view that went away loses its page listeners and the
// resources of its documents.

#include "shell/core/calls/app.hpp"
#include "shell/core/calls/bridge.hpp"

#include <memory>
#include <string>

namespace shell {

class CallBatches;
class EventBroadcaster;
class WebView;

class PageChannel {
 public:
  // Makes the application's event broadcaster (app->events) and the bridge, whose local pages
  // are those of the application content address and of the shell's own schemes.
  PageChannel(const AppHandle& app, CommandDispatcher dispatcher);
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Main thread.
  void webview_created(const std::shared_ptr<WebView>& view);
  void message(const WebView& view, std::string_view message, Responder reply);
  void main_frame_document(const WebView& view);
  void webview_destroyed(const WebView& view);

 private:
  std::shared_ptr<EventBroadcaster> events_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<CallBatches> batches_;
  std::weak_ptr<App> app_;
};

}  // namespace shell
