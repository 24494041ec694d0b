#pragma once
// The application's six page commands, and the download's stages and progress event.
//
// Synchronous (run by the command dispatcher on the main thread): get_env_var, get_exe_dir,
// find_port. Asynchronous (each the body of a detached task that owns its page call and answers
// it once, as its last step): open_url, run_command, download_file. Every page call is answered:
// where a stage has no way on, the call is rejected with that stage's message.

#include "shell/core/page_call.hpp"
#include "shell/net/web_client.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brenvolt_lib::command::cmds {

// --- synchronous commands ---

// The value of an environment variable of this process, when it is valid UTF-8. Failures:
// "environment variable not found" (also for a name with a NUL character), or "environment
// variable was not valid unicode: " and the value's quoted form.
std::expected<std::string, std::string> get_env_var(std::string_view name);

// The folder of the running executable, as the system reports its path (nothing resolved).
// Fails with the system's error text, or when the path has no folder or it is not valid UTF-8.
std::expected<std::string, std::string> get_exe_dir();

// `path` less its last component and the separators before it; "/" for a path directly under
// the root; "" for a single bare component; nothing for the root itself or an empty path.
std::optional<std::string> parent_folder(std::string_view path);

// A TCP port that was free on 127.0.0.1 at the call: the system's choice for a listener bound to
// port 0, closed again before this returns. Fails with the system's error text.
std::expected<std::uint16_t, std::string> find_port();

// --- asynchronous commands ---

asio::awaitable<void> open_url(shell::PageCall call);
asio::awaitable<void> run_command(shell::PageCall call);
asio::awaitable<void> download_file(shell::PageCall call);

// run_command without its page call: "sh" "-c" `command`; the standard output as text when the
// shell exits with 0, otherwise its standard error as the failure text (both as lossy UTF-8).
asio::awaitable<std::expected<std::string, std::string>> run_shell_command(std::string command);

// What run_command keeps of each stream; a shell that writes more is still drained and reaped.
inline constexpr std::size_t captured_output_limit = 64u * 1024 * 1024;
inline constexpr std::string_view stdout_too_large_text = "standard output of the command is larger than 64 MiB";
inline constexpr std::string_view stderr_too_large_text = "standard error of the command is larger than 64 MiB";

// --- download ---

struct DownloadProgress {
  std::string fileId;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

inline constexpr std::string_view download_progress_event = "download_progress";

// Appends the payload text: {"fileId":"...","downloaded":N,"total":N}, keys in field order, no
// whitespace. Cannot fail.
void write_payload(const DownloadProgress& progress, std::string& out);

// Where a download goes: the folder part of the path and the file name. Numbered candidates
// change only the file name: stem before its last ".", the number, "." and the extension
// ("report.pdf": report1.pdf, report2.pdf, ...), or the number at the end when the name has no
// ".". Candidate 0 is the first target path.
struct TargetPath {
  std::string folder;  // the path up to the name, with its "/" (empty for a bare name)
  std::string name;    // never empty

  std::string candidate(std::int32_t number) const;
};

// The text after the last "/" of the address text (all of it when there is none); query,
// fragment and escapes stay.
std::string_view file_name_of(std::string_view url);

// The first target path: the file name of `url` ("download" when it is empty) in the `save_path`
// folder, or in the user's download folder when `save_path` is empty. Each control character of
// the name (U+0001 to U+001F, U+007F to U+009F) becomes "_", as a line break would split the
// "save_path: " line; NUL stays, for the file creation to refuse. Touches nothing on disk.
// Fails with "failed to resolve resource: ..." when there is no download folder, or when its
// path is not valid UTF-8.
std::expected<TargetPath, std::string> choose_target_path(std::string_view url, std::string_view save_path);

// An open file that closes itself.
class TargetFile {
 public:
  TargetFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TargetFile(TargetFile&& o) noexcept;
  TargetFile& operator=(TargetFile&&) = delete;
  ~TargetFile();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Creates the first free candidate exclusively (mode 0666 less the umask, close-on-exec): a
// candidate where anything exists, a dangling symbolic link included, is passed over, so two
// downloads never share a file. Fails with the system's error text, or "file name contained an
// unexpected NUL byte".
std::expected<TargetFile, std::string> create_target_file(const TargetPath& target);

// For a download that the web engine starts by itself, under the name that it suggests: the
// file created as download_file creates its own (the download folder, the first free numbered
// name), closed again for the engine to write; its path, or why not.
std::expected<std::string, std::string> claim_download_file(std::string_view suggested_name);

// Creates the target file, prints "save_path: " and its path on standard output, writes each
// chunk of the body and broadcasts "download_progress" after each one. The file is closed on
// every way out and keeps what was written.
asio::awaitable<std::expected<void, std::string>> save_response_body(const shell::AppHandle& app,
                                                                     shell::HttpResponse response,
                                                                     const TargetPath& target,
                                                                     const std::string& file_id);

}  // namespace brenvolt_lib::command::cmds
