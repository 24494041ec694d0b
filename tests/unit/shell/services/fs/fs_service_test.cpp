// The file-system service's commands, called as the bridge calls them with the application's own
// scope, against a private home folder.
#include "shell/services/installed_services.hpp"

#include "context/context.hpp"
#include "shell/core/bytes/byte_upload.hpp"
#include "shell/services/common/file_ops.hpp"
#include "shell/services/fs/handles.hpp"
#include "tests/support/recorded_call.hpp"

#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test_support::Answer;
using test_support::rejected;
using test_support::resolved;
using namespace std::string_literals;

// Builds the application context once from an empty configuration and keeps it in a function-local
// static. The returned reference therefore stays valid for every call in every test. It picks the
// service-wide scope resolved for "fs", and `at` throws if the gate resolved none under that key.
const shell::Scope& application_fs_scope() {
  static const auto ctx = context::build_context({});
  return ctx.gate.resolved().service_wide.at("fs");
}

// Opening in binary mode returns the file's bytes unchanged. Checks can therefore compare exact
// byte strings, such as the cut UTF-8 in "h\xc3\xa9".
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh home folder and a fresh service. The environment points the XDG base
// folders inside that home, so the application's base folders resolve under it. `call` sends a
// command through the service as the bridge would and waits for the single answer.
class FsService : public ::testing::Test {
 protected:
  // The order matters: leftovers are removed before the folders are made, and the environment is
  // set before any command runs. Base folders such as "appdata" are resolved from these variables
  // when a path is read.
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folders.
    home = stdfs::path(::testing::TempDir()) / ("fs-service-" + std::to_string(::getpid()));
    // This clears a tree left by an earlier run that had the same process id.
    stdfs::remove_all(home);
    // Only the app's own data folder is created here, so "appdata" paths land in an existing
    // folder from the start.
    stdfs::create_directories(home / "data" / "fs-test");
    stdfs::create_directories(home / "config");
    stdfs::create_directories(home / "cache");
    // `data` is the absolute data folder of the app, as the service writes it in its messages.
    // `at` builds expected paths from it.
    data = (home / "data" / "fs-test").string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // The identifier names the app's folder under each base folder: in_data("x") resolves to data
    // + "/x", as every expected message in these tests shows.
    app->identifier = "fs-test";
  }
  // Removing the whole home also removes whatever a test made outside the data folder, such as
  // .bashrc or keep.
  void TearDown() override { stdfs::remove_all(home); }

  // The JSON arguments go to call_with, which takes the service's argument type.
  Answer call(std::string_view command, json args) { return call_with(command, std::move(args)); }
  // A command the service does not take fails the first expectation. A call that never answers
  // fails the second, and a default Answer is then returned so the test can go on and report more.
  Answer call_with(std::string_view command, shell::CallArguments args) {
    // The recorded call's name has the same "plugin:fs|<command>" form that the bridge gives it.
    test_support::RecordedCall recorded("plugin:fs|" + std::string(command), std::move(args), app);
    // The scope is attached before the call is handed over. It points to the static scope, so the
    // pointer outlives the call.
    recorded.call.service_wide_scope = &application_fs_scope();
    EXPECT_TRUE(service->handle_command(command, std::move(recorded.call))) << command;
    auto answer = recorded.wait_answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(Answer{});
  }
  // A path in the data folder, as the page names it with a base folder.
  static json in_data(std::string path) { return {{"path", std::move(path)}, {"baseDir", "appdata"}}; }
  // Joining by hand keeps the text exactly as the service quotes it, with "/" and nothing
  // normalized.
  std::string at(const std::string& name) const { return data + "/" + name; }

  // The names in the data folder, hidden ones included: what a failed write would leave.
  std::vector<std::string> data_names() const {
    // This lists only the top level of the data folder. Names left by a write, such as temporary
    // files, would show up next to the real ones.
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(data)) out.push_back(e.path().filename().string());
    // Sorting makes the comparison independent of the order the directory gives.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every call from the fixture runs as this app. The handles it opens are later closed and listed
  // under the owner {"main", "doc-1"}.
  shell::AppHandle app = std::make_shared<shell::App>();
  // A new service per test means no handle, reader or watcher carries over between tests.
  std::shared_ptr<shell::Service> service = shell::make_fs_service();
  stdfs::path home;
  std::string data;
};

// The steps depend on each other. The first write fails because "notes" is missing, and the later
// reads, copy, rename and truncate act on files made earlier in the sequence.
TEST_F(FsService, WritesReadsListsCopiesRenamesAndRemovesInTheDataFolder) {
  // A write does not create missing parent folders; the system's ENOENT text comes after the path.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("notes/a.txt")}, {"data", "x"}}),
            rejected("fs.write_text_file: \"" + at("notes/a.txt") + "\": No such file or directory"));
  // With recursive set, "notes" and "notes/deep" are both created by one call.
  EXPECT_EQ(call("mkdir", {{"path", in_data("notes/deep")}, {"options", {{"recursive", true}}}}), resolved(nullptr));
  // An absolute path inside the scope is taken without a base folder, and it names the same file
  // as in_data.
  EXPECT_EQ(call("write_text_file", {{"path", at("notes/a.txt")}, {"data", "héllo\n"}}), resolved(nullptr));
  EXPECT_EQ(call("write_text_file", {{"path", in_data("notes/a.txt")}, {"data", "more"}, {"options", {{"append", true}}}}),
            resolved(nullptr));
  // "héllo\n" is 7 bytes, since é is two, and "more" adds 4, so the file holds 11 bytes; stat
  // checks that size below.
  EXPECT_EQ(call("read_text_file", {{"path", in_data("notes/a.txt")}}), resolved("héllo\nmore"));
  EXPECT_EQ(call("exists", {{"path", in_data("notes/a.txt")}}), resolved(true));
  EXPECT_EQ(call("exists", {{"path", in_data("notes/none/x")}}), resolved(false));
  // An empty relative path with a base folder names the data folder itself. Only "notes" is in it
  // so far.
  EXPECT_EQ(call("read_dir", {{"path", in_data("")}}),
            resolved(json::array({{{"name", "notes"}, {"isFile", false}, {"isDirectory", true}, {"isSymlink", false}}})));
  // A bare empty path is refused by the argument reader, so the message has no "fs." prefix.
  EXPECT_EQ(call("exists", {{"path", ""}}),
            rejected("invalid args `path` for command `exists`: the path is empty"));

  auto st = call("stat", {{"path", in_data("notes/a.txt")}});
  ASSERT_TRUE(st.ok) << st;
  // 11 bytes, from the two writes traced above.
  EXPECT_EQ(st.value["size"], 11);
  EXPECT_EQ(st.value["isFile"], true);
  EXPECT_EQ(st.value["isDirectory"], false);
  EXPECT_EQ(st.value["nlink"], 1);
  EXPECT_TRUE(st.value["mtime"].is_number_integer());
  struct stat sys {};
  ASSERT_EQ(::stat(at("notes/a.txt").c_str(), &sys), 0);
  // Inode and mode are checked against the system's own stat. The mode holds only the permission
  // bits, so st_mode is masked with 0777.
  EXPECT_EQ(st.value["ino"], sys.st_ino);
  EXPECT_EQ(st.value["mode"], sys.st_mode & 0777);

  EXPECT_EQ(call("copy_file", {{"fromPath", in_data("notes/a.txt")}, {"toPath", in_data("notes/deep/b.txt")}}),
            resolved(nullptr));
  EXPECT_EQ(call("rename", {{"oldPath", in_data("notes/a.txt")}, {"newPath", in_data("notes/c.txt")}}), resolved(nullptr));
  // Truncating to 3 bytes keeps "h" and both bytes of é: "h\xc3\xa9", as the next check reads.
  EXPECT_EQ(call("truncate", {{"path", in_data("notes/c.txt")}, {"len", 3}}), resolved(nullptr));
  EXPECT_EQ(read_file(at("notes/c.txt")), "h\xc3\xa9");
  EXPECT_EQ(read_file(at("notes/deep/b.txt")), "héllo\nmore");
  EXPECT_EQ(call("read_dir", {{"path", in_data("notes")}}),
            resolved(json::array({{{"name", "c.txt"}, {"isFile", true}, {"isDirectory", false}, {"isSymlink", false}},
                                  {{"name", "deep"}, {"isFile", false}, {"isDirectory", true}, {"isSymlink", false}}})));
  // A folder's size sums the files under it: c.txt holds 3 bytes and deep/b.txt holds 11, for 14
  // in all. The folders themselves add nothing.
  EXPECT_EQ(call("size", {{"path", in_data("notes")}}), resolved(3 + 11));

  // Without recursive, a non-empty folder is refused with the system's ENOTEMPTY text.
  EXPECT_EQ(call("remove", {{"path", in_data("notes")}}),
            rejected("fs.remove: \"" + at("notes") + "\": Directory not empty"));
  // With recursive, the whole tree goes: c.txt, deep and deep/b.txt.
  EXPECT_EQ(call("remove", {{"path", in_data("notes")}, {"options", {{"recursive", true}}}}), resolved(nullptr));
  EXPECT_FALSE(stdfs::exists(at("notes")));
}

// The listing is written as text by hand: names that need escaping, or that are not UTF-8, and
// every kind of entry must still read back as the page's objects.
TEST_F(FsService, AListingEscapesEveryNameAndGivesEachKind) {
  // The file names cover JSON escapes (quote, backslash, newline, tab, control byte \x01), valid
  // multi-byte UTF-8, and the lone byte 0xff, which is not UTF-8.
  const std::string folder = at("odd");
  stdfs::create_directories(folder + "/sub");
  for (const char* name : {"quote\"d", "back\\slash", "line\nbreak", "tab\tand\x01", "caf\xc3\xa9", "bad\xff"})
    std::ofstream(folder + "/" + name) << "x";
  // The relative link "sub" is listed as a link only, with isDirectory false, so the listing does
  // not follow links.
  stdfs::create_symlink("sub", folder + "/link");
  // The expected entries have the same four fields, in the same order, as a listing entry.
  auto entry = [](std::string name, bool file, bool dir, bool link) {
    return json{{"name", std::move(name)}, {"isFile", file}, {"isDirectory", dir}, {"isSymlink", link}};
  };
  // Sorted by the names' bytes; a byte that is not UTF-8 reads as U+FFFD.
  EXPECT_EQ(call("read_dir", {{"path", in_data("odd")}}),
            resolved(json::array({entry("back\\slash", true, false, false), entry("bad\xef\xbf\xbd", true, false, false),
                                  entry("caf\xc3\xa9", true, false, false), entry("line\nbreak", true, false, false),
                                  entry("link", false, false, true), entry("quote\"d", true, false, false),
                                  entry("sub", false, true, false), entry("tab\tand\x01", true, false, false)})));
  // An empty folder gives an empty array, not null.
  EXPECT_EQ(call("read_dir", {{"path", in_data("odd/sub")}}), resolved(json::array()));
}

// The umask is fixed so that the permission checks below do not depend on the environment the test
// runs in.
TEST_F(FsService, WriteOptionsAndModes) {
  ::umask(022);
  // 0100640 carries file-type bits above the permissions. Only 0640 lands on the file, as the next
  // check shows.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("m")}, {"data", "1"}, {"options", {{"mode", 0100640}}}}),
            resolved(nullptr));
  EXPECT_EQ(stdfs::status(at("m")).permissions(), stdfs::perms(0640));
  // A replaced file keeps its permission bits.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("m")}, {"data", "2"}}), resolved(nullptr));
  // The second write, made without a mode, still leaves 0640 in place.
  EXPECT_EQ(stdfs::status(at("m")).permissions(), stdfs::perms(0640));
  // createNew on an existing file fails with EEXIST, and the content stays "2", as checked below.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("m")}, {"data", "3"}, {"options", {{"createNew", true}}}}),
            rejected("fs.write_text_file: \"" + at("m") + "\": File exists"));
  // create false on a missing file fails with ENOENT and makes nothing.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("n")}, {"data", "3"}, {"options", {{"create", false}}}}),
            rejected("fs.write_text_file: \"" + at("n") + "\": No such file or directory"));
  EXPECT_EQ(read_file(at("m")), "2");
  EXPECT_FALSE(stdfs::exists(at("n")));
  // The folder mode 0700 arrives whole under umask 022.
  EXPECT_EQ(call("mkdir", {{"path", in_data("d")}, {"options", {{"mode", 0700}}}}), resolved(nullptr));
  EXPECT_EQ(stdfs::status(at("d")).permissions(), stdfs::perms(0700));
  // A plain mkdir of an existing folder is refused; the earlier recursive mkdir did not hit this
  // case.
  EXPECT_EQ(call("mkdir", {{"path", in_data("d")}}), rejected("fs.mkdir: \"" + at("d") + "\": File exists"));
  // Writing onto a folder fails with EISDIR and leaves the folder as it was.
  EXPECT_EQ(call("write_text_file", {{"path", in_data("d")}, {"data", "x"}}),
            rejected("fs.write_text_file: \"" + at("d") + "\": Is a directory"));
  // Only "d" and "m" remain: no failed write left a file or a temporary name behind.
  EXPECT_EQ(data_names(), (std::vector<std::string>{"d", "m"}));
}

// Each kind of write is pushed past a file size limit. The test then checks that the files keep
// their old content and that no new name appears.
TEST_F(FsService, AFailedWriteLeavesNothingHalfWritten) {
  std::ofstream(at("old")) << "old";
  std::ofstream(at("log")) << "12";
  // Past the file size limit a write fails part way with EFBIG.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, the process is not killed when it writes past the limit. The write
  // instead fails with EFBIG, whose text is "File too large".
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 4096 bytes is below the 5000 bytes written, so each write crosses the limit part way through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(5000, 'x');
  // The answers are kept and checked only after the limit is restored, so the rest of the run
  // writes without the limit.
  const Answer create_new = call("write_text_file", {{"path", in_data("new")}, {"data", big}, {"options", {{"createNew", true}}}});
  const Answer replace = call("write_text_file", {{"path", in_data("old")}, {"data", big}});
  const Answer append = call("write_text_file", {{"path", in_data("log")}, {"data", big}, {"options", {{"append", true}}}});
  // The copy source "log" still holds only "12" at this point, 2 bytes, which fits under the
  // limit.
  const Answer copy = call("copy_file", {{"fromPath", in_data("log")}, {"toPath", in_data("copy")}});
  // Restoring the limit and the signal handler before any check keeps them from reaching later
  // writes in this process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);

  // A failed createNew leaves no "new" file, as data_names below confirms.
  EXPECT_EQ(create_new, rejected("fs.write_text_file: \"" + at("new") + "\": File too large"));
  // A failed replace keeps "old" as it was.
  EXPECT_EQ(replace, rejected("fs.write_text_file: \"" + at("old") + "\": File too large"));
  // A failed append keeps "log" at its old 2 bytes; nothing of the 5000 bytes remains.
  EXPECT_EQ(append, rejected("fs.write_text_file: \"" + at("log") + "\": File too large"));
  EXPECT_EQ(copy, resolved(nullptr));  // "12" fits
  EXPECT_EQ(read_file(at("old")), "old");
  EXPECT_EQ(read_file(at("log")), "12");
  // "copy" is the only new name; the failed writes left no temporary or half-written file.
  EXPECT_EQ(data_names(), (std::vector<std::string>{"copy", "log", "old"}));
}

// This is the same check as above, but the write fails because the page's upload breaks off, not
// because the disk refuses bytes.
TEST_F(FsService, AWriteWhoseBytesBreakOffMidwayChangesNothing) {
  std::ofstream(at("old")) << "old";
  std::ofstream(at("log")) << "12";
  // The three modes are a replace, a createNew and an append, each started over again with a new
  // channel.
  const std::vector<std::pair<std::string, json>> writes = {
      {"old", json::object()}, {"new", {{"createNew", true}}}, {"log", {{"append", true}}}};
  for (const auto& [name, options] : writes) {
    // The first piece is taken and written; then the page's transfer breaks.
    auto channel = std::make_shared<shell::UploadChannel>(8);
    // The promise is fulfilled by the offer's callback. The test waits on it so that the upload
    // fails only after the service has taken the first piece.
    std::promise<void> taken;
    channel->offer({'a', 'b', 'c', 'd'}, [&](std::string) { taken.set_value(); });
    test_support::RecordedCall recorded(
        "plugin:fs|write_file",
        json{{"path", in_data(name)}, {"data", json::binary({})}, {"options", options}}, app);
    recorded.call.service_wide_scope = &application_fs_scope();
    recorded.call.upload = channel;
    ASSERT_TRUE(service->handle_command("write_file", std::move(recorded.call)));
    // Without this wait, the failure could come before any byte was taken, and the test would not
    // cover a write broken off midway.
    taken.get_future().wait();
    // The text passed to fail appears in the rejection, after the quoted path.
    channel->fail("the bytes sent could not be read: Connection reset");
    auto answer = recorded.wait_answer();
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, rejected("fs.write_file: \"" + at(name) + "\": the bytes sent could not be read: Connection reset"));
  }
  // Both existing files keep their content, and createNew made no "new".
  EXPECT_EQ(read_file(at("old")), "old");
  EXPECT_EQ(read_file(at("log")), "12");
  EXPECT_EQ(data_names(), (std::vector<std::string>{"log", "old"}));
}

// A FIFO, a file that is not UTF-8, a folder and a missing path are each refused with their own
// text. Nothing is created.
TEST_F(FsService, ReadsTakeOnlyRegularFilesAndText) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // The lone Latin-1 byte \xe9 follows "caf", so it sits at byte 3, counted from zero, as the
  // message reports.
  std::ofstream(at("latin1")) << "caf\xe9!";
  stdfs::create_directories(at("dir"));
  EXPECT_EQ(call("read_text_file", {{"path", in_data("fifo")}}),
            rejected("fs.read_text_file: \"" + at("fifo") + "\": not a regular file"));
  EXPECT_EQ(call("read_text_file", {{"path", in_data("latin1")}}),
            rejected("fs.read_text_file: \"" + at("latin1") + "\": the file is not valid UTF-8 (at byte 3)"));
  EXPECT_EQ(call("read_text_file", {{"path", in_data("dir")}}),
            rejected("fs.read_text_file: \"" + at("dir") + "\": Is a directory"));
  EXPECT_EQ(call("read_text_file", {{"path", in_data("none")}}),
            rejected("fs.read_text_file: \"" + at("none") + "\": No such file or directory"));
  // A copy of something that is not a file makes nothing.
  EXPECT_EQ(call("copy_file", {{"fromPath", in_data("fifo")}, {"toPath", in_data("copy")}}),
            rejected("fs.copy_file: \"" + at("fifo") + "\": not a regular file"));
  // The data folder still holds only the three entries made at the start.
  EXPECT_EQ(data_names(), (std::vector<std::string>{"dir", "fifo", "latin1"}));
}

// The links sit inside the data folder and lead outside it. A refusal must name both the path
// given and where it leads, and nothing outside may change.
TEST_F(FsService, PathsOutsideTheScopeAreRefusedAndNothingChanges) {
  const std::string bashrc = (home / ".bashrc").string();
  std::ofstream(bashrc) << "rc";
  // rc_link lives in the data folder and points to the file in the home folder, which is outside
  // the scope.
  stdfs::create_symlink(bashrc, at("rc_link"));
  stdfs::create_directories(home / "config" / "other");
  // other_dir lets a path inside the data folder reach a folder under the config base folder,
  // which is also outside the scope.
  stdfs::create_symlink(home / "config" / "other", at("other_dir"));
  // The expected messages have two forms: a path outside the scope is named alone, and a path
  // through a link names the link and its target.
  const std::string outside = "the path \"" + bashrc + "\" is outside the allowed scope of the file-system service";
  const std::string via_link = "the path \"" + at("rc_link") + "\" leads to \"" + bashrc +
                               "\", which is outside the allowed scope of the file-system service";
  // Refusals from the argument reader begin with this prefix, and the loop below does not add
  // "fs.<command>" to them.
  const std::string invalid = "invalid args `path` for command `";
  struct Case {
    const char* command;
    json args;
    std::string refusal;
  };
  // The cases include a watch where only one of its paths is outside, and a ".." path that the
  // message quotes as given, while the base-folder ".." path is quoted joined. There is also a
  // rename whose new path is outside, a NUL byte shown as "\0", an absolute path given with a base
  // folder, a base folder of the wrong case, a path of the wrong type, and a folder beside the
  // app's own under the data base folder.
  const Case cases[] = {
      {"read_text_file", {{"path", bashrc}}, outside},
      {"write_text_file", {{"path", bashrc}, {"data", "x"}}, outside},
      {"remove", {{"path", bashrc}}, outside},
      {"watch", {{"paths", {in_data(""), bashrc}}}, outside},
      {"watch", {{"paths", {in_data("rc_link")}}}, via_link},
      {"read_text_file", {{"path", "/etc/passwd"}}, "the path \"/etc/passwd\" is outside the allowed scope of the file-system service"},
      {"stat", {{"path", data + "/../../.bashrc"}}, "the path \"" + data + "/../../.bashrc\" is outside the allowed scope of the file-system service"},
      {"write_text_file", {{"path", in_data("../x")}, {"data", "x"}},
       "the path \"" + (home / "data" / "x").string() + "\" is outside the allowed scope of the file-system service"},
      {"read_text_file", {{"path", in_data("rc_link")}}, via_link},
      {"write_text_file", {{"path", in_data("rc_link")}, {"data", "x"}}, via_link},
      {"truncate", {{"path", in_data("rc_link")}}, via_link},
      {"copy_file", {{"fromPath", in_data("rc_link")}, {"toPath", in_data("copy")}}, via_link},
      {"write_text_file", {{"path", in_data("other_dir/f")}, {"data", "x"}},
       "the path \"" + at("other_dir/f") + "\" leads to \"" + (home / "config" / "other" / "f").string() +
           "\", which is outside the allowed scope of the file-system service"},
      {"rename", {{"oldPath", in_data("rc_link")}, {"newPath", bashrc}}, outside},
      {"copy_file", {{"fromPath", bashrc}, {"toPath", in_data("copy")}}, outside},
      {"read_text_file", {{"path", "relative.txt"}},
       invalid + "read_text_file`: the path \"relative.txt\" is relative: give an absolute path or a base folder"},
      {"read_text_file", {{"path", in_data("a\0b"s)}},
       invalid + "read_text_file`: the path \"a\\0b\" contains a NUL byte, which no file name holds"},
      {"read_text_file", {{"path", {{"path", "/etc/passwd"}, {"baseDir", "appdata"}}}},
       invalid + "read_text_file`: the path \"/etc/passwd\" is absolute: give one relative to the appdata folder, or no base folder"},
      {"read_text_file", {{"path", {{"path", "x"}, {"baseDir", "AppData"}}}},
       invalid + "read_text_file`: baseDir: invalid value: string \"AppData\", expected one of \"appconfig\", \"appdata\", "
                 "\"applocaldata\", \"appcache\", \"applog\", \"home\", \"download\", \"document\", \"desktop\", "
                 "\"picture\", \"audio\", \"video\", \"temp\""},
      {"read_text_file", {{"path", 5}},
       invalid + "read_text_file`: invalid type: integer `5`, expected a path (a string, or a map of path and baseDir)"},
      {"mkdir", {{"path", (home / "data" / "elsewhere").string()}, {"options", {{"recursive", true}}}},
       "the path \"" + (home / "data" / "elsewhere").string() + "\" is outside the allowed scope of the file-system service"},
  };
  // The argument reader's refusals are whole; the scope's come after the command's operation.
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args),
              rejected(c.refusal.starts_with(invalid) ? c.refusal : "fs." + std::string(c.command) + ": " + c.refusal))
        << c.command << " " << c.args.dump();
  // Nothing outside changed: .bashrc keeps its text, and no file was made through other_dir or
  // next to the data folder.
  EXPECT_EQ(read_file(bashrc), "rc");
  // Only the two links set up at the start are in the data folder: no "copy" and no file under the
  // names refused.
  EXPECT_EQ(data_names(), (std::vector<std::string>{"other_dir", "rc_link"}));
  EXPECT_TRUE(stdfs::is_empty(home / "config" / "other"));
  EXPECT_FALSE(stdfs::exists(home / "data" / "x"));
  EXPECT_FALSE(stdfs::exists(home / "data" / "elsewhere"));

  // Not followed, a link is itself the target: lstat sees it, remove takes the link away and
  // leaves the file it led to.
  auto link = call("lstat", {{"path", in_data("rc_link")}});
  // lstat takes the link itself without following it, so the link is not refused the way the
  // followed commands were.
  ASSERT_TRUE(link.ok) << link;
  EXPECT_EQ(link.value["isSymlink"], true);
  // Removing the link is allowed, because the link itself lies inside the scope; the file it
  // points to stays.
  EXPECT_EQ(call("remove", {{"path", in_data("rc_link")}}), resolved(nullptr));
  EXPECT_EQ(read_file(bashrc), "rc");
}

// The remove goes down through the tree but does not follow the link to "keep", so the file
// outside survives.
TEST_F(FsService, ARecursiveRemoveOfATreeWithALinkOutRemovesTheLinkOnly) {
  stdfs::create_directories(at("tree/sub"));
  std::ofstream(at("tree/sub/f")) << "f";
  stdfs::create_directories(home / "keep");
  std::ofstream(home / "keep" / "k") << "k";
  // The link is two levels down, so the walk meets it only while it goes through the tree.
  stdfs::create_symlink(home / "keep", at("tree/sub/link"));
  EXPECT_EQ(call("remove", {{"path", in_data("tree")}, {"options", {{"recursive", true}}}}), resolved(nullptr));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_EQ(read_file(home / "keep" / "k"), "k");
}

// A walk holds each folder on its way down open: a tree nested deeper than max_walk_depth is
// refused whole by size and by a recursive remove, and one at the bound is walked.
TEST_F(FsService, FolderTreesAreWalkedToTheirBoundAndRefusedPastIt) {
  // nest makes name/d/d/.../f with `below` folders named "d" and a 3-byte file "abc" at the
  // bottom.
  auto nest = [&](const std::string& name, std::size_t below) {
    stdfs::path p = at(name);
    for (std::size_t i = 0; i < below; ++i) p /= "d";
    stdfs::create_directories(p);
    std::ofstream(p / "f") << "abc";
  };
  // The folder itself is the first level.
  nest("at", shell::fs::max_walk_depth - 1);
  // "past" has max_walk_depth levels of "d" below it, one more than "at". Counting the folder
  // itself, it is one level past the bound.
  nest("past", shell::fs::max_walk_depth);
  // The tree at the bound is walked, and its size is the single file's 3 bytes.
  EXPECT_EQ(call("size", {{"path", in_data("at")}}), resolved(3));
  const std::string refusal = ": its folders nest deeper than " + std::to_string(shell::fs::max_walk_depth) +
                              " levels, the deepest that are walked";
  for (const char* command : {"size", "remove"}) {
    json args = {{"path", in_data("past")}};
    // Only remove takes the recursive option; size is called with the path alone.
    if (command == "remove"s) args["options"] = {{"recursive", true}};
    EXPECT_EQ(call(command, args),
              rejected("fs." + std::string(command) + ": \"" + at("past") + "\"" + refusal))
        << command;
  }
  // The refusal comes before anything is removed, so even the deepest file is still there.
  EXPECT_TRUE(stdfs::exists(at("past")));  // nothing in it removed
  // The tree at the bound is removed whole.
  EXPECT_EQ(call("remove", {{"path", in_data("at")}, {"options", {{"recursive", true}}}}), resolved(nullptr));
  EXPECT_FALSE(stdfs::exists(at("at")));
}

// A rename between file systems is expected to move a file by content but to refuse a folder.
TEST_F(FsService, RenameAcrossFileSystemsMovesAFileAndRefusesAFolder) {
  // The cache folder on another file system, when the machine has one at hand.
  struct stat a {}, b {};
  // The test is skipped when /dev/shm is missing or shares a device with the data folder, because
  // then no second file system is at hand.
  if (::stat("/dev/shm", &b) != 0 || ::stat(data.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  // The process id keeps this folder apart, as the home folder's name does.
  const stdfs::path shm = stdfs::path("/dev/shm") / ("fs-service-" + std::to_string(::getpid()));
  stdfs::remove_all(shm);
  stdfs::create_directories(shm);
  ::setenv("XDG_CACHE_HOME", shm.c_str(), 1);
  // The app's folder under the new cache base is made here, so the rename has an existing parent
  // to land in.
  stdfs::create_directories(shm / "fs-test");
  std::ofstream(at("f")) << "moved";
  stdfs::create_directories(at("folder"));
  const json to_cache = {{"path", "f"}, {"baseDir", "appcache"}};
  EXPECT_EQ(call("rename", {{"oldPath", in_data("f")}, {"newPath", to_cache}}), resolved(nullptr));
  // The folder is refused with both paths named, and it stays where it was.
  EXPECT_EQ(call("rename", {{"oldPath", in_data("folder")}, {"newPath", {{"path", "folder"}, {"baseDir", "appcache"}}}}),
            rejected("fs.rename: \"" + at("folder") + "\": it is a folder, and \"" + (shm / "fs-test" / "folder").string() +
                     "\" is on another file system; a folder is not moved across file systems"));
  // The moved file arrives with its content, and the source name is gone.
  EXPECT_EQ(read_file(shm / "fs-test" / "f"), "moved");
  EXPECT_FALSE(stdfs::exists(at("f")));
  EXPECT_TRUE(stdfs::is_directory(at("folder")));
  // The folder in /dev/shm lies outside home, so TearDown would not remove it; it is removed here.
  stdfs::remove_all(shm);
}

// Each byte comes from its index, and i / 251 shifts the pattern every 251 bytes, so the sequence
// does not repeat every 256. For example, i = 1 gives 7, i = 37 gives 259 % 256 = 3, and i = 251
// gives (1757 + 1) % 256 = 222.
std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
  return out;
}

// The sizes are empty, tiny and large. (3 << 20) | 5 is 3 MiB plus 5, that is 3145733 bytes, since
// << binds tighter than |.
TEST_F(FsService, BytesAreWrittenAndReadBackWholeAndStreamed) {
  // Small bytes answer at once; past a MiB they stream while the file is read.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{3} << 20 | 5}) {
    SCOPED_TRACE(size);
    const auto bytes = pattern_bytes(size);
    json args = {{"path", in_data("b.bin")}, {"data", json::binary(bytes)}};
    EXPECT_EQ(call("write_file", args), resolved(nullptr));
    // The size on disk matches exactly, so the empty write still creates a file.
    EXPECT_EQ(stdfs::file_size(at("b.bin")), size);
    const Answer read = call("read_file", {{"path", in_data("b.bin")}});
    ASSERT_TRUE(read.ok) << read;
    // The bytes come back in the answer's byte payload, not as a JSON value.
    EXPECT_TRUE(read.bytes == bytes);
  }
  // The bytes as the page's own payload, beside nothing else, are refused for want of a path;
  // as a sequence of numbers they are taken.
  EXPECT_EQ(call_with("write_file", std::vector<std::uint8_t>{1, 2}),
            rejected("invalid args `path` for command `write_file`: command write_file expected a value for key path but "
                     "the IPC call used a bytes payload"));
  // A JSON array of numbers from 0 to 255 is taken as bytes, here together with createNew.
  EXPECT_EQ(call("write_file", {{"path", in_data("n")}, {"data", {1, 2, 255}}, {"options", {{"createNew", true}}}}),
            resolved(nullptr));
  EXPECT_EQ(read_file(at("n")), "\x01\x02\xff");
  // Appending adds one byte after the three already written.
  EXPECT_EQ(call("write_file", {{"path", in_data("n")}, {"data", {4}}, {"options", {{"append", true}}}}), resolved(nullptr));
  EXPECT_EQ(read_file(at("n")), "\x01\x02\xff\x04");
  // createNew also refuses an existing file for binary writes.
  EXPECT_EQ(call("write_file", {{"path", in_data("n")}, {"data", {1}}, {"options", {{"createNew", true}}}}),
            rejected("fs.write_file: \"" + at("n") + "\": File exists"));
  // A string is refused as data for write_file, even though write_text_file takes one.
  EXPECT_EQ(call("write_file", {{"path", in_data("n")}, {"data", "text"}}),
            rejected("invalid args `data` for command `write_file`: invalid type: string, expected bytes (a sequence of whole numbers from 0 to 255)"));
  EXPECT_EQ(call("read_file", {{"path", in_data("none")}}),
            rejected("fs.read_file: \"" + at("none") + "\": No such file or directory"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(call("read_file", {{"path", in_data("fifo")}}), rejected("fs.read_file: \"" + at("fifo") + "\": not a regular file"));
  // A path outside the scope is refused before any file is named, so the message holds only the
  // scope's text after "fs.read_file".
  EXPECT_EQ(call("read_file", {{"path", "/etc/passwd"}}),
            rejected("fs.read_file: the path \"/etc/passwd\" is outside the allowed scope of the file-system service"));
}

// A handle is created, used for writes, reads, seeks and truncation, and then closed once through
// the app's resources. After that it no longer answers.
TEST_F(FsService, AFileHandleReadsWritesSeeksAndClosesOnce) {
  ::umask(022);
  // The type bits are dropped again: 0604 lands under umask 022.
  const Answer created = call("create", {{"path", in_data("h")}, {"options", {{"mode", 0100604}}}});
  ASSERT_TRUE(created.ok) << created;
  // The resource id is the answer's value, and the commands below pass it back as "rid".
  const json rid = created.value;
  EXPECT_EQ(stdfs::status(at("h")).permissions(), stdfs::perms(0604));
  // A write answers with the number of bytes written.
  EXPECT_EQ(call("write", {{"rid", rid}, {"data", json::binary({'a', 'b', 'c', 'd', 'e'})}}), resolved(5));
  // whence 2 counts from the end: 5 - 3 = 2.
  EXPECT_EQ(call("seek", {{"rid", rid}, {"offset", -3}, {"whence", 2}}), resolved(2));
  // Reading 2 bytes from position 2 gives 'c' and 'd' and leaves the position at 4.
  EXPECT_EQ(call("read", {{"rid", rid}, {"len", 2}}).bytes, (std::vector<std::uint8_t>{'c', 'd'}));
  // whence 1 counts from the current position: 4 + 1 = 5, the end of the file.
  EXPECT_EQ(call("seek", {{"rid", rid}, {"offset", 1}, {"whence", 1}}), resolved(5));
  // At the end a read gives no bytes.
  EXPECT_EQ(call("read", {{"rid", rid}, {"len", 10}}).bytes, std::vector<std::uint8_t>{});
  // A negative position from the start fails with the system's EINVAL text.
  EXPECT_EQ(call("seek", {{"rid", rid}, {"offset", -1}, {"whence", 0}}),
            rejected("fs.seek: \"" + at("h") + "\": Invalid argument"));
  // whence 3 is refused by the argument reader and never reaches the system.
  EXPECT_EQ(call("seek", {{"rid", rid}, {"offset", 0}, {"whence", 3}}),
            rejected("invalid args `whence` for command `seek`: invalid type: integer `3`, expected 0 (from the start), 1 "
                     "(from the position) or 2 (from the end)"));
  // Truncating through the handle to 2 bytes leaves "ab".
  EXPECT_EQ(call("ftruncate", {{"rid", rid}, {"len", 2}}), resolved(nullptr));
  const Answer st = call("fstat", {{"rid", rid}});
  ASSERT_TRUE(st.ok) << st;
  EXPECT_EQ(st.value["size"], 2);
  // fstat's mode holds only the permission bits, 0604.
  EXPECT_EQ(st.value["mode"], 0604);
  EXPECT_EQ(read_file(at("h")), "ab");

  // Another document holds nothing under the id.
  test_support::RecordedCall stranger("plugin:fs|fstat", json{{"rid", rid}}, test_support::Caller{app, "main", "doc-2"});
  ASSERT_TRUE(service->handle_command("fstat", std::move(stranger.call)));
  EXPECT_EQ(stranger.wait_answer(), rejected("no file handle is open under the resource id " + rid.dump()));

  // The handle is closed through the app's resource table for its owner. close returns true once
  // it is found, and later calls are refused.
  EXPECT_TRUE(app->resources->close({"main", "doc-1"}, rid.get<shell::ResourceId>()));
  EXPECT_EQ(call("read", {{"rid", rid}, {"len", 1}}), rejected("no file handle is open under the resource id " + rid.dump()));
}

TEST_F(FsService, OpenOptionsChooseHowTheFileIsOpened) {
  std::ofstream(at("f")) << "12345";
  // open defaults to the file "f", which holds "12345".
  auto open = [&](json options, const std::string& name = "f") {
    return call("open", {{"path", in_data(name)}, {"options", std::move(options)}});
  };
  // A failed open gives null, so later checks fail with a message instead of throwing.
  auto rid_of = [](const Answer& a) { return a.ok ? a.value : json(nullptr); };
  // Reading by default: a write fails with the system's text.
  const json reading = rid_of(open(json::object()));
  ASSERT_FALSE(reading.is_null());
  // With no options the file opens for reading only, so a write fails with EBADF.
  EXPECT_EQ(call("write", {{"rid", reading}, {"data", {1}}}), rejected("fs.write: \"" + at("f") + "\": Bad file descriptor"));
  EXPECT_EQ(call("read", {{"rid", reading}, {"len", 3}}).bytes, (std::vector<std::uint8_t>{'1', '2', '3'}));
  // Appending writes at the end whatever the position.
  const json appending = rid_of(open({{"append", true}}));
  // The append handle writes at the end, giving "123456" whatever the position is.
  EXPECT_EQ(call("write", {{"rid", appending}, {"data", {'6'}}}), resolved(1));
  EXPECT_EQ(read_file(at("f")), "123456");
  // write and truncate together empty the file as it opens.
  const json truncating = rid_of(open({{"write", true}, {"truncate", true}}));
  EXPECT_FALSE(truncating.is_null());
  EXPECT_EQ(read_file(at("f")), "");

  struct Case {
    const char* path;
    json options;
    std::string refusal;
  };
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // The first case is refused by the service itself, before any system call. The others carry the
  // system's text, except the FIFOs, which are refused as not regular files. The empty path names
  // the data folder itself.
  const Case refused[] = {
      {"f", {{"truncate", true}}, "fs.open: \"" + at("f") + "\": truncate, create and createNew need write or append"},
      {"f", {{"write", true}, {"createNew", true}}, "fs.open: \"" + at("f") + "\": File exists"},
      {"g", {{"write", true}}, "fs.open: \"" + at("g") + "\": No such file or directory"},
      // Neither end of a FIFO without its other end waits.
      {"fifo", json::object(), "fs.open: \"" + at("fifo") + "\": not a regular file"},
      {"fifo", {{"write", true}}, "fs.open: \"" + at("fifo") + "\": not a regular file"},
      {"", json::object(), "fs.open: \"" + data + "\": Is a directory"},
  };
  for (const auto& c : refused) EXPECT_EQ(open(c.options, c.path), rejected(c.refusal)) << c.options;
  // Without options, a path outside the scope is still refused first.
  EXPECT_EQ(call("open", {{"path", in_data("../x")}}),
            rejected("fs.open: the path \"" + (home / "data" / "x").string() + "\" is outside the allowed scope of the file-system service"));
  // write with createNew and a mode makes "g", which the earlier case found missing, with exactly
  // 0600.
  const Answer made = call("open", {{"path", in_data("g")}, {"options", {{"write", true}, {"createNew", true}, {"mode", 0600}}}});
  ASSERT_TRUE(made.ok) << made;
  EXPECT_EQ(stdfs::status(at("g")).permissions(), stdfs::perms(0600));
}

// Reads a line reader to its end, as the page pulls it.
struct Pulled {
  // The lines from every batch, in the order they came.
  std::vector<std::string> lines;
  // The count of answers that carried lines.
  std::size_t batches = 0;
  // The first rejection, after which pulling stops.
  std::optional<Answer> failure;
};

// The line reader is opened, then pulled batch by batch until a null answer or a rejection.
TEST_F(FsService, TheLineReaderGivesEveryLineInBatches) {
  // Each "next" answers either null at the end, a value whose first element is the batch's array
  // of lines, or a rejection.
  auto pull = [&](const json& rid) {
    Pulled out;
    for (;;) {
      const Answer next = call("read_text_file_lines_next", {{"rid", rid}});
      if (!next.ok) {
        out.failure = next;
        return out;
      }
      if (next.value.is_null()) return out;
      ++out.batches;
      for (const auto& line : next.value.at(0)) out.lines.push_back(line.get<std::string>());
    }
  };
  auto open = [&](const std::string& name) {
    const Answer a = call("read_text_file_lines", {{"path", in_data(name)}});
    // A failed open is recorded, and its value is still returned, so the pull that follows reports
    // its own failure.
    EXPECT_TRUE(a.ok) << a;
    return a.value;
  };
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // An empty file gives no lines, and a final "\n" adds no empty line. "\r\n" ends a line like
  // "\n", and an empty line in the middle is kept. In "h\xc3\xa9\n\n" the second "\n" ends an
  // empty line.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"h\xc3\xa9\n\n", {"h\xc3\xa9", ""}},
  };
  for (const auto& c : cases) {
    // std::ios::trunc rewrites "t" for each case, so no text carries over.
    std::ofstream(at("t"), std::ios::trunc) << c.text;
    EXPECT_EQ(pull(open("t")).lines, c.lines) << json(c.text);
  }

  // Many lines come in many batches, in order, across the pieces the file is read in.
  {
    std::ofstream many(at("many"));
    // 200000 lines of "line <i>\n" make a file large enough to come in several reads and batches.
    for (int i = 0; i < 200000; ++i) many << "line " << i << "\n";
  }
  const Pulled many = pull(open("many"));
  ASSERT_EQ(many.lines.size(), 200000u);
  // More than 5 batches shows that the lines are not all given in one answer.
  EXPECT_GT(many.batches, 5u);
  // The spot checks cover both ends and two points inside, so a lost or doubled line at a read
  // boundary would shift them.
  for (int i : {0, 9999, 123456, 199999}) EXPECT_EQ(many.lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));

  // Invalid UTF-8 fails the reader after the lines before it.
  std::ofstream(at("bad"), std::ios::trunc) << "ok\ncaf\xe9\n";
  // "ok\n" is 3 bytes and "caf" 3 more, so the bad byte \xe9 is at byte 6. The line "ok" before it
  // is still given.
  const Pulled bad = pull(open("bad"));
  EXPECT_EQ(bad.lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(bad.failure, rejected("fs.read_text_file_lines_next: \"" + at("bad") + "\": the file is not valid UTF-8 (at byte 6)"));
  // A missing file is refused when the reader is opened, not at the first "next".
  EXPECT_EQ(call("read_text_file_lines", {{"path", in_data("none")}}),
            rejected("fs.read_text_file_lines: \"" + at("none") + "\": No such file or directory"));

  // Closed, a reader answers nothing more.
  const json rid = open("many");
  // Closing through the resource table ends the reader, even though it was not read to its end.
  EXPECT_TRUE(app->resources->close({"main", "doc-1"}, rid.get<shell::ResourceId>()));
  EXPECT_EQ(call("read_text_file_lines_next", {{"rid", rid}}),
            rejected("no line reader is open under the resource id " + rid.dump()));
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const std::string& path, std::uint64_t size) {
  // Creating and then resizing sets the size without writing any bytes, so a file past a gigabyte
  // costs no disk space.
  std::ofstream(path).close();
  stdfs::resize_file(path, size);
}

// read_text and read_bytes are called directly with small bounds, and then through the service
// with its own limits.
TEST_F(FsService, AWholeFileReadHoldsNoMoreThanItsBound) {
  using shell::fs::Follow;
  // The scope allows the app data folder and /proc, so /proc/self/status can be opened as a
  // target.
  const shell::fs::PathScope scope({"$APPDATA/**", "/proc/**"}, {}, {.app_data = data});
  auto target = [&](const std::string& path) {
    // Follow::yes follows links while the target is opened.
    auto t = shell::fs::open_target(scope, path, Follow::yes);
    EXPECT_TRUE(t) << t.error();
    return std::move(t.value());
  };
  std::ofstream(at("five")) << "12345";
  std::ofstream(at("six")) << "123456";
  // A file of exactly the bound is read, while one byte more is refused with both sizes in the
  // message.
  EXPECT_EQ(shell::fs::read_text(target(at("five")), 5), json("12345"));
  EXPECT_EQ(shell::fs::read_text(target(at("six")), 5).error(),
            "\"" + at("six") + "\": the file is 6 bytes, larger than the 5 bytes that are read "
            "at once");
  EXPECT_EQ(shell::fs::read_bytes(target(at("five")), 5), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
  // The third argument is added after "; " at the end of the refusal.
  EXPECT_EQ(shell::fs::read_bytes(target(at("six")), 5, "try less").error(),
            "\"" + at("six") + "\": the file is 6 bytes, larger than the 5 bytes that are read "
            "at once; try less");
  // A file that says it is empty and then gives more, as one that grows while it is read.
  std::ifstream status("/proc/self/status");
  // The status text is longer than 64 bytes. Linux reports size 0 for such /proc files, so the
  // size check passes and the read finds more than the bound.
  ASSERT_GT(std::string(std::istreambuf_iterator<char>(status), {}).size(), 64u);
  EXPECT_EQ(shell::fs::read_text(target("/proc/self/status"), 64).error(),
            "\"/proc/self/status\": the file grew while it was read, past the 64 bytes that are read at once");

  // The service's own bounds, one past each: refused before anything is read.
  const std::string advice =
      "; read a larger file a piece at a time through a file handle (fs.open) or line by line (fs.readTextFileLines)";
  // held_read_limit + 1 is 16777217 and read_file_limit + 1 is 1073741825, as the messages show.
  // Both files are refused by their size alone, before any byte is read.
  sparse_file(at("text"), shell::fs::held_read_limit + 1);
  sparse_file(at("bytes"), shell::fs::read_file_limit + 1);
  EXPECT_EQ(call("read_text_file", {{"path", in_data("text")}}),
            rejected("fs.read_text_file: \"" + at("text") + "\": the file is 16777217 bytes, larger than the "
                     "16777216 bytes (16 MiB) that are read at once" + advice));
  EXPECT_EQ(call("read_file", {{"path", in_data("bytes")}}),
            rejected("fs.read_file: \"" + at("bytes") + "\": the file is 1073741825 bytes, larger than the "
                     "1073741824 bytes (1024 MiB) that are read at once" + advice));
}

// Every batch of a line reader over `text`, reading lines of at most `max_line` bytes.
std::pair<std::vector<std::string>, std::string> split_lines(const std::string& path, const std::string& text,
                                                            std::size_t max_line) {
  // The text is written and a LineSplitter is run directly over a read-only descriptor. The lines
  // come back with the failure text, which is empty when the end is reached.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  // UniqueFd takes the descriptor, so the splitter closes it when it is destroyed.
  shell::fs::LineSplitter splitter(shell::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, max_line);
  std::vector<std::string> lines;
  for (;;) {
    auto batch = splitter.next();
    // A failure returns the lines gathered so far with its text, just as the service gives the
    // lines before a failure.
    if (!batch) return {lines, batch.error()};
    lines.insert(lines.end(), batch->lines.begin(), batch->lines.end());
    if (batch->end) return {lines, ""};
  }
}

// A line longer than max_line fails the splitter at the byte where that line begins, after the
// lines before it.
TEST_F(FsService, ALineLongerThanTheBoundFailsTheReaderWhereItBegins) {
  const std::string path = at("t");
  auto too_long = [&](std::size_t at, std::size_t max) {
    return "\"" + path + "\": the line at byte " + std::to_string(at) + " is longer than " +
           std::to_string(max) + " bytes, the longest line it reads; read such a file a piece at a time through a "
           "file handle (fs.open)";
  };
  // Across the reads of the file too: a line that one read does not hold whole.
  const std::size_t wide = shell::fs::LineSplitter::read_size + 10;
  struct Case {
    std::string text;
    std::size_t max_line;
    std::vector<std::string> lines;
    std::string failure;
  };
  // "ab\nabcde" fails at byte 3, where the 5-byte line starts. "abcd\r\nabcde" fails at byte 6,
  // after the 6 bytes of "abcd\r\n". A line of exactly wide bytes passes across reads, while wide
  // + 1 fails at byte 2. Three reads without any "\n" fail at byte 0.
  const Case cases[] = {
      {"abcd\nef", 4, {"abcd", "ef"}, ""},
      {"abcd\r\nabcd\r", 4, {"abcd", "abcd"}, ""},  // a "\r" before the end is not part of the line
      {"ab\nabcde\nx\n", 4, {"ab"}, too_long(3, 4)},
      {"abcd\r\nabcde", 4, {"abcd"}, too_long(6, 4)},  // the last line, without its "\n"
      {"abcdef", 4, {}, too_long(0, 4)},
      {"x\n" + std::string(wide, 'w') + "\n", wide, {"x", std::string(wide, 'w')}, ""},
      {"x\n" + std::string(wide + 1, 'w') + "\n", wide, {"x"}, too_long(2, wide)},
      {std::string(3 * shell::fs::LineSplitter::read_size, 'w'), wide, {}, too_long(0, wide)},
  };
  for (const auto& c : cases) {
    const auto [lines, failure] = split_lines(path, c.text, c.max_line);
    // Only the first 20 bytes are shown, so the long cases stay readable in a failure.
    EXPECT_EQ(lines, c.lines) << json(c.text.substr(0, 20));
    EXPECT_EQ(failure, c.failure) << json(c.text.substr(0, 20));
  }
}

}  // namespace

// The watcher belongs to the calling document until unwatch, which then refuses the same id. A
// watch with no paths or with a missing path is refused.
TEST_F(FsService, AWatcherIsTheCallingDocumentsUntilUnwatched) {
  // The data folder is watched recursively, with a 50 ms delay.
  const Answer made = call("watch", {{"paths", {in_data("")}}, {"options", {{"recursive", true}, {"delayMs", 50}}}});
  ASSERT_TRUE(made.ok) << made;
  const auto rid = made.value.get<shell::ResourceId>();
  // The calling document owns exactly this one resource.
  EXPECT_EQ(app->resources->owned_by({"main", "doc-1"}), std::vector<shell::ResourceId>{rid});
  EXPECT_EQ(call("unwatch", {{"rid", rid}}), resolved(nullptr));
  EXPECT_TRUE(app->resources->owned_by({"main", "doc-1"}).empty());
  // A second unwatch finds no watcher under the id.
  EXPECT_EQ(call("unwatch", {{"rid", rid}}), rejected("no watcher is open under the resource id " + std::to_string(rid)));
  // An empty path list is refused by the command itself, so the message has the "fs.watch" prefix.
  EXPECT_EQ(call("watch", {{"paths", json::array()}}), rejected("fs.watch: at least one path is needed"));
  // A missing path is refused with the system's ENOENT text, even though it lies inside the scope.
  EXPECT_EQ(call("watch", {{"paths", {at("missing")}}}),
            rejected("fs.watch: \"" + at("missing") + "\": No such file or directory"));
}
