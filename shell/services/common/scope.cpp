/*
 * Compiles scope pattern texts into components and matches normalised paths against them with one
 * wildcard routine, serving '*' within a component and '**' across components. PathScope lets a
 * path through when a named allow pattern, a picked grant or, failing both, an allow pattern
 * recompiled over the resolved folders covers it, and no deny pattern in either form matches. The
 * resolved patterns are built once, when a check first needs them.
 */
#include "shell/services/common/scope.hpp"

#include "shell/services/common/own_temporaries.hpp"

#include <cstddef>
#include <mutex>
#include <optional>

namespace shell::fs {
namespace {

// Calls `f` with each component of `path` that is not empty.
template <class F>
void each_component(std::string_view path, F f) {
  std::size_t pos = 0;
  // Looping while pos <= size reaches the last component; empty parts are skipped, so "//a/b/"
  // gives "a" then "b".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) f(path.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The components of `path`, without "." ones; ".." takes away the one before it and stays at
// the root.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  each_component(path, [&](std::string_view part) {
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (part != ".") {
      out.push_back(part);
    }
  });
  return out;
}

// The folder a variable stands for; null for a variable that names none of the application's.
const std::string* folder_of(std::string_view variable, const ScopeFolders& folders) {
  if (variable == "$APPCONFIG") return &folders.app_config;
  if (variable == "$APPDATA") return &folders.app_data;
  if (variable == "$APPLOCALDATA") return &folders.app_local_data;
  if (variable == "$APPCACHE") return &folders.app_cache;
  if (variable == "$APPLOG") return &folders.app_log;
  return nullptr;
}

// Wildcard matching with backtracking to the last star: linear in practice and never worse than
// the product of the two lengths, whatever a page sends. `is_star(i)` says whether pattern item
// i is the star; `same(i, j)` whether pattern item i matches subject item j.
template <class IsStar, class Same>
bool wildcard_match(std::size_t pattern_size, std::size_t subject_size, IsStar is_star, Same same) {
  std::size_t p = 0, s = 0;
  std::optional<std::size_t> star;
  std::size_t star_subject = 0;
  // E.g. glob "a*c" on "abc": 'a' matches, the star is noted at s=1, 'c' fails on 'b', so the star
  // takes 'b' and s becomes 2, then 'c' matches and p ends at 3.
  while (s < subject_size) {
    if (p < pattern_size && is_star(p)) {
      star = p++;
      star_subject = s;
    } else if (p < pattern_size && same(p, s)) {
      ++p;
      ++s;
    } else if (star) {
      // Each retry lets the last star take one more item, so s never returns below star_subject.
      p = *star + 1;
      s = ++star_subject;
    } else {
      return false;
    }
  }
  while (p < pattern_size && is_star(p)) ++p;
  return p == pattern_size;
}

bool part_matches(const PatternPart& part, std::string_view component) {
  // Literal parts compare as text, so a '*' in a folder's path, which compile_pattern keeps
  // literal, matches only itself.
  if (part.kind == PatternPart::Kind::literal) return part.text == component;
  const std::string& glob = part.text;
  return wildcard_match(
      glob.size(), component.size(), [&](std::size_t i) { return glob[i] == '*'; },
      [&](std::size_t i, std::size_t j) { return glob[i] == component[j]; });
}

std::vector<PathPattern> compile_all(const std::vector<std::string>& texts, const ScopeFolders& folders) {
  std::vector<PathPattern> out;
  out.reserve(texts.size());
  // One pattern for each text, in their order: compile_moved pairs texts[i] with named[i].
  for (const auto& text : texts) out.push_back(compile_pattern(text, folders));
  return out;
}

// Those of `texts` that name another place over `real` than over `named`, over `real`.
std::vector<PathPattern> compile_moved(const std::vector<std::string>& texts, const std::vector<PathPattern>& named,
                                       const ScopeFolders& real) {
  std::vector<PathPattern> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PathPattern p = compile_pattern(texts[i], real);
    // Kept only when resolving the folders changes it, as with "$APPDATA/x" when app_data resolves
    // elsewhere; absolute patterns compile alike and drop out, so no pattern is checked twice.
    if (p.never != named[i].never || p.parts != named[i].parts) out.push_back(std::move(p));
  }
  return out;
}

bool any_matches(const std::vector<PathPattern>& patterns, std::string_view path) {
  for (const auto& p : patterns)
    if (pattern_matches(p, path)) return true;
  return false;
}

std::string_view parent_text(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_text(std::string_view path) { return path.substr(path.rfind('/') + 1); }

bool is_temp_name_of(std::string_view candidate, std::string_view name) {
  const std::string prefix = temp_name_prefix(name);
  // E.g. for "out.txt" the prefix ".out.txt." has 9 characters, so a candidate must have 9 + 21 =
  // 30, begin with it and have the temporary form.
  return candidate.size() == prefix.size() + temp_name_tail && candidate.starts_with(prefix) && looks_temporary(candidate);
}

bool grant_covers(const PathGrant& g, std::string_view path) {
  if (path == g.path) return true;
  switch (g.kind) {
    case PathGrant::Kind::file:
      return false;
    case PathGrant::Kind::folder:
      // The '/' check keeps a grant of "/a/b" from covering "/a/bc"; the root covers every path.
      return g.path == "/" || (path.starts_with(g.path) && path.size() > g.path.size() && path[g.path.size()] == '/');
    case PathGrant::Kind::save_target:
      // A save target covers itself and the temporary files of its name in the same folder, not
      // other files there.
      return parent_text(path) == parent_text(g.path) && is_temp_name_of(name_text(path), name_text(g.path));
  }
  return false;
}

}  // namespace

// Only the name's first 200 bytes go in; is_temp_name_of builds the same prefix, so a long name
// still matches its own temporaries.
std::string temp_name_prefix(std::string_view name) { return "." + std::string(name.substr(0, 200)) + "."; }

ScopeFolders scope_folders_of(const StandardFolders& folders) {
  return {folders.app_config, folders.app_data, folders.app_local_data, folders.app_cache, folders.app_log};
}

PathPattern compile_pattern(std::string_view text, const ScopeFolders& folders) {
  PathPattern pattern;
  std::string_view rest = text;
  if (text.starts_with('$')) {
    std::size_t end = 1;
    while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z') ++end;
    const std::string* folder = folder_of(text.substr(0, end), folders);
    rest = text.substr(end);
    // The folder must be a real absolute one, and the variable a whole component.
    if (!folder || !folder->starts_with('/') || !(rest.empty() || rest.starts_with('/'))) {
      pattern.never = true;
      return pattern;
    }
    // The folder's components go in as literals, so a '*' or "**" in its path is never a wildcard.
    for (auto part : components(*folder)) pattern.parts.push_back({PatternPart::Kind::literal, std::string(part)});
  } else if (!text.starts_with('/')) {
    pattern.never = true;
    return pattern;
  }
  // The rest is normalised onto the folder: a ".." may take away the folder's last component.
  each_component(rest, [&](std::string_view part) {
    using Kind = PatternPart::Kind;
    if (part == ".") return;
    if (part == "..") {
      if (!pattern.parts.empty()) pattern.parts.pop_back();
      return;
    }
    // Only a whole "**" spans components; in "a**" each star stays within one component.
    const Kind kind = part == "**" ? Kind::any_depth : part.find('*') != std::string_view::npos ? Kind::glob : Kind::literal;
    pattern.parts.push_back({kind, kind == Kind::any_depth ? std::string() : std::string(part)});
  });
  return pattern;
}

bool pattern_matches(const PathPattern& pattern, std::string_view path) {
  if (pattern.never || !path.starts_with('/')) return false;
  const auto subject = components(path);
  const auto& parts = pattern.parts;
  // Here the items are components: "**" plays the star, and every other part must match exactly
  // one component.
  return wildcard_match(
      parts.size(), subject.size(), [&](std::size_t i) { return parts[i].kind == PatternPart::Kind::any_depth; },
      [&](std::size_t i, std::size_t j) { return part_matches(parts[i], subject[j]); });
}

struct PathScope::Real {
  std::vector<std::string> allow, deny;
  ScopeFolders folders;
  FolderResolver resolver;
  std::once_flag once;
  Patterns patterns;
};

PathScope::PathScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                     const ScopeFolders& folders, std::vector<PathGrant> grants, FolderResolver resolver)
    : named_{compile_all(allow, folders), compile_all(deny, folders)}, grants_(std::move(grants)) {
  if (!resolver) return;
  real_ = std::make_shared<Real>();
  real_->allow = allow;
  real_->deny = deny;
  real_->folders = folders;
  real_->resolver = resolver;
}

const PathScope::Patterns* PathScope::real_patterns() const {
  if (!real_) return nullptr;
  Real& r = *real_;
  // call_once runs the resolver at most once, however many threads check at the same time; should
  // it throw, a later check tries again.
  std::call_once(r.once, [&] {
    const ScopeFolders real = r.resolver(r.folders);
    r.patterns = {compile_moved(r.allow, named_.allow, real), compile_moved(r.deny, named_.deny, real)};
  });
  return &r.patterns;
}

bool PathScope::allows(std::string_view path) const {
  if (!path.starts_with('/')) return false;
  bool allowed = any_matches(named_.allow, path);
  for (std::size_t i = 0; !allowed && i < grants_.size(); ++i) allowed = grant_covers(grants_[i], path);
  if (!allowed) {
    // The resolved allow patterns are tried only after the named patterns and grants fail, so a
    // path that those allow never makes the resolver run.
    const Patterns* real = real_patterns();
    if (!real || !any_matches(real->allow, path)) return false;
  }
  if (any_matches(named_.deny, path)) return false;
  // With no deny texts there are no resolved deny patterns either, so the resolver is not run for
  // them.
  if (!named_.deny.empty())
    if (const Patterns* real = real_patterns(); real && any_matches(real->deny, path)) return false;
  return true;
}

std::string normalize_absolute(std::string_view path) {
  std::string out;
  // E.g. "//a/./b/../c/" gives "/a/c"; an empty path or "/.." gives "/".
  for (auto part : components(path)) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out + "\"";
}

std::string outside_scope_text(std::string_view path) {
  return "the path " + quoted_path(path) + " is outside the allowed scope of the file-system service";
}

}  // namespace shell::fs
