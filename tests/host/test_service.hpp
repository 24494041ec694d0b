#pragma once
// The test host's own page service "test", granted like the key-value store's "get" (to local
// pages and to https, http, file and asset pages, in every window):
//   plugin:test|echo  {value}  the value
//   plugin:test|bytes {size}   an ArrayBuffer of `size` bytes, byte i being (i * 7) mod 256
//   plugin:test|upload <bytes>   {"length": n, "sum": the bytes' sum}
//   plugin:test|hold  {}       a resource id of a new resource of the calling document
//   plugin:test|held  {}       how many resources the table holds, of any document
//   plugin:test|hold_at_gate {gate}  waits at the gate; once it opens, a resource id of a new
//                              resource of the calling document, made then
//   plugin:test|waiting {gate} how many calls wait at the gate
//   plugin:test|open_gate {gate}  opens the gate: the calls waiting there make their resources
//                              (each a resource of the document that made the call, live or gone)
//                              and are answered; answers how many there were
//   plugin:test|open_stream {count, size, text?}  a resource id of a new test stream of the
//                              calling document: a task pushes `count` chunks of `size` bytes
//                              (byte i of chunk j is (i + j) mod 256), or with `text` true texts
//                              of `size` letters ("a" for chunk 0, "b" for chunk 1, ...), then
//                              ends; closing the stream stops the task
//   plugin:test|read_stream {rid}  the stream's next chunk (shell/core/calls/stream.hpp)
//   plugin:test|streams {}     how many test streams exist, open or still being let go of
//   plugin:test|saves_held {}  how many saves of store files named "held_*" wait: each waits
//                              until the page calls release_saves (or a minute has passed)
//   plugin:test|release_saves {}  lets every save of those files go on, now and from now on
//   plugin:test|hold_store {path}  holds the open store of that file (relative to the data
//                              folder) as a long listing or save would: its lock and the registry
//                              of open stores, from a thread of its own; answers true once held
//   plugin:test|release_store {}  lets the held store go (or it goes by itself after a minute);
//                              answers whether it was held
//   plugin:test|main_loop {}   the main loop since the last ask: {iterations, longestCpuMs,
//                              longestWallMs} (the longest stretch between two waits for events,
//                              in the main thread's processor time and in time passed), and
//                              cpuMs, the main thread's processor time so far

#include "shell/acl/gate.hpp"
#include "shell/core/calls/service.hpp"

#include <memory>

namespace test_host {

// Adds the test service to the application's built-in services, and holds the key-value store's
// saves of "held_*" files for it. Before the first store opens.
void install_test_service(const shell::AppHandle& app);
// `gate` with the grants of the test service added.
shell::PermissionGate with_test_grants(const shell::PermissionGate& gate);

}  // namespace test_host
