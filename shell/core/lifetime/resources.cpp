/*
 * Keeps the entries sorted by id, each with the documents that own it and a signal per owner, and
 * a map of live documents to their own signals. Every way of closing goes through drop_owners.
 * Under the mutex, it takes owners out and moves their signals, and each entry left with no owner,
 * into a Released batch. release() then fires those signals and hands each closer to the blocking
 * pool outside the lock. It counts the closings so that wait_for_closings can wait for them.
 */
#include "shell/core/lifetime/resources.hpp"

#include "shell/core/lifetime/task_runner.hpp"

#include <algorithm>
#include <cstdio>

namespace shell {

ResourceId ResourceTable::new_id() {
  std::lock_guard lock(mutex_);
  // Draws from the same counter as add_erased with id 0, so the ids it hands out never meet those.
  return next_id_++;
}

void ResourceTable::open_document(const DocumentKey& document) {
  std::lock_guard lock(mutex_);
  // Opening a live document again keeps its signal, so cancellations taken earlier still watch it.
  if (!live_.contains(document)) live_.emplace(document, std::make_shared<CancelSignal>());
}

ResourceId ResourceTable::add_erased(const DocumentKey& owner, Tag type, Closer close, std::shared_ptr<void> object,
                                     ResourceId id) {
  Released refused;
  {
    std::lock_guard lock(mutex_);
    if (id == 0) id = next_id_++;
    if (!live_.contains(owner)) {
      // Made for a document that went: it closes at once, as it would have then.
      refused.entries.push_back(Entry{id, type, close, std::move(object), {}});
    } else {
      // An id already present only gains this owner; the object and closer passed now are not
      // kept.
      auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
      if (it == entries_.end() || it->id != id) it = entries_.insert(it, Entry{id, type, close, std::move(object), {}});
      if (std::ranges::find(it->owners, owner, &Owner::document) == it->owners.end()) it->owners.push_back(Owner{owner});
    }
  }
  // Called after the lock is given up, as drop_owners does too.
  release(std::move(refused));
  return id;
}

std::shared_ptr<void> ResourceTable::find_erased(const DocumentKey& owner, Tag type, ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
  // A wrong tag fails like a missing id.
  if (it == entries_.end() || it->id != id || it->type != type) return nullptr;
  if (std::ranges::find(it->owners, owner, &Owner::document) == it->owners.end()) return nullptr;
  return it->object;
}

template <class Pred, class Ended>
void ResourceTable::drop_owners(Pred gone, Ended ended) {
  Released released;
  {
    std::lock_guard lock(mutex_);
    // Runs first under the same lock, so documents it takes out of live_ leave together with their
    // owners' holds.
    ended(released);
    std::erase_if(entries_, [&](Entry& e) {
      std::erase_if(e.owners, [&](Owner& o) {
        if (!gone(e, o.document)) return false;
        released.signals.push_back(std::move(o.let_go));
        return true;
      });
      // An entry goes only with its last owner; other owners keep the object open.
      if (!e.owners.empty()) return false;
      released.entries.push_back(std::move(e));
      return true;
    });
  }
  release(std::move(released));
}

void ResourceTable::release(Released released) {
  // The tasks stop first: a closing need not wait for them.
  for (auto& signal : released.signals) signal->fire();
  for (auto& e : released.entries) {
    // Without a closer, the entry is dropped with `released` at the end.
    if (!e.close) continue;
    {
      // Counted before the job starts, so wait_for_closings cannot see zero while one is pending.
      std::lock_guard lock(closings_->mutex);
      ++closings_->under_way;
    }
    // The object goes on the pool too, after its close().
    start_blocking([closings = closings_, close = e.close, id = e.id, object = std::move(e.object)]() mutable {
      // A failing close is printed, not thrown out of the pool job, and the count below still goes
      // down.
      try {
        close(object.get());
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "closing the resource %llu failed: %s\n", static_cast<unsigned long long>(id),
                     failure.what());
      } catch (...) {
        std::fprintf(stderr, "closing the resource %llu failed\n", static_cast<unsigned long long>(id));
      }
      // This reference to the object is released before the count drops, so a waiter that wakes
      // finds it gone.
      object.reset();
      std::lock_guard lock(closings->mutex);
      if (--closings->under_way == 0) closings->none_left.notify_all();
    });
  }
  // The other objects go here, outside the lock.
}

bool ResourceTable::close(const DocumentKey& owner, ResourceId id) {
  bool found = false;
  drop_owners(
      [&](const Entry& e, const DocumentKey& o) {
        // Only this owner's hold on this id matches; other owners keep the resource, and the
        // result says whether the pair existed.
        const bool match = e.id == id && o == owner;
        found = found || match;
        return match;
      },
      [](Released&) {});
  return found;
}

void ResourceTable::close_document(std::string_view webview, std::string_view document) {
  DocumentKey key{std::string(webview), std::string(document)};
  drop_owners([&](const Entry&, const DocumentKey& o) { return o == key; },
              [&](Released& released) {
                if (auto node = live_.extract(key)) released.signals.push_back(std::move(node.mapped()));
              });
}

void ResourceTable::close_webview(std::string_view webview) {
  drop_owners([&](const Entry&, const DocumentKey& o) { return o.webview == webview; },
              [&](Released& released) {
                // Starts at the webview's key with an empty document and erases while the webview
                // matches. This relies on the map keeping one webview's keys together from there.
                auto it = live_.lower_bound(DocumentKey{std::string(webview), {}});
                while (it != live_.end() && it->first.webview == webview) {
                  released.signals.push_back(std::move(it->second));
                  it = live_.erase(it);
                }
              });
}

void ResourceTable::close_all() {
  drop_owners([](const Entry&, const DocumentKey&) { return true; },
              [&](Released& released) {
                for (auto& [key, signal] : live_) released.signals.push_back(std::move(signal));
                live_.clear();
              });
}

Cancellation ResourceTable::cancellation(const DocumentKey& document) const {
  std::lock_guard lock(mutex_);
  auto live = live_.find(document);
  // A document that has gone gets a cancellation already done, so its task ends at its first
  // co_await.
  if (live == live_.end()) return Cancellation::already();
  return Cancellation({live->second});
}

Cancellation ResourceTable::cancellation(const DocumentKey& document, ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto live = live_.find(document);
  auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
  if (live == live_.end() || it == entries_.end() || it->id != id) return Cancellation::already();
  auto owner = std::ranges::find(it->owners, document, &Owner::document);
  if (owner == it->owners.end()) return Cancellation::already();
  // Fires when the document goes or when its hold on this resource is dropped.
  return Cancellation({live->second, owner->let_go});
}

bool ResourceTable::wait_for_closings(std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(closings_->mutex);
  // Returns false when the bound passes with closings still under way.
  return closings_->none_left.wait_for(lock, bound, [&] { return closings_->under_way == 0; });
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ResourceTable::live_documents() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::vector<ResourceId> ResourceTable::owned_by(const DocumentKey& owner) const {
  std::lock_guard lock(mutex_);
  std::vector<ResourceId> ids;
  for (const auto& e : entries_)
    if (std::ranges::find(e.owners, owner, &Owner::document) != e.owners.end()) ids.push_back(e.id);
  return ids;
}

}  // namespace shell
