#pragma once
// The event broadcaster: delivers a named event with a JSON payload to the page listeners of
// every web view (queued for the main thread) and to native listeners.

#include "shell/core/app.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace shell {

// Letters, digits, "-", "/", ":" and "_"; not empty.
bool is_valid_event_name(std::string_view name);

// Writes a payload as JSON text into `out` (appending). Lets a caller write keys in its own
// order, which a JSON value (whose objects sort their keys) would not keep.
using PayloadWriter = std::function<void(std::string& out)>;

// Broadcasts `name` to every listener of the application. The payload is written once and that
// one text is handed to every listener. Fails for a bad name, or when the main thread's queue no
// longer takes messages.
std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 std::string payload_json);
std::expected<void, std::string> broadcast_event(const AppHandle& app, std::string_view name,
                                                 const PayloadWriter& write_payload);

}  // namespace shell
