#pragma once
// The bulk channel's scheme on WebKitGTK (shell/core/bytes/bulk.hpp): "bytes://localhost/<ticket>?doc=
// <document token>", fetched by the relay from its own script world.

#include "shell/core/calls/app.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

// Registers the scheme in `context` for the tickets of `app`. The scheme is secure (an https
// page may fetch it) and open to cross-origin requests, which it answers for any origin: the
// ticket is what admits a request. It is not local, which remote pages could not load.
void register_bytes_scheme(WebKitWebContext* context, const AppHandle& app);

}  // namespace shell
