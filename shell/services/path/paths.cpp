/*
 * Works on path texts with string scans alone, and only working_folder asks the system, through
 * getcwd. basename, dirname and extname all first drop trailing slashes, and extname works on
 * basename's result. join, resolve and resolve_directory build a joined text and pass it through
 * normalize. resolve_directory judges containment by comparing normalised texts, never by looking
 * at the disk.
 */
#include "shell/services/path/paths.hpp"

#include "shell/core/calls/arguments.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace shell::paths {
namespace {

// The end of `path` without its trailing "/" (0 when it is only "/").
std::size_t end_without_trailing_slashes(std::string_view path) {
  // Example: "a/b//" gives 3, the position just past "b".
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  return end;
}

bool only_dots(std::string_view text) { return text.find_first_not_of('.') == std::string_view::npos; }

}  // namespace

std::string basename(std::string_view path) {
  const std::size_t end = end_without_trailing_slashes(path);
  if (end == 0) return {};
  // rfind starts at end - 1, so it only sees the part before the dropped slashes. For "a/b//" the
  // slash is at 1 and the result is path[2,3) = "b".
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end - start));
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t end = end_without_trailing_slashes(path);
  if (end == 0) return "/";
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return ".";
  // Runs of '/' before the last component go too: "a//b" -> "a", and "//a" -> "/".
  const std::size_t parent_end = end_without_trailing_slashes(path.substr(0, slash));
  if (parent_end == 0) return "/";
  return std::string(path.substr(0, parent_end));
}

std::string extname(std::string_view path) {
  const std::string base = basename(path);
  // only_dots is checked first so that ".." is not read as the extension "." (rfind would find the
  // dot at 1). An empty base also ends here.
  if (only_dots(base)) return {};
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base.substr(dot);
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  // The test is <= so the component after the last '/' is read. A path ending in '/' gets one last
  // empty component at its size.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // A '..' cancels a kept name but not an earlier '..', so "../../a" keeps both. In an
      // absolute path a '..' with nothing left is dropped, because the root has no parent.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(component);
      continue;
    }
    kept.push_back(component);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  // Example: "/a/b/" stays "/a/b/", while "/" stays "/" rather than becoming "//".
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Empty parts add no slash. A later absolute part only brings one more '/', which normalize
    // folds: ("a", "/b") -> "a//b" -> "a/b".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view working_folder) {
  // Only the parts from the last absolute one on count; joining them front to back keeps the
  // cost linear in the call's size, which a page chooses.
  std::size_t first = 0;
  bool absolute = false;
  // Scanning from the end, the first absolute part found is the last one, and the parts before it
  // are never read.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (is_absolute(parts[i])) {
      first = i;
      absolute = true;
      break;
    }
  }
  std::string joined = absolute ? std::string() : std::string(working_folder);
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += parts[i];
  }
  std::string out = normalize(joined);
  // The trailing slash that normalize keeps is cut, except when the result is "/" alone: ("/a/")
  // -> "/a".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<std::string, std::string> working_folder() {
  // getcwd fails with ERANGE while the buffer is too small. The buffer doubles from 4096 bytes
  // until the name fits, and any other error ends the loop with the system's reason.
  std::vector<char> buffer(4096);
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return std::unexpected("cannot read the working folder: " + std::string(std::strerror(errno)));
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::expected<std::string, std::string> resolve_directory(const StandardFolders& folders, std::string_view name,
                                                          std::optional<std::string_view> path) {
  // The answer is a file name: a NUL byte would cut it short wherever it is used.
  if (name.find('\0') != std::string_view::npos || (path && path->find('\0') != std::string_view::npos))
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  const auto folder = folder_from_name(name);
  // The error lists the folder names that are accepted.
  if (!folder) return std::unexpected(not_a_choice_reason(nlohmann::json(std::string(name)), folder_names()));
  auto base = folder_path(folders, *folder);
  // A failed folder lookup passes on unchanged. With no path, or an empty one, the folder comes
  // back exactly as folder_path gave it, without normalising.
  if (!base || !path || path->empty()) return base;
  if (is_absolute(*path))
    return std::unexpected("the path \"" + std::string(*path) + "\" is absolute: give one relative to the " +
                           std::string(name) + " folder");
  // Where the path leads counts, not the way there: "a/../b" stays inside, "../x" does not.
  std::string inside = normalize(*base);
  // Trailing slashes are cut, but at least one character stays so a root folder remains "/". For
  // an all-slash text, find_last_not_of gives npos, npos + 1 wraps to 0, and max makes it 1.
  inside.resize(std::max<std::size_t>(1, inside.find_last_not_of('/') + 1));
  const std::string parts[] = {std::move(*base), std::string(*path)};
  std::string joined = join(parts);
  // A '/' or the end must follow the prefix, so "/database" is not inside "/data". Example: base
  // "/d" with path "../x" joins to "/x", which does not start with "/d", so it is refused.
  const bool within = inside == "/" || (joined.starts_with(inside) &&
                                        (joined.size() == inside.size() || joined[inside.size()] == '/'));
  if (!within)
    return std::unexpected("the path " + std::string(*path) + " leads out of the " + std::string(name) + " folder");
  return joined;
}

}  // namespace shell::paths
