// The file-system service "fs": files and folders within the scope that the permission gate hands
// each call (scope.hpp). Every path argument is a ScopedPath, which only its own check lets a
// command reach; the file work (file_ops.hpp, handles.hpp) runs on the task runner.
#include "shell/core/bytes/byte_pipe.hpp"
#include "shell/base/try.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/events.hpp"
#include "shell/core/calls/stream.hpp"
#include "shell/services/common/file_ops.hpp"
#include "shell/services/common/scoped_path.hpp"
#include "shell/services/fs/fs_arguments.hpp"
#include "shell/services/fs/fs_service.hpp"
#include "shell/services/fs/handles.hpp"
#include "shell/services/fs/watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace shell {
namespace {

using namespace fs_arguments;
using fs::Access;
using fs::Follow;
using fs::ScopedPath;

CommandResult answer(fs::Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}
CommandResult answer(CommandResult result) { return result; }

// The target of `path` for the command, or the refusal; then `work` on it.
template <class Work>
CommandResult on_target(const ScopedPath& path, Access access, Follow follow, Work work) {
  auto scope = path.scope(access);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto target = path.target(*scope, follow);
  if (!target) return std::unexpected(std::move(target.error()));
  return answer(work(*scope, *target));
}

// `work` gets the destination's scope, which holds what it writes.
template <class Work>
CommandResult on_two_targets(const ScopedPath& from, Access from_access, const ScopedPath& to, Access to_access, Follow follow, Work work) {
  auto from_scope = from.scope(from_access);
  if (!from_scope) return std::unexpected(std::move(from_scope.error()));
  auto a = from.target(*from_scope, follow);
  if (!a) return std::unexpected(std::move(a.error()));
  auto to_scope = to.scope(to_access);
  if (!to_scope) return std::unexpected(std::move(to_scope.error()));
  // The destination is replaced, not written through: a link there is itself the target.
  auto b = to.target(*to_scope, Follow::no);
  if (!b) return std::unexpected(std::move(b.error()));
  return answer(work(*to_scope, *a, *b));
}

CommandResult fs_stat(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [](auto&, auto& t) { return fs::stat_target(t); });
}

CommandResult fs_lstat(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::no, [](auto&, auto& t) { return fs::stat_target(t); });
}

CommandResult fs_exists(PageCall&, const PathArgs& a) {
  auto scope = a.path.scope(Access::read);
  if (!scope) return std::unexpected(std::move(scope.error()));
  int err = 0;
  auto target = a.path.target(*scope, Follow::yes, &err);
  if (!target) {
    // A missing folder on the way means nothing is there; a refusal stays a refusal.
    if (err == ENOENT || err == ENOTDIR) return false;
    return std::unexpected(std::move(target.error()));
  }
  return answer(fs::exists_target(*target));
}

CommandResult fs_read_dir(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [](auto&, auto& t) -> CommandResult {
    auto text = fs::read_folder(t);
    if (!text) return std::unexpected(std::move(text.error()));
    return JsonText{std::move(*text)};
  });
}

CommandResult fs_mkdir(PageCall&, const MkdirArgs& a) {
  const MkdirOptions options = a.options.value_or(MkdirOptions{});
  auto scope = a.path.scope(Access::other);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto path = a.path.locate(*scope);
  if (!path) return std::unexpected(std::move(path.error()));
  return answer(fs::make_folder(scope->scope, *path, options.recursive.value_or(false), options.mode));
}

CommandResult fs_remove(PageCall&, const RemoveArgs& a) {
  const bool recursive = a.options && a.options->recursive.value_or(false);
  return on_target(a.path, Access::other, Follow::no,
                   [&](auto& s, auto& t) { return fs::remove_target(s.scope, t, recursive); });
}

CommandResult fs_rename(PageCall&, const RenameArgs& a) {
  return on_two_targets(a.old_path, Access::other, a.new_path, Access::other, Follow::no,
                        [](auto& s, auto& from, auto& to) { return fs::rename_target(s.scope, from, to); });
}

CommandResult fs_copy_file(PageCall&, const CopyArgs& a) {
  return on_two_targets(a.from_path, Access::read, a.to_path, Access::write, Follow::yes,
                        [](auto& s, auto& from, auto& to) { return fs::copy_file(s.scope, from, to); });
}

CommandResult fs_truncate(PageCall&, const TruncateArgs& a) {
  return on_target(a.path, Access::write, Follow::yes,
                   [&](auto&, auto& t) { return fs::truncate_target(t, a.len.value_or(0)); });
}

CommandResult fs_size(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [](auto& s, auto& t) { return fs::size_of(s.scope, t); });
}

// What a refusal of a file too large to read whole points to.
constexpr std::string_view whole_read_advice =
    "read a larger file a piece at a time through a file handle (fs.open) or line by line (fs.readTextFileLines)";

CommandResult fs_read_text_file(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [](auto&, auto& t) {
    return fs::read_text(t, fs::held_read_limit, whole_read_advice);
  });
}

// Bytes written past this size hand their memory back to the system once they are gone.
constexpr std::size_t large_write = std::size_t{1} << 20;

fs::WriteOptions write_options(const std::optional<WriteOptions>& given) {
  const WriteOptions o = given.value_or(WriteOptions{});
  return {.append = o.append.value_or(false),
          .create = o.create.value_or(true),
          .create_new = o.create_new.value_or(false),
          .mode = o.mode};
}

CommandResult fs_write_text_file(PageCall&, const WriteTextArgs& a) {
  return on_target(a.path, Access::write, Follow::yes, [&](auto& s, auto& t) {
    return fs::write_data(s.scope, t, a.data, write_options(a.options));
  });
}

// Files up to this size are read at once; larger ones stream to the page while they are read,
// a piece at a time.
constexpr std::uint64_t read_whole_limit = std::uint64_t{1} << 20;
constexpr std::size_t read_piece = std::size_t{1} << 20;

std::string shorter_text(const std::string& path) {
  return fs::quoted_path(path) + ": the file got shorter while it was read";
}

// After a transfer of megabytes, from a task: the freed memory goes back to the system.
asio::awaitable<void> release_freed_memory() {
  auto releasing = run_blocking(&fs::release_freed_memory);
  co_await std::move(releasing);
}

// Writes the bytes as they come, each piece on the blocking pool while the page sends the next.
asio::awaitable<CommandResult> fs_write_file(PageCall&, WriteArgs& a) {
  auto beginning = run_blocking([&a]() -> std::expected<fs::FileWriter, std::string> {
    auto scope = a.path.scope(Access::write);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto target = a.path.target(*scope, Follow::yes);
    if (!target) return std::unexpected(std::move(target.error()));
    return fs::FileWriter::begin(scope->scope, *target, write_options(a.options));
  });
  auto writer = co_await std::move(beginning);
  if (!writer) {
    a.data.stop();
    co_return std::unexpected(std::move(writer.error()));
  }
  for (;;) {
    auto taking = a.data.next();
    auto piece = co_await std::move(taking);
    // The writer goes unfinished: what it wrote goes with it, and nothing is replaced.
    if (!piece) co_return std::unexpected(fs::quoted_path(writer->path()) + ": " + piece.error());
    if (piece->empty()) break;
    auto writing = run_blocking([&writer, &piece] {
      return writer->write(std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size()));
    });
    auto written = co_await std::move(writing);
    if (!written) {
      a.data.stop();
      co_return std::unexpected(std::move(written.error()));
    }
  }
  auto finishing = run_blocking([&writer] { return writer->finish(); });
  auto finished = co_await std::move(finishing);
  // A writer that failed takes what it left with it before the answer. One that succeeded is let
  // go after the answer, not before it: the system frees the pages and blocks of the file that
  // it replaced as it goes, tens of milliseconds for a large one; so with the pieces' memory.
  std::unique_ptr<fs::FileWriter> done;
  if (finished) done = std::make_unique<fs::FileWriter>(std::move(*writer));
  else writer = std::unexpected(std::string());
  start_blocking([done = std::move(done), trim = a.data.size() > large_write]() mutable {
    done.reset();
    if (trim) fs::release_freed_memory();
  });
  co_return answer(std::move(finished));
}

// Feeds the file's first `size` bytes to the page, reading each piece on the blocking pool.
asio::awaitable<void> feed_file(std::shared_ptr<fs::UniqueFd> fd, std::string path, std::uint64_t size, ByteFeed feed) {
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, read_piece));
    auto step = [fd, want] { return fs::read_up_to(fd->get(), want); };
    auto reading = run_blocking(std::move(step));
    auto piece = co_await std::move(reading);
    if (!piece) co_return feed.fail(fs::failure(path, piece.error()));
    if (piece->empty()) co_return feed.fail(shorter_text(path));
    left -= piece->size();
    auto writing = feed.write(std::move(*piece));
    if (!co_await std::move(writing)) co_return;
  }
  feed.finish();
  auto releasing = release_freed_memory();
  co_await std::move(releasing);
}

CommandResult fs_read_file(PageCall&, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [](auto&, auto& t) -> CommandResult {
    auto fd = SHELL_TRY(fs::open_regular(t, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fs::failure(t.path, errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > fs::read_file_limit)
      return std::unexpected(fs::too_large_text( t.path, size, fs::read_file_limit, whole_read_advice));
    if (size <= read_whole_limit) {
      // A file that grew meanwhile is read as long as it was.
      auto bytes = fs::read_up_to(fd.get(), static_cast<std::size_t>(size));
      if (!bytes) return std::unexpected(fs::failure(t.path, bytes.error()));
      if (bytes->size() < size) return std::unexpected(shorter_text(t.path));
      return Bytes{std::move(*bytes)};
    }
    auto pipe = make_byte_pipe(size, 4 * read_piece);
    start_detached_task(feed_file(std::make_shared<fs::UniqueFd>(std::move(fd)), t.path, size, std::move(pipe.feed)));
    return ByteStream{std::move(pipe.source)};
  });
}

// The handle's resource id, or why it was not made.
CommandResult add_handle(const PageCall& call, std::expected<std::shared_ptr<fs::FileHandle>, std::string> handle) {
  if (!handle) return std::unexpected(std::move(handle.error()));
  return nlohmann::json(add_resource(call, std::move(*handle)));
}

CommandResult fs_open(PageCall& call, const OpenArgs& a) {
  const OpenOptions o = a.options.value_or(OpenOptions{});
  const fs::OpenOptions options{.read = o.read.value_or(false),
                                .write = o.write.value_or(false),
                                .append = o.append.value_or(false),
                                .truncate = o.truncate.value_or(false),
                                .create = o.create.value_or(false),
                                .create_new = o.create_new.value_or(false),
                                .mode = o.mode};
  // No pick lets a file be both read and written.
  const bool writes = options.write || options.append || options.truncate || options.create || options.create_new;
  const Access access = !writes ? Access::read : options.read ? Access::other : Access::write;
  return on_target(a.path, access, Follow::yes,
                   [&](auto&, auto& t) { return add_handle(call, fs::open_file(t, options)); });
}

CommandResult fs_create(PageCall& call, const CreateArgs& a) {
  const fs::OpenOptions options{.read = true, .write = true, .truncate = true, .create = true,
                                .mode = a.options ? a.options->mode : std::nullopt};
  return on_target(a.path, Access::write, Follow::yes,
                   [&](auto&, auto& t) { return add_handle(call, fs::open_file(t, options)); });
}

// Room for the bytes first: what waits for the page is bounded, so a page that asks for more
// than it fetches makes its further reads wait instead of piling them up.
asio::awaitable<CommandResult> fs_read(PageCall& call, ReadArgs& a) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(a.len, fs::handle_read_limit));
  auto reserving = room_for_bytes(call, want);
  auto lease = co_await std::move(reserving);
  if (!lease) co_return std::unexpected(std::string(page_went_text));
  auto reading = run_blocking([&a, want] { return a.rid->read(want); });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // What the file did not fill is let go at once.
  (void)lease->take(lease->count() - std::min<std::uint64_t>(lease->count(), bytes->size()));
  co_return Bytes{std::move(*bytes), std::make_shared<ByteBudget::Lease>(std::move(*lease))};
}

CommandResult fs_write(PageCall&, const HandleWriteArgs& a) { return answer(a.rid->write(a.data.data)); }

CommandResult fs_seek(PageCall&, const SeekArgs& a) { return answer(a.rid->seek(a.offset, a.whence.whence)); }

CommandResult fs_fstat(PageCall&, const HandleArgs& a) { return answer(a.rid->stat()); }

CommandResult fs_ftruncate(PageCall&, const FtruncateArgs& a) { return answer(a.rid->truncate(a.len.value_or(0))); }

asio::awaitable<void> produce_lines(std::shared_ptr<LineReader> reader, std::shared_ptr<fs::LineSplitter> lines) {
  for (;;) {
    auto step = [lines] { return lines->next(); };
    auto reading = run_blocking(std::move(step));
    auto batch = co_await std::move(reading);
    if (!batch) co_return reader->stream.fail(std::move(batch.error()));
    if (!batch->lines.empty()) {
      Reply chunk = nlohmann::json(std::move(batch->lines));
      auto pushing = reader->stream.push(std::move(chunk));
      if (!co_await std::move(pushing)) co_return;
    }
    if (batch->end) break;
  }
  reader->stream.end();
  auto releasing = release_freed_memory();
  co_await std::move(releasing);
}

CommandResult fs_read_text_file_lines(PageCall& call, const PathArgs& a) {
  return on_target(a.path, Access::read, Follow::yes, [&](auto&, auto& t) -> CommandResult {
    auto fd = SHELL_TRY(fs::open_regular(t, O_RDONLY));
    auto reader = std::make_shared<LineReader>();
    auto lines = std::make_shared<fs::LineSplitter>(std::move(fd), t.path);
    const ResourceId id = add_resource(call, reader);
    start_cancellable_task(cancellation_of(call, id), produce_lines(std::move(reader), std::move(lines)));
    return nlohmann::json(id);
  });
}

void fs_read_text_file_lines_next(PageCall&, const LinesArgs& a, PendingAnswer answer) {
  a.rid->stream.read(std::move(answer));
}

// The longest delay a watch may merge changes over: a day.
constexpr std::uint64_t watch_delay_limit = std::uint64_t{24} * 60 * 60 * 1000;

CommandResult watch_paths(PageCall& call, const WatchArgs& a) {
  if (a.paths.empty()) return std::unexpected(std::string("at least one path is needed"));
  const WatchOptions o = a.options.value_or(WatchOptions{});
  const std::uint64_t delay = o.delay_ms.value_or(0);
  if (delay > watch_delay_limit)
    return std::unexpected("delayMs " + std::to_string(delay) + " is longer than a day");
  // Each path is a watch of its own: more than the page's bound would be refused after the work.
  if (a.paths.size() > fs::watched_folders_per_page)
    return std::unexpected(fs::WatchRefusal{fs::WatchRefusal::Kind::page_bound, 0,
                                                               fs::watched_folders_per_page}.text());
  auto called_scope = a.paths.front().scope(Access::read);
  if (!called_scope) return std::unexpected(std::move(called_scope.error()));
  auto scope = std::make_shared<fs::CallScope>(std::move(*called_scope));
  // A folder found later is watched only where its real location is in the scope.
  auto allowed = [scope](const std::string& real) { return scope->scope.allows(real); };
  auto watcher = fs::Watcher::make(fs::watch_hub(), document_of(call),
                                   fs::WatchOptions{.recursive = o.recursive.value_or(false), .delay = std::chrono::milliseconds(delay)},
                                   allowed);
  for (const auto& p : a.paths) {
    auto root = [&]() -> std::expected<void, std::string> {
      auto t = p.target(*scope, Follow::yes);
      if (!t) return std::unexpected(std::move(t.error()));
      // What was checked is what is watched: the object opened in its checked folder, never
      // followed again.
      fs::UniqueFd object(::openat(t->folder.get(), t->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!object) return std::unexpected(fs::failure(t->path, errno));
      return watcher->add_root(t->path, std::move(object));
    }();
    if (!root) {
      watcher->close();
      return std::unexpected(std::move(root.error()));
    }
  }
  const ResourceId id = add_resource(call, watcher);
  watcher->start([app = call.app, document = document_of(call), id](const fs::Change& change) {
    std::string payload = "{\"id\":" + std::to_string(id) + ",\"kind\":";
    append_json_string(payload, fs::change_kind_name(change.kind));
    payload += ",\"paths\":[";
    for (std::size_t i = 0; i < change.paths.size(); ++i) {
      if (i > 0) payload += ',';
      append_json_string(payload, change.paths[i]);
    }
    payload += "]}";
    if (app) (void)emit_to_document(app, document, "fs://watch", std::move(payload));
  });
  return nlohmann::json(id);
}

CommandResult fs_watch(PageCall& call, const WatchArgs& a) {
  try {
    return watch_paths(call, a);
  } catch (const std::bad_alloc&) {
    // What it took went with the watcher.
    return std::unexpected(std::string(std::strerror(ENOMEM)));
  }
}

// Closes the watcher before the answer, so that what it watched no longer counts against the page
// once the page hears that it stopped (a closing through the resource table comes later); no
// change is sent once that has happened. The resource goes with it.
CommandResult fs_unwatch(PageCall& call, const UnwatchArgs& a) {
  a.rid->close();
  if (call.app) call.app->resources->close(document_of(call), a.rid.id);
  return nullptr;
}

constexpr CommandRow rows[] = {
    command<&fs_copy_file>("copy_file", RunsOn::blocking_pool),
    command<&fs_create>("create", RunsOn::blocking_pool, {.answer = "FileHandle"}),
    command<&fs_exists>("exists", RunsOn::blocking_pool),
    command<&fs_fstat>("fstat", RunsOn::blocking_pool, {.name = "stat"}),
    command<&fs_ftruncate>("ftruncate", RunsOn::blocking_pool, {.name = "truncate"}),
    command<&fs_lstat>("lstat", RunsOn::blocking_pool),
    command<&fs_mkdir>("mkdir", RunsOn::blocking_pool),
    command<&fs_open>("open", RunsOn::blocking_pool, {.answer = "FileHandle"}),
    // The page script reads into the page's buffer, and makes the answers of these two.
    command<&fs_read>("read", RunsOn::io_thread, {.by_hand = true}),
    command<&fs_read_dir>("read_dir", RunsOn::blocking_pool),
    command<&fs_read_file>("read_file", RunsOn::blocking_pool, {.by_hand = true}),
    command<&fs_read_text_file>("read_text_file", RunsOn::blocking_pool),
    command<&fs_read_text_file_lines>("read_text_file_lines", RunsOn::blocking_pool, {.by_hand = true}),
    // Hands the page's read to the stream, which answers when a batch is there: never waits.
    command<&fs_read_text_file_lines_next>("read_text_file_lines_next", {.internal = true}),
    command<&fs_remove>("remove", RunsOn::blocking_pool),
    command<&fs_rename>("rename", RunsOn::blocking_pool),
    command<&fs_seek>("seek", RunsOn::blocking_pool),
    command<&fs_size>("size", RunsOn::blocking_pool),
    command<&fs_stat>("stat", RunsOn::blocking_pool),
    command<&fs_truncate>("truncate", RunsOn::blocking_pool),
    // Releasing thousands of watched folders is work for the blocking pool.
    command<&fs_unwatch>("unwatch", RunsOn::blocking_pool, {.internal = true}),
    // The page script listens before the watch starts, and calls the page back.
    command<&fs_watch>("watch", RunsOn::blocking_pool, {.by_hand = true}),
    command<&fs_write>("write", RunsOn::blocking_pool),
    command<&fs_write_file>("write_file", RunsOn::io_thread),
    command<&fs_write_text_file>("write_text_file", RunsOn::blocking_pool),
};

}  // namespace

std::shared_ptr<Service> make_fs_service() { return std::make_shared<TableService>("fs", rows); }

}  // namespace shell
