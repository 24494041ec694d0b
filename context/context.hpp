#pragma once
// The context builder: makes the generated application context, the one read-only record that
// carries everything about the application fixed when it was built. It reads nothing at run
// time; a text of its own that does not parse is a fatal stop of the calling thread.

#include "shell/records/generated_context.hpp"

#include <array>
#include <span>
#include <string_view>

namespace context {

// The name to give the thread that runs the builder; its fatal-stop report names the thread.
inline constexpr std::string_view creation_thread_name = "context-create";

// The texts the builder parses. Tests hand in others to see the fatal stop.
struct ParsedTexts {
  std::string_view version = "1.0.0";
  std::array<std::string_view, 3> window_labels = {"*", "PreView", "main"};
  std::array<std::string_view, 4> remote_addresses = {"https://*:*", "file://*", "http://*:*", "asset://localhost/*"};
};

// Builds the context around `assets`, which it stores unchanged. On a parse failure it writes
// one report to standard error (thread name, source location, the parser's diagnostic) and
// throws shell::FatalStop.
shell::GeneratedContext build_context(shell::EmbeddedAssetTable assets);
shell::GeneratedContext build_context(shell::EmbeddedAssetTable assets, const ParsedTexts& texts);

// The page-side API scripts in their order: those of shell/js, then the plain entries of every
// page service, made from the native command tables when the program was built.
std::span<const std::string_view> page_api_scripts();

}  // namespace context
