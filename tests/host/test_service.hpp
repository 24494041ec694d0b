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

#include "shell/acl/gate.hpp"
#include "shell/core/service.hpp"

#include <memory>

namespace test_host {

std::shared_ptr<shell::Service> make_test_service();
// `gate` with the grants of the test service added.
shell::PermissionGate with_test_grants(const shell::PermissionGate& gate);

}  // namespace test_host
