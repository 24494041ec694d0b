/*
 * Counts the bytes held for each document and in total against two limits, and hands out Leases
 * that give their bytes back when destroyed. reserve either counts the bytes at once or queues a
 * Waiter. let_go, reached from a Lease's release, subtracts and then lets in each queued waiter
 * that now fits, calling their callbacks once mutex_ is released. charge counts without a check,
 * and the close calls end a document's or webview's waiters with no lease.
 */
#include "shell/core/bytes/byte_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace shell {

ByteBudget::Lease::Lease(std::shared_ptr<ByteBudget> budget, DocumentKey owner, std::uint64_t count)
    : budget_(std::move(budget)), owner_(std::move(owner)), count_(count) {}

// The moved-from lease is left with count 0, so its destructor gives nothing back a second time.
ByteBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), owner_(std::move(other.owner_)), count_(std::exchange(other.count_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back what this lease held before it takes over the other's share.
    release();
    budget_ = std::move(other.budget_);
    owner_ = std::move(other.owner_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ByteBudget::Lease::~Lease() { release(); }

ByteBudget::Lease ByteBudget::Lease::take(std::uint64_t count) {
  // Clamped: asking 10 of a 6-byte lease splits off all 6 and leaves this one empty. Both leases
  // still count against the same owner in the budget.
  count = std::min(count, count_);
  if (count == 0 || !budget_) return {};
  count_ -= count;
  return Lease(budget_, owner_, count);
}

void ByteBudget::Lease::release() {
  // exchange zeroes the count before let_go, so a later release or the destructor gives nothing
  // back twice.
  if (count_ != 0 && budget_) budget_->let_go(owner_, std::exchange(count_, 0));
}

void ByteBudget::Lease::merge(Lease&& other) {
  if (!other.budget_) return;
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  // The count moves here, and with its budget cleared the other lease's destructor gives nothing
  // back.
  count_ += std::exchange(other.count_, 0);
  other.budget_ = nullptr;
}

ByteBudget::ByteBudget(std::uint64_t per_document, std::uint64_t in_all) : per_document_(per_document), in_all_(in_all) {}

bool ByteBudget::fits_locked(const DocumentKey& owner, std::uint64_t count) const {
  auto it = held_by_.find(owner);
  const std::uint64_t mine = it == held_by_.end() ? 0 : it->second;
  // A zero holding lets in one item of any size. With per_document 100, a document holding 0 takes
  // 150, while one holding 60 waits for 50 because 110 exceeds 100; the total bound works the same
  // way.
  return (mine == 0 || mine + count <= per_document_) && (held_ == 0 || held_ + count <= in_all_);
}

void ByteBudget::add_locked(const DocumentKey& owner, std::uint64_t count) {
  held_by_[owner] += count;
  held_ += count;
}

void ByteBudget::reserve(const DocumentKey& owner, std::uint64_t count, Granted granted) {
  {
    std::lock_guard lock(mutex_);
    // Those that wait come first: the document's own, and those that wait for room in all.
    const bool queued = std::ranges::any_of(waiters_, [&](const Waiter& w) {
      // A waiter for its own document's room queues only that document. One that needs room in all
      // queues every newcomer, so a later small request cannot overtake it.
      return w.owner == owner || (held_ != 0 && held_ + w.count > in_all_);
    });
    if (queued || !fits_locked(owner, count)) {
      waiters_.push_back(Waiter{owner, count, std::move(granted)});
      return;
    }
    add_locked(owner, count);
  }
  // Runs after the lock is released, so the callback may call back into the budget.
  granted(Lease(shared_from_this(), owner, count));
}

ByteBudget::Lease ByteBudget::charge(const DocumentKey& owner, std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    // No fits check: held_ may pass in_all_, and reserve then queues until the excess is given
    // back.
    add_locked(owner, count);
  }
  return Lease(shared_from_this(), owner, count);
}

void ByteBudget::let_go(const DocumentKey& owner, std::uint64_t count) {
  std::vector<Waiter> let_in;
  {
    std::lock_guard lock(mutex_);
    auto it = held_by_.find(owner);
    if (it != held_by_.end()) {
      // Clamped so an over-release cannot wrap the unsigned count; an emptied entry is erased so
      // fits_locked sees 0 for it again.
      it->second -= std::min(it->second, count);
      if (it->second == 0) held_by_.erase(it);
    }
    held_ -= std::min(held_, count);
    // Scans in arrival order. A waiter that still does not fit is skipped while later, smaller
    // ones may get in, and each admission is counted at once so the next check sees it.
    for (auto w = waiters_.begin(); w != waiters_.end();) {
      if (!fits_locked(w->owner, w->count)) {
        ++w;
        continue;
      }
      add_locked(w->owner, w->count);
      let_in.push_back(std::move(*w));
      w = waiters_.erase(w);
    }
  }
  auto self = shared_from_this();
  for (auto& w : let_in) w.granted(Lease(self, std::move(w.owner), w.count));
}

template <class Pred>
void ByteBudget::drop_waiters(Pred gone) {
  std::list<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto w = waiters_.begin(); w != waiters_.end();) {
      auto next = std::next(w);
      // splice moves the node out without touching the callback, so it can be called after the
      // lock.
      if (gone(w->owner)) dropped.splice(dropped.end(), waiters_, w);
      w = next;
    }
  }
  // nullopt tells each dropped waiter that its document went.
  for (auto& w : dropped) w.granted(std::nullopt);
}

void ByteBudget::close_document(std::string_view webview, std::string_view document) {
  drop_waiters([&](const DocumentKey& k) { return k.webview == webview && k.document == document; });
}

void ByteBudget::close_webview(std::string_view webview) {
  drop_waiters([&](const DocumentKey& k) { return k.webview == webview; });
}

std::uint64_t ByteBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t ByteBudget::held_by(const DocumentKey& owner) const {
  std::lock_guard lock(mutex_);
  auto it = held_by_.find(owner);
  return it == held_by_.end() ? 0 : it->second;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace shell
