#pragma once
// What the bulk channel holds in memory for pages (shell/core/bytes/bulk.hpp): bytes answered that the
// page has not fetched yet, and bytes that a page sends that no command has taken yet. Every
// page may be hostile, and the engine reads at its own pace, so both are bounded, for each
// document and in all. Past a bound, what wants more waits until enough is let go (the page
// fetches, a command takes its bytes, a document goes): back-pressure, never a failure. One
// item larger than a bound is let in once its document, or the whole channel, holds nothing
// else, so that it waits but is never shut out.
//
//   budget->reserve(owner, count, [](std::optional<ByteBudget::Lease> lease) {
//     if (lease) ... read, and keep the lease with the bytes until they are let go ...
//   });

#include "shell/core/lifetime/resources.hpp"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace shell {

// What the bulk channel holds for one document at most before further bytes wait.
inline constexpr std::uint64_t bulk_held_per_document = std::uint64_t{128} << 20;
// What it holds for all documents together at most.
inline constexpr std::uint64_t bulk_held_in_all = std::uint64_t{512} << 20;

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // A share of the budget, let go when it is destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    std::uint64_t count() const { return count_; }
    // `count` bytes of this lease (all, when it holds fewer) as a lease of their own, let go
    // when that one goes: under a lock, take them there and let them go once it is released,
    // as letting go may let in a waiter, which may come back.
    Lease take(std::uint64_t count);
    // Takes over another lease of the same document.
    void merge(Lease&& other);

   private:
    friend class ByteBudget;
    void release();
    Lease(std::shared_ptr<ByteBudget> budget, DocumentKey owner, std::uint64_t count);
    std::shared_ptr<ByteBudget> budget_;
    DocumentKey owner_;
    std::uint64_t count_ = 0;
  };
  // The lease, or none when its document went before it fitted.
  using Granted = std::move_only_function<void(std::optional<Lease>)>;

  ByteBudget(std::uint64_t per_document = bulk_held_per_document, std::uint64_t in_all = bulk_held_in_all);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // `granted` gets a lease of `count` bytes of `owner`: at once, on this thread, when they fit;
  // else once enough was let go, on the thread that let go (outside every lock). Waiters are let
  // in in the order they came, as far as they fit; one that waits only for its own document's
  // room holds up no other document.
  void reserve(const DocumentKey& owner, std::uint64_t count, Granted granted);
  // A lease of bytes that are there already: counted at once, whether they fit or not, so that
  // what comes after them waits.
  Lease charge(const DocumentKey& owner, std::uint64_t count);

  // The document went: what waits for it is told so (granted no lease).
  void close_document(std::string_view webview, std::string_view document);
  void close_webview(std::string_view webview);

  std::uint64_t held() const;
  std::uint64_t held_by(const DocumentKey& owner) const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    DocumentKey owner;
    std::uint64_t count;
    Granted granted;
  };
  bool fits_locked(const DocumentKey& owner, std::uint64_t count) const;
  void add_locked(const DocumentKey& owner, std::uint64_t count);
  void let_go(const DocumentKey& owner, std::uint64_t count);
  template <class Pred>
  void drop_waiters(Pred gone);

  const std::uint64_t per_document_;
  const std::uint64_t in_all_;
  mutable std::mutex mutex_;
  std::map<DocumentKey, std::uint64_t> held_by_;
  std::uint64_t held_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace shell
