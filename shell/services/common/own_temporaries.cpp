/*
 * Keeps a bounded record of temporary files by real path under one mutex. made adds one and evicts
 * the oldest past the limit, and not_made withdraws one. placing marks one renamed and notes the
 * file it lands on, and find and placed_onto read the two maps. known_, order_ and onto_ change
 * only under the lock.
 */
#include "shell/services/common/own_temporaries.hpp"

namespace shell::fs {

void OwnTemporaries::made(const std::string& real) {
  std::lock_guard lock(mutex_);
  // A path already known keeps its state, and order_ never holds it twice.
  if (!known_.emplace(real, Known{}).second) return;
  order_.push_back(real);
  if (order_.size() <= remembered_) return;
  auto oldest = known_.find(order_.front());
  if (oldest != known_.end()) {
    // What it was placed onto goes with it, unless a newer one has been placed there since.
    auto placed = onto_.find(oldest->second.onto);
    if (placed != onto_.end() && placed->second.temporary == oldest->first) onto_.erase(placed);
    known_.erase(oldest);
  }
  order_.pop_front();
}

void OwnTemporaries::not_made(const std::string& real) {
  std::lock_guard lock(mutex_);
  if (known_.erase(real) == 0) return;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (*it != real) continue;
    // std::next(it).base() is the forward iterator at the same element; only that one is erased,
    // the only one there.
    order_.erase(std::next(it).base());
    return;
  }
}

void OwnTemporaries::placing(const std::string& real, bool replacing, const std::string& onto, FileIdentity placed) {
  std::lock_guard lock(mutex_);
  auto found = known_.find(real);
  // A path never made, or already evicted, is ignored.
  if (found == known_.end()) return;
  found->second.state = OwnTemporary{true, replacing};
  if (onto.empty()) return;
  found->second.onto = onto;
  onto_.insert_or_assign(onto, Placed{real, placed});
}

std::optional<FileIdentity> OwnTemporaries::placed_onto(std::string_view real) const {
  std::lock_guard lock(mutex_);
  auto found = onto_.find(std::string(real));
  if (found == onto_.end()) return std::nullopt;
  return found->second.identity;
}

std::optional<OwnTemporary> OwnTemporaries::find(std::string_view real) const {
  std::lock_guard lock(mutex_);
  auto found = known_.find(std::string(real));
  if (found == known_.end()) return std::nullopt;
  return found->second.state;
}

OwnTemporaries& own_temporaries() {
  static auto* registry = new OwnTemporaries();
  return *registry;
}

bool looks_temporary(std::string_view name) {
  // "." and at least one character of the name, ".", the random digits and the suffix.
  if (name.size() < 3 + temp_name_tail || !name.starts_with('.') || !name.ends_with(temp_suffix)) return false;
  // E.g. ".a.0123456789abcdef.part" has 24 characters, the fewest allowed: random_at is 24 − 21 =
  // 3, name[2] is '.', and the 16 characters from index 3 must be lower-case hexadecimal.
  const std::size_t random_at = name.size() - temp_name_tail;
  if (name[random_at - 1] != '.') return false;
  for (char c : name.substr(random_at, temp_random_digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace shell::fs
