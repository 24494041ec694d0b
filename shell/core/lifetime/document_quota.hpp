#pragma once
// How much of something one document may hold at once: a number of items and the bytes they
// hold. A share is taken before the thing is held, refused past either bound, and given back
// when its share goes. One item larger than the byte bound is let in when its document holds
// nothing else, so that it is never shut out.
//
//   auto share = quota->take(document, bytes);
//   if (!share) return std::unexpected(text_of(share.error()));
//   ... keep *share with the thing for as long as it is held ...

#include "shell/core/lifetime/resources.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

namespace shell {

class DocumentQuota : public std::enable_shared_from_this<DocumentQuota> {
 public:
  struct Limits {
    std::size_t items = 0;
    std::uint64_t bytes = 0;
  };
  // What a document holds.
  struct Held {
    std::size_t items = 0;
    std::uint64_t bytes = 0;
  };

  // One item's share, given back when it is destroyed (or by let_go). Move-only; any thread.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    // Gives the item's bytes back and keeps the item.
    void let_go_bytes();
    void let_go();
    explicit operator bool() const { return quota_ != nullptr; }

   private:
    friend class DocumentQuota;
    Share(std::shared_ptr<DocumentQuota> quota, DocumentKey owner, std::uint64_t bytes);
    std::shared_ptr<DocumentQuota> quota_;
    DocumentKey owner_;
    std::uint64_t bytes_ = 0;
  };

  struct Refusal {
    enum class Kind { items, bytes };
    Kind kind = Kind::items;
    Held held;      // what the document held already
    Limits limits;  // the bounds it met
  };

  // Made only as a shared object: its shares keep it.
  static std::shared_ptr<DocumentQuota> make(Limits limits);

  // A share of one item of `bytes` for `owner`, or why not.
  std::expected<Share, Refusal> take(const DocumentKey& owner, std::uint64_t bytes);
  Held held_by(const DocumentKey& owner) const;
  Limits limits() const;
  // Tests put in small bounds; shares already taken stay.
  void set_limits(Limits limits);

 private:
  explicit DocumentQuota(Limits limits) : limits_(limits) {}
  void give_back(const DocumentKey& owner, std::size_t items, std::uint64_t bytes);
  mutable std::mutex mutex_;
  Limits limits_;
  std::map<DocumentKey, Held> held_;
};

}  // namespace shell
