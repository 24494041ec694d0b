// The file-system service "fs": files and folders within the scope that the permission gate hands
// each call (scope.hpp). Every path argument is a ScopedPath, which only its own check lets a
// command reach; the file work (file_ops.hpp) runs on the task runner.
#include "shell/services/fs/file_ops.hpp"
#include "shell/services/fs/scoped_path.hpp"
#include "shell/services/services.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace shell {
namespace {

using fs::Follow;
using fs::ScopedPath;

struct PathArgs {
  ScopedPath path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

struct MkdirOptions {
  std::optional<bool> recursive;
  std::optional<std::uint32_t> mode;
  static constexpr auto fields() {
    return std::tuple{field("recursive", &MkdirOptions::recursive), field("mode", &MkdirOptions::mode)};
  }
};
struct MkdirArgs {
  ScopedPath path;
  std::optional<MkdirOptions> options;
  static constexpr auto fields() { return std::tuple{field("path", &MkdirArgs::path), field("options", &MkdirArgs::options)}; }
};

struct RemoveOptions {
  std::optional<bool> recursive;
  static constexpr auto fields() { return std::tuple{field("recursive", &RemoveOptions::recursive)}; }
};
struct RemoveArgs {
  ScopedPath path;
  std::optional<RemoveOptions> options;
  static constexpr auto fields() { return std::tuple{field("path", &RemoveArgs::path), field("options", &RemoveArgs::options)}; }
};

struct RenameArgs {
  ScopedPath old_path;
  ScopedPath new_path;
  static constexpr auto fields() {
    return std::tuple{field("oldPath", &RenameArgs::old_path), field("newPath", &RenameArgs::new_path)};
  }
};

struct CopyArgs {
  ScopedPath from_path;
  ScopedPath to_path;
  static constexpr auto fields() {
    return std::tuple{field("fromPath", &CopyArgs::from_path), field("toPath", &CopyArgs::to_path)};
  }
};

struct TruncateArgs {
  ScopedPath path;
  std::optional<std::uint64_t> len;
  static constexpr auto fields() { return std::tuple{field("path", &TruncateArgs::path), field("len", &TruncateArgs::len)}; }
};

struct WriteOptions {
  std::optional<bool> append;
  std::optional<bool> create;
  std::optional<bool> create_new;
  std::optional<std::uint32_t> mode;
  static constexpr auto fields() {
    return std::tuple{field("append", &WriteOptions::append), field("create", &WriteOptions::create),
                      field("createNew", &WriteOptions::create_new), field("mode", &WriteOptions::mode)};
  }
};
struct WriteTextArgs {
  ScopedPath path;
  std::string data;
  std::optional<WriteOptions> options;
  static constexpr auto fields() {
    return std::tuple{field("path", &WriteTextArgs::path), field("data", &WriteTextArgs::data),
                      field("options", &WriteTextArgs::options)};
  }
};

CommandResult answer(fs::Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

// The target of `path` for the command, or the refusal; then `work` on it.
template <class Work>
CommandResult on_target(const ScopedPath& path, std::string_view operation, Follow follow, Work work) {
  auto scope = path.scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto target = path.target(*scope, operation, follow);
  if (!target) return std::unexpected(std::move(target.error()));
  return answer(work(*scope, *target));
}

template <class Work>
CommandResult on_two_targets(const ScopedPath& from, const ScopedPath& to, std::string_view operation, Follow follow,
                             Work work) {
  auto scope = from.scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto a = from.target(*scope, operation, follow);
  if (!a) return std::unexpected(std::move(a.error()));
  // The destination is replaced, not written through: a link there is itself the target.
  auto b = to.target(*scope, operation, Follow::no);
  if (!b) return std::unexpected(std::move(b.error()));
  return answer(work(*scope, *a, *b));
}

CommandResult fs_stat(PageCall&, const PathArgs& a) {
  return on_target(a.path, "stat", Follow::yes, [](auto&, auto& t) { return fs::stat_target(t, "stat"); });
}

CommandResult fs_lstat(PageCall&, const PathArgs& a) {
  return on_target(a.path, "lstat", Follow::no, [](auto&, auto& t) { return fs::stat_target(t, "lstat"); });
}

CommandResult fs_exists(PageCall&, const PathArgs& a) {
  auto scope = a.path.scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  int err = 0;
  auto target = a.path.target(*scope, "exists", Follow::yes, &err);
  if (!target) {
    // A missing folder on the way means nothing is there; a refusal stays a refusal.
    if (err == ENOENT || err == ENOTDIR) return false;
    return std::unexpected(std::move(target.error()));
  }
  return answer(fs::exists_target(*target, "exists"));
}

CommandResult fs_read_dir(PageCall&, const PathArgs& a) {
  return on_target(a.path, "read_dir", Follow::yes, [](auto&, auto& t) { return fs::read_folder(t, "read_dir"); });
}

CommandResult fs_mkdir(PageCall&, const MkdirArgs& a) {
  const MkdirOptions options = a.options.value_or(MkdirOptions{});
  auto scope = a.path.scope();
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto path = a.path.locate(*scope);
  if (!path) return std::unexpected(std::move(path.error()));
  return answer(fs::make_folder(scope->scope, *path, options.recursive.value_or(false), options.mode, "mkdir"));
}

CommandResult fs_remove(PageCall&, const RemoveArgs& a) {
  const bool recursive = a.options && a.options->recursive.value_or(false);
  return on_target(a.path, "remove", Follow::no,
                   [&](auto& s, auto& t) { return fs::remove_target(s.scope, t, recursive, "remove"); });
}

CommandResult fs_rename(PageCall&, const RenameArgs& a) {
  return on_two_targets(a.old_path, a.new_path, "rename", Follow::no,
                        [](auto& s, auto& from, auto& to) { return fs::rename_target(s.scope, from, to, "rename"); });
}

CommandResult fs_copy_file(PageCall&, const CopyArgs& a) {
  return on_two_targets(a.from_path, a.to_path, "copy_file", Follow::yes,
                        [](auto& s, auto& from, auto& to) { return fs::copy_file(s.scope, from, to, "copy_file"); });
}

CommandResult fs_truncate(PageCall&, const TruncateArgs& a) {
  return on_target(a.path, "truncate", Follow::yes,
                   [&](auto&, auto& t) { return fs::truncate_target(t, a.len.value_or(0), "truncate"); });
}

CommandResult fs_size(PageCall&, const PathArgs& a) {
  return on_target(a.path, "size", Follow::yes, [](auto& s, auto& t) { return fs::size_of(s.scope, t, "size"); });
}

CommandResult fs_read_text_file(PageCall&, const PathArgs& a) {
  return on_target(a.path, "read_text_file", Follow::yes, [](auto&, auto& t) { return fs::read_text(t, "read_text_file"); });
}

CommandResult fs_write_text_file(PageCall&, const WriteTextArgs& a) {
  const WriteOptions o = a.options.value_or(WriteOptions{});
  const fs::WriteOptions options{.append = o.append.value_or(false),
                                 .create = o.create.value_or(true),
                                 .create_new = o.create_new.value_or(false),
                                 .mode = o.mode};
  return on_target(a.path, "write_text_file", Follow::yes, [&](auto& s, auto& t) {
    return fs::write_data(s.scope, t, a.data, options, "write_text_file");
  });
}

constexpr CommandRow rows[] = {
    command<&fs_copy_file>("copy_file", RunsOn::task),
    command<&fs_exists>("exists", RunsOn::task),
    command<&fs_lstat>("lstat", RunsOn::task),
    command<&fs_mkdir>("mkdir", RunsOn::task),
    command<&fs_read_dir>("read_dir", RunsOn::task),
    command<&fs_read_text_file>("read_text_file", RunsOn::task),
    command<&fs_remove>("remove", RunsOn::task),
    command<&fs_rename>("rename", RunsOn::task),
    command<&fs_size>("size", RunsOn::task),
    command<&fs_stat>("stat", RunsOn::task),
    command<&fs_truncate>("truncate", RunsOn::task),
    command<&fs_write_text_file>("write_text_file", RunsOn::task),
};

}  // namespace

std::shared_ptr<Service> make_fs_service() { return std::make_shared<TableService>("fs", rows); }

}  // namespace shell
