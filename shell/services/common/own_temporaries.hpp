#pragma once
// The temporary files that the file-system service's own writes make beside a file and then
// rename onto it (temp_name_prefix, scope.hpp), remembered so that a watch can report such a
// write as what it is for the watcher: the file made or changed, never the temporary file.
//
// Known by their real path, whose 16 random hexadecimal digits no other writer's file shares, so
// that no change of another writer is taken for one of these. Only the newest
// `own_temporaries_remembered` are kept: a watch that has fallen further behind than that reports
// an older one as the files that it saw.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace shell::fs {

// What follows temp_name_prefix in a temporary file's name: random hexadecimal digits, then the
// suffix.
inline constexpr std::size_t temp_random_digits = 16;
inline constexpr std::string_view temp_suffix = ".part";
inline constexpr std::size_t temp_name_tail = temp_random_digits + temp_suffix.size();

// As many as the writes whose events fill a watcher's queue of waiting events (four a write).
inline constexpr std::size_t own_temporaries_remembered = 4096;

// Which file an inode is, as the system tells them apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct OwnTemporary {
  bool placed = false;    // renamed onto its file
  bool replaced = false;  // and a file was there, which it replaced
  bool operator==(const OwnTemporary&) const = default;
};

class OwnTemporaries {
 public:
  explicit OwnTemporaries(std::size_t remembered = own_temporaries_remembered) : remembered_(remembered) {}

  // `real` is about to be made: noted before the file is there, so that no event of it comes
  // first. Any thread.
  void made(const std::string& real);
  // It was not made after all (its name was taken): another writer's file, whose changes count.
  void not_made(const std::string& real);
  // It is about to be renamed onto its file; `replacing`: a file is there. With `onto`, the
  // file's real path, and `placed`, the temporary file's own identity: what it becomes there.
  void placing(const std::string& real, bool replacing, const std::string& onto = {}, FileIdentity placed = {});
  // What is known of `real`; nothing for any other file.
  std::optional<OwnTemporary> find(std::string_view real) const;
  // The newest temporary file still remembered that was placed onto the file at `real`: what a
  // watch of that file finds there after the service has rewritten it.
  std::optional<FileIdentity> placed_onto(std::string_view real) const;

 private:
  const std::size_t remembered_;
  mutable std::mutex mutex_;
  struct Known {
    OwnTemporary state;
    std::string onto;  // the file's real path, once placed onto it
  };
  std::unordered_map<std::string, Known> known_;
  std::deque<std::string> order_;  // oldest first
  // By the file's real path: the temporary file placed onto it last, and what that is. Only
  // temporary files in known_ are here, so it is bounded as they are.
  struct Placed {
    std::string temporary;
    FileIdentity identity;
  };
  std::unordered_map<std::string, Placed> onto_;
};

// The service's: made on first use, never destroyed.
OwnTemporaries& own_temporaries();

// Whether a name has the form of a temporary file's (".<name>.<16 hexadecimal digits>.part"): a
// quick look before the registry is asked.
bool looks_temporary(std::string_view name);

}  // namespace shell::fs
