#pragma once
// The window operations that code outside the windowing backend uses. The backend implements
// them; from a worker thread each operation travels to the event loop as a message and takes
// effect in the order sent.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// A window by its label; operations on a window that no longer exists fail.
struct WindowHandle {
  std::string label;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual std::vector<WindowHandle> list_windows() = 0;
  virtual std::optional<WindowHandle> find_window(const std::string& label) = 0;
  virtual std::expected<void, std::string> unminimize_window(const WindowHandle&) = 0;
  virtual std::expected<void, std::string> focus_window(const WindowHandle&) = 0;
};

}  // namespace shell
