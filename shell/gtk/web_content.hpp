#pragma once
// What every web view of the application shares: the web context with the application content
// scheme, the asset scheme for local files, the bulk channel's bytes scheme, and the site's
// lasting storage.

#include "shell/core/calls/app.hpp"

#include <memory>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

class WebContent {
 public:
  explicit WebContent(AppHandle app);
  ~WebContent();
  WebContent(const WebContent&) = delete;
  WebContent& operator=(const WebContent&) = delete;

  WebKitWebContext* web_context() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
