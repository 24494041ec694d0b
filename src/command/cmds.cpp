/*
 * Implements the application's own page commands: lookups of an environment variable, the
 * executable's folder and a free local port, plus coroutine commands that open a URL, run a shell
 * line and download a file. Each coroutine command wraps its body in answer_with, which awaits the
 * work and answers the call once. A download first chooses a target path from the URL and the save
 * path. It then creates a file under a numbered name not yet taken, prints that path on standard
 * output, and streams the response body into it. After each chunk it broadcasts a progress event.
 */
#include "src/command/cmds.hpp"

#include "shell/core/calls/events.hpp"
#include "shell/core/runtime/folders.hpp"
#include "shell/core/bytes/json_text.hpp"
#include "shell/core/calls/service.hpp"
#include "shell/process/child_process.hpp"
#include "shell/process/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace brenvolt_lib::command::cmds {

namespace {

// Runs a command body and answers its call once, as its last step, also when a stage stops for
// good or the runner itself fails (no descriptor could be watched, say): the page then gets that
// failure's text instead of a call that never settles. What the call holds of the page's
// message is released first.
template <class Body>
asio::awaitable<void> answer_with(shell::PageCall& call, Body body) {
  shell::CommandResult result;
  try {
    result = co_await body(call);
  } catch (...) {
    // Any exception from the body, of any type, becomes the error text of the answer.
    result = std::unexpected(shell::failure_text(std::current_exception()));
  }
  call.arguments = nlohmann::json();
  call.grants.clear();
  shell::answer_page_call(call, std::move(result));
}

// Writes all of `bytes`: 0, the errno of a failed write, or -1 for a write that took nothing.
int write_all(int fd, std::string_view bytes) {
  // Retries after EINTR and carries on after partial writes: 10 bytes written as 6 and then 4
  // return 0.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string write_failure_text(int err) {
  // A negative value stands for the zero-length write of write_all; any other value is an errno.
  return err < 0 ? std::string("failed to write whole buffer") : shell::os_error_text(err);
}

// One whole line on standard output; lines of concurrent downloads never mix. A closed
// standard output, or one that nobody reads any more, counts as written.
std::expected<void, std::string> print_line(std::string line) {
  // One static mutex for all callers, so each line goes out within a single critical section.
  static std::mutex stdout_lock;
  line += '\n';
  std::lock_guard lock(stdout_lock);
  // stdio's buffer is flushed first, so anything printed through stdout comes out before this raw
  // write.
  std::fflush(stdout);
  const int err = write_all(STDOUT_FILENO, line);
  // EBADF stands for a closed descriptor and EPIPE for a reader that went away; both count as
  // success.
  if (err == 0 || err == EBADF || err == EPIPE) return {};
  return std::unexpected("failed printing to stdout: " + write_failure_text(err));
}

}  // namespace

// --- synchronous commands ---

std::expected<std::string, std::string> get_env_var(std::string_view name) {
  // A name with an embedded NUL cannot be passed to getenv, so it is reported as not found.
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string("environment variable not found"));
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::unexpected(std::string("environment variable not found"));
  const std::string_view text(value);
  // A value that is not valid UTF-8 is refused, with its text quoted in the message.
  if (!shell::is_valid_utf8(text))
    return std::unexpected("environment variable was not valid unicode: " + shell::quoted_text(text));
  return std::string(text);
}

// Trailing slashes are dropped first, then the part after the last slash. "/usr/bin/" gives
// "/usr", "/a" gives "/", "a" gives an empty string, and "/" or "" gives nothing.
std::optional<std::string> parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view folder = path.substr(0, slash);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string("/");
  return std::string(folder);
}

std::expected<std::string, std::string> get_exe_dir() {
  // readlink neither terminates nor reports truncation, so a result that fills the buffer is
  // retried with twice the room (256, 512, 1024, ...) until the length is smaller than the buffer.
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(shell::os_error_text(errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const std::string path(buf.begin(), buf.end());
  auto folder = parent_folder(path);
  if (!folder) return std::unexpected("executable path " + shell::quoted_text(path) + " has no parent folder");
  if (!shell::is_valid_utf8(*folder))
    return std::unexpected("executable folder is not valid unicode: " + shell::quoted_text(*folder));
  return std::move(*folder);
}

std::expected<std::uint16_t, std::string> find_port() {
  // Binding to port 0 on the loopback address lets the system pick a free port; getsockname reads
  // it back and the socket is closed before returning.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(shell::os_error_text(errno));
  // errno is saved before close, which may change it.
  auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(shell::os_error_text(err));
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, 128) != 0) return fail();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail();
  ::close(fd);
  // The port is read for either address family and converted from network to host order.
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

// --- asynchronous commands ---

asio::awaitable<void> open_url(shell::PageCall call) {
  co_await answer_with(call, [](shell::PageCall& c) -> asio::awaitable<shell::CommandResult> {
    [[maybe_unused]] auto app = shell::take_application_handle(c, "open_url", "app");
    auto url = shell::take_call_argument(c, "open_url", "url");
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto launched = co_await shell::launch_with_default_handler(std::move(*url));
    if (!launched) co_return std::unexpected(std::move(launched.error()));
    co_return nullptr;
  });
}

asio::awaitable<std::expected<std::string, std::string>> run_shell_command(std::string command) {
  // The line goes to sh as its -c argument, so shell syntax in it is interpreted.
  std::vector<std::string> args{"-c", std::move(command)};
  shell::ChildOptions options;
  // Both outputs are captured up to captured_output_limit, and the overflow flags say the limit
  // was reached.
  options.capture_limit = captured_output_limit;
  auto run = co_await shell::run_child_process("sh", std::move(args), options);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // Only a wait status of 0 is success and answers the standard output through lossy_utf8_text.
  // Any other status answers the standard error as the error.
  if (run->wait_status == 0) {
    if (run->stdout_overflowed) co_return std::unexpected(std::string(stdout_too_large_text));
    co_return shell::lossy_utf8_text(run->stdout_bytes);
  }
  if (run->stderr_overflowed) co_return std::unexpected(std::string(stderr_too_large_text));
  co_return std::unexpected(shell::lossy_utf8_text(run->stderr_bytes));
}

asio::awaitable<void> run_command(shell::PageCall call) {
  co_await answer_with(call, [](shell::PageCall& c) -> asio::awaitable<shell::CommandResult> {
    auto command = shell::take_call_argument(c, "run_command", "command");
    if (!command) co_return std::unexpected(std::move(command.error()));
    co_return co_await run_shell_command(std::move(*command));
  });
}

asio::awaitable<void> download_file(shell::PageCall call) {
  co_await answer_with(call, [](shell::PageCall& c) -> asio::awaitable<shell::CommandResult> {
    constexpr std::string_view name = "download_file";
    auto app = shell::take_application_handle(c, name, "app");
    auto url = shell::take_call_argument(c, name, "url");
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto save_path = shell::take_call_argument(c, name, "savePath");
    // The arguments are taken in order, and the first one missing ends the call with its error.
    if (!save_path) co_return std::unexpected(std::move(save_path.error()));
    auto file_id = shell::take_call_argument(c, name, "fileId");
    if (!file_id) co_return std::unexpected(std::move(file_id.error()));

    // Nothing is created on disk until the request has a response and the target path is chosen.
    auto client = shell::new_web_client();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto response = co_await shell::send_get_request(*client, *url);
    if (!response) co_return std::unexpected(response.error().display());
    auto target = choose_target_path(*url, *save_path);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto saved = co_await save_response_body(app, std::move(*response), *target, *file_id);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return nullptr;
  });
}

// --- download ---

void write_payload(const DownloadProgress& progress, std::string& out) {
  // Builds the JSON by hand: fileId goes through append_json_string, and the counts are plain
  // decimal. An id a with 512 of 2048 bytes gives {"fileId":"a","downloaded":512,"total":2048}.
  out += "{\"fileId\":";
  shell::append_json_string(out, progress.fileId);
  out += ",\"downloaded\":";
  out += std::to_string(progress.downloaded);
  out += ",\"total\":";
  out += std::to_string(progress.total);
  out += '}';
}

// Number 0 is the name itself; other numbers go before the last dot, or at the end when there is
// none. report.tar.gz with 2 gives report.tar2.gz, and README with 1 gives README1.
std::string TargetPath::candidate(std::int32_t number) const {
  if (number == 0) return folder + name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return folder + name + std::to_string(number);
  return folder + name.substr(0, dot) + std::to_string(number) + name.substr(dot);
}

std::string_view file_name_of(std::string_view url) {
  // Takes everything after the last slash, or the whole text when there is none; a URL ending in a
  // slash gives an empty name, and a query string stays in the name.
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

namespace {

std::string without_control_characters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL become underscores; NUL is kept here and refused later by
    // create_target_file.
    if ((c >= 0x01 && c < 0x20) || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';  // U+0080 to U+009F
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

std::expected<TargetPath, std::string> choose_target_path(std::string_view url, std::string_view save_path) {
  std::string name = without_control_characters(file_name_of(url));
  // An empty name, as from a URL ending in a slash, becomes download.
  if (name.empty()) name = "download";
  std::string path;
  if (save_path.empty()) {
    auto resolved = shell::resolve_in_download_folder(name);
    if (!resolved) return std::unexpected("failed to resolve resource: " + resolved.error());
    if (!shell::is_valid_utf8(*resolved))
      return std::unexpected("failed to resolve resource: the download folder " + shell::quoted_text(*resolved) +
                             " is not valid unicode");
    path = std::move(*resolved);
  } else {
    // A given save path serves as the folder that the name goes into.
    path = shell::join_in_folder(save_path, name);
  }
  // The folder is everything before the last name.size() characters of the path, so candidate()
  // can rebuild the path with a number.
  return TargetPath{path.substr(0, path.size() - name.size()), std::move(name)};
}

// The moved-from object gets -1, so only one destructor closes the descriptor.
TargetFile::TargetFile(TargetFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
TargetFile::~TargetFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TargetFile, std::string> create_target_file(const TargetPath& target) {
  if (target.folder.find('\0') != std::string::npos || target.name.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  // O_EXCL makes checking the name and creating the file one step, so an existing file is never
  // opened. On EEXIST the next number is tried: a.txt, a1.txt, a2.txt. Any other error, or
  // reaching INT32_MAX, ends the loop with that errno's text.
  for (std::int32_t number = 0;; ++number) {
    std::string path = target.candidate(number);
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TargetFile(fd, std::move(path));
    if (errno != EEXIST || number == INT32_MAX) return std::unexpected(shell::os_error_text(errno));
  }
}

std::expected<std::string, std::string> claim_download_file(std::string_view suggested_name) {
  // Only the name counts: anything that looks like a folder in it is dropped.
  auto target = choose_target_path(file_name_of(suggested_name), "");
  if (!target) return std::unexpected(std::move(target.error()));
  auto file = create_target_file(*target);
  if (!file) return std::unexpected(std::move(file.error()));
  // The file is closed again when `file` goes out of scope; the name stays taken on disk and only
  // its path is returned.
  return file->path();
}

asio::awaitable<std::expected<void, std::string>> save_response_body(const shell::AppHandle& app,
                                                                     shell::HttpResponse response,
                                                                     const TargetPath& target,
                                                                     const std::string& file_id) {
  // A body without a known length reports a total of 0 in every progress event.
  const std::uint64_t total = shell::body_length(response).value_or(0);
  // Declared before the file, so that on success the file is closed before the stream goes.
  shell::BodyStream body(std::move(response));
  auto file = create_target_file(target);
  if (!file) co_return std::unexpected(std::move(file.error()));
  std::uint64_t downloaded = 0;
  // The path is printed before the first chunk, and a failed print stops the download.
  if (auto printed = print_line("save_path: " + file->path()); !printed)
    co_return std::unexpected(std::move(printed.error()));
  for (;;) {
    auto chunk = co_await shell::next_body_chunk(body);
    if (!chunk) co_return std::unexpected(chunk.error().display());
    // An empty chunk result marks the end of the body, and the download succeeds.
    if (!*chunk) co_return std::expected<void, std::string>{};
    if (const int err = write_all(file->fd(), **chunk); err != 0) co_return std::unexpected(write_failure_text(err));
    // The count grows by each chunk written, so every chunk is followed by a progress event with
    // the running total.
    downloaded += (*chunk)->size();
    const DownloadProgress progress{file_id, downloaded, total};
    auto sent = shell::broadcast_event(app, download_progress_event,
                                       [&progress](std::string& out) { write_payload(progress, out); });
    // A failed broadcast also stops the download.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
}

}  // namespace brenvolt_lib::command::cmds
