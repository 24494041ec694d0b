// The bare baseline: one GTK window with a WebKitGTK web view on the address given as the first
// argument, of the size WIDTHxHEIGHT given as the second (the size the application's main window
// gets; 500x1080 without it), page console lines on standard error, and a message handler "echo"
// in the page's own world that answers every message with the message itself. With BARE_PAGE_API
// set in its environment, it also injects the page API's scripts and the relay as the application
// does (every frame, at document start, the relay in a world of its own): their share of start-up.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/context.hpp"
#include "shell/js/scripts.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_webview <address> [WIDTHxHEIGHT]\n");
    return 2;
  }
  int width = 500, height = 1080;
  if (argc > 2 && (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)) {
    std::fprintf(stderr, "bare_webview: not a size: %s\n", argv[2]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  if (std::getenv("BARE_PAGE_API")) {
    auto add = [ucm](std::string_view text, const char* world) {
      const std::string t(text);
      WebKitUserScript* s = world ? webkit_user_script_new_for_world(t.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
                                  : webkit_user_script_new(t.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    };
    for (auto script : context::page_api_scripts()) add(script, nullptr);
    add(shell::js::relay_script(), "bare-relay");
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
