/*
 * Reads each file-system command's page arguments into typed records: each record's fields() pairs
 * a JSON key with a member, and the command table in fs_service.cpp hands the filled record to its
 * handler. Every options record, and every key in one, may be left out; the handler then picks its
 * own default with value_or. A ScopedPath member reaches no file until the handler checks it
 * against the call's scope, so the records carry what the page asked for, not what it may reach.
 */
#pragma once
// The argument records of the file-system service's commands (fs_service.cpp): the keys a page
// sends, as read_arguments reads them. Paths are ScopedPaths, file handles, line readers and
// watchers resources of the calling document.

#include "shell/core/arguments.hpp"
#include "shell/core/byte_upload.hpp"
#include "shell/core/page_call.hpp"
#include "shell/core/resources.hpp"
#include "shell/core/stream.hpp"
#include "shell/services/fs/file_ops.hpp"
#include "shell/services/fs/handles.hpp"
#include "shell/services/fs/scoped_path.hpp"
#include "shell/services/fs/watcher.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace shell::fs_arguments {

using fs::ScopedPath;

// Used by stat, lstat, exists, read_dir, size, read_file, read_text_file and read_text_file_lines;
// stat follows a final link, lstat does not.
struct PathArgs {
  ScopedPath path;
  static constexpr auto fields() { return std::tuple{field("path", &PathArgs::path)}; }
};

// fs_mkdir takes a left-out recursive as false and passes mode on unset, leaving the choice to
// make_folder.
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

// Left out, recursive is false; the target is taken without following a link, so a link is removed
// itself.
struct RemoveOptions {
  std::optional<bool> recursive;
  static constexpr auto fields() { return std::tuple{field("recursive", &RemoveOptions::recursive)}; }
};
struct RemoveArgs {
  ScopedPath path;
  std::optional<RemoveOptions> options;
  static constexpr auto fields() { return std::tuple{field("path", &RemoveArgs::path), field("options", &RemoveArgs::options)}; }
};

// Both paths need Access::other, and the new path is never followed, so a link there is replaced,
// not written through.
struct RenameArgs {
  ScopedPath old_path;
  ScopedPath new_path;
  static constexpr auto fields() {
    return std::tuple{field("oldPath", &RenameArgs::old_path), field("newPath", &RenameArgs::new_path)};
  }
};

// The source needs read access and is followed; the destination needs write access and is taken as
// it stands.
struct CopyArgs {
  ScopedPath from_path;
  ScopedPath to_path;
  static constexpr auto fields() {
    return std::tuple{field("fromPath", &CopyArgs::from_path), field("toPath", &CopyArgs::to_path)};
  }
};

struct TruncateArgs {
  ScopedPath path;
  // Left out, the file is cut to zero bytes.
  std::optional<std::uint64_t> len;
  static constexpr auto fields() { return std::tuple{field("path", &TruncateArgs::path), field("len", &TruncateArgs::len)}; }
};

// write_options fills the gaps with append false, create true, createNew false and mode unset, so
// a plain write makes a missing file.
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
struct WriteArgs {
  ScopedPath path;
  // Taken a piece at a time by fs_write_file, each piece written on the blocking pool; an empty
  // piece ends the upload.
  ByteUpload data;
  std::optional<WriteOptions> options;
  static constexpr auto fields() {
    return std::tuple{field("path", &WriteArgs::path), field("data", &WriteArgs::data), field("options", &WriteArgs::options)};
  }
};

// Left-out flags are false. Any of write, append, truncate, create or createNew asks for write
// access, and read with one of them asks for Access::other: {read: true} needs read, {read: true,
// append: true} needs other.
struct OpenOptions {
  std::optional<bool> read;
  std::optional<bool> write;
  std::optional<bool> append;
  std::optional<bool> truncate;
  std::optional<bool> create;
  std::optional<bool> create_new;
  std::optional<std::uint32_t> mode;
  static constexpr auto fields() {
    return std::tuple{field("read", &OpenOptions::read),         field("write", &OpenOptions::write),
                      field("append", &OpenOptions::append),     field("truncate", &OpenOptions::truncate),
                      field("create", &OpenOptions::create),     field("createNew", &OpenOptions::create_new),
                      field("mode", &OpenOptions::mode)};
  }
};
struct OpenArgs {
  ScopedPath path;
  std::optional<OpenOptions> options;
  static constexpr auto fields() { return std::tuple{field("path", &OpenArgs::path), field("options", &OpenArgs::options)}; }
};

// fs_create opens with read, write, truncate and create all set; only the mode is the page's to
// choose.
struct CreateOptions {
  std::optional<std::uint32_t> mode;
  static constexpr auto fields() { return std::tuple{field("mode", &CreateOptions::mode)}; }
};
struct CreateArgs {
  ScopedPath path;
  std::optional<CreateOptions> options;
  static constexpr auto fields() { return std::tuple{field("path", &CreateArgs::path), field("options", &CreateArgs::options)}; }
};

using Handle = Resource<fs::FileHandle>;

struct HandleArgs {
  Handle rid;
  static constexpr auto fields() { return std::tuple{field("rid", &HandleArgs::rid)}; }
};

struct ReadArgs {
  Handle rid;
  // fs_read caps this at handle_read_limit and reserves room for that many bytes before it reads.
  std::uint64_t len = 0;
  static constexpr auto fields() { return std::tuple{field("rid", &ReadArgs::rid), field("len", &ReadArgs::len)}; }
};

struct HandleWriteArgs {
  Handle rid;
  // Arrives whole with the call, unlike WriteArgs's upload.
  Bytes data;
  static constexpr auto fields() { return std::tuple{field("rid", &HandleWriteArgs::rid), field("data", &HandleWriteArgs::data)}; }
};

// Where a seek counts from: 0 the start, 1 the position, 2 the end.
struct SeekFrom {
  fs::Whence whence = fs::Whence::start;
  static std::expected<SeekFrom, std::string> from_argument(const nlohmann::json& v) {
    // Only the numbers 0, 1 and 2 are taken; any other value, a string included, is refused with
    // the list of choices.
    if (v == 0) return SeekFrom{fs::Whence::start};
    if (v == 1) return SeekFrom{fs::Whence::current};
    if (v == 2) return SeekFrom{fs::Whence::end};
    return std::unexpected(invalid_type_reason(v, "0 (from the start), 1 (from the position) or 2 (from the end)"));
  }
};
struct SeekArgs {
  Handle rid;
  // Signed, so a seek from the position or the end can go back.
  std::int64_t offset = 0;
  SeekFrom whence;
  static constexpr auto fields() {
    return std::tuple{field("rid", &SeekArgs::rid), field("offset", &SeekArgs::offset), field("whence", &SeekArgs::whence)};
  }
};

struct FtruncateArgs {
  Handle rid;
  std::optional<std::uint64_t> len;
  static constexpr auto fields() { return std::tuple{field("rid", &FtruncateArgs::rid), field("len", &FtruncateArgs::len)}; }
};

// A text file's lines, read ahead in batches while the page pulls them.
struct LineReader {
  static constexpr std::string_view resource_kind = "line reader";
  // Room for a batch with the longest line, as the stream counts it: its JSON text, in which a
  // control character takes six bytes and each line three more (quotes, comma); what waits
  // unread stays within it. A batch is the lines of the reads until it holds batch_bytes, and
  // the line that the last of them completes.
  static constexpr std::size_t bound = std::size_t{16} << 20;
  // The most text a batch can hold: reads until batch_bytes, and the last read adds up to one more
  // read_size.
  static constexpr std::size_t batch_text = fs::LineSplitter::batch_bytes + fs::LineSplitter::read_size;
  // If the splitter's sizes grow past what the bound can hold, this stops the build instead of
  // letting a full batch outgrow the stream.
  static_assert(bound >= 6 * (batch_text + fs::line_limit) + 3 * batch_text + 16);
  // Bounded at 16 << 20, that is 16777216 bytes.
  PageStream stream{bound};
  // Cancels the stream that produce_lines pushes batches into and that read_text_file_lines_next
  // reads from.
  void close() { stream.cancel(); }
};

struct LinesArgs {
  // The id that read_text_file_lines answered with.
  Resource<LineReader> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &LinesArgs::rid)}; }
};

struct WriteTextArgs {
  ScopedPath path;
  // Written whole by write_data, with the same defaults as a byte write.
  std::string data;
  std::optional<WriteOptions> options;
  static constexpr auto fields() {
    return std::tuple{field("path", &WriteTextArgs::path), field("data", &WriteTextArgs::data),
                      field("options", &WriteTextArgs::options)};
  }
};

struct WatchOptions {
  std::optional<bool> recursive;
  // fs_watch refuses more than a day, 86400000 ms; left out, it is 0.
  std::optional<std::uint64_t> delay_ms;
  static constexpr auto fields() {
    return std::tuple{field("recursive", &WatchOptions::recursive), field("delayMs", &WatchOptions::delay_ms)};
  }
};
struct WatchArgs {
  // fs_watch takes one up to watched_folders_per_page paths; the first path's scope is checked
  // once and used for every path.
  std::vector<ScopedPath> paths;
  std::optional<WatchOptions> options;
  static constexpr auto fields() { return std::tuple{field("paths", &WatchArgs::paths), field("options", &WatchArgs::options)}; }
};

struct UnwatchArgs {
  // fs_unwatch closes the watcher before it answers, then closes the resource.
  Resource<fs::Watcher> rid;
  static constexpr auto fields() { return std::tuple{field("rid", &UnwatchArgs::rid)}; }
};

}  // namespace shell::fs_arguments
