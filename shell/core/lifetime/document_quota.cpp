/*
 * Counts, per document, the items and bytes held under shares. take() checks both bounds and
 * records the share under the mutex. Each Share calls give_back() when it goes, which lowers the
 * counts and forgets a document once its items reach zero. Shares hold the quota by shared
 * pointer, so it outlives them.
 */
#include "shell/core/lifetime/document_quota.hpp"

#include <utility>

namespace shell {

DocumentQuota::Share::Share(std::shared_ptr<DocumentQuota> quota, DocumentKey owner, std::uint64_t bytes)
    : quota_(std::move(quota)), owner_(std::move(owner)), bytes_(bytes) {}

// The moved-from share is left empty, so its destructor gives nothing back.
DocumentQuota::Share::Share(Share&& other) noexcept
    : quota_(std::move(other.quota_)), owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {
  other.quota_ = nullptr;
}

DocumentQuota::Share& DocumentQuota::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // What this share held is given back before it takes over the other's.
    let_go();
    quota_ = std::exchange(other.quota_, nullptr);
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DocumentQuota::Share::~Share() { let_go(); }

void DocumentQuota::Share::let_go_bytes() {
  if (!quota_ || bytes_ == 0) return;
  // Zero items are given back here, so the document keeps its item count, and its entry, until
  // let_go.
  quota_->give_back(owner_, 0, std::exchange(bytes_, 0));
}

void DocumentQuota::Share::let_go() {
  if (!quota_) return;
  // Cleared first, so a second let_go or the destructor gives nothing back twice.
  auto quota = std::exchange(quota_, nullptr);
  quota->give_back(owner_, 1, std::exchange(bytes_, 0));
}

// The constructor is private, so make_shared cannot reach it; the quota must be shared for take()
// to call shared_from_this.
std::shared_ptr<DocumentQuota> DocumentQuota::make(Limits limits) {
  return std::shared_ptr<DocumentQuota>(new DocumentQuota(limits));
}

std::expected<DocumentQuota::Share, DocumentQuota::Refusal> DocumentQuota::take(const DocumentKey& owner,
                                                                                std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(owner);
  const Held now = it == held_.end() ? Held{} : it->second;
  if (now.items >= limits_.items) return std::unexpected(Refusal{Refusal::Kind::items, now, limits_});
  // A document that holds no bytes takes any size. Otherwise the request must fit what is left,
  // clamped at zero: with a bound of 100 and 80 held, asking 30 is refused (30 > 20); 150 held
  // after an oversized item leaves 0.
  if (now.bytes > 0 && bytes > limits_.bytes - std::min(now.bytes, limits_.bytes))
    return std::unexpected(Refusal{Refusal::Kind::bytes, now, limits_});
  // The entry is made only once both checks pass, so a refusal leaves none behind.
  if (it == held_.end()) it = held_.emplace(owner, Held{}).first;
  ++it->second.items;
  it->second.bytes += bytes;
  return Share(shared_from_this(), owner, bytes);
}

void DocumentQuota::give_back(const DocumentKey& owner, std::size_t items, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  // Clamped so the counts never wrap; the entry goes with its last item.
  it->second.items -= std::min(items, it->second.items);
  it->second.bytes -= std::min(bytes, it->second.bytes);
  if (it->second.items == 0) held_.erase(it);
}

DocumentQuota::Held DocumentQuota::held_by(const DocumentKey& owner) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(owner);
  return it == held_.end() ? Held{} : it->second;
}

DocumentQuota::Limits DocumentQuota::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void DocumentQuota::set_limits(Limits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

}  // namespace shell
