/*
 * Keeps type-erased shared objects under numeric ids, each held by one or more documents, with
 * every member taking mutex_. A document must be marked live by open_document before add_erased
 * will record anything for it. entries_ stays sorted by id, so lookups use lower_bound, and
 * inserts go at the found position to keep that order. Closing an id, a document or a whole
 * webview removes owners through drop_owners, and an entry goes away only with its last owner; its
 * object is released after the lock is given up.
 */
#include "shell/core/resources.hpp"

#include <algorithm>

namespace shell {

// Hands out an id without making an entry; it can be passed to add_erased later.
ResourceId ResourceTable::new_id() {
  std::lock_guard lock(mutex_);
  return next_id_++;
}

void ResourceTable::open_document(const DocumentKey& document) {
  std::lock_guard lock(mutex_);
  live_.insert(document);
}

// An id of 0 asks for a fresh one. A refused add still uses up its id and returns it, but
// find_erased will give null for it.
ResourceId ResourceTable::add_erased(const DocumentKey& owner, Tag type, std::shared_ptr<void> object,
                                     ResourceId id) {
  // Declared before the lock, so that an object refused goes after the lock is given up.
  std::shared_ptr<void> refused;
  std::lock_guard lock(mutex_);
  if (id == 0) id = next_id_++;
  if (!live_.contains(owner)) {
    refused = std::move(object);
    return id;
  }
  auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
  // When the id is already present, its stored type and object stay as they are and only the owner
  // is added.
  if (it == entries_.end() || it->id != id) it = entries_.insert(it, Entry{id, type, std::move(object), {}});
  // The same owner is never listed twice for one entry.
  if (std::ranges::find(it->owners, owner) == it->owners.end()) it->owners.push_back(owner);
  return id;
}

std::shared_ptr<void> ResourceTable::find_erased(const DocumentKey& owner, Tag type, ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::lower_bound(entries_, id, {}, &Entry::id);
  // A wrong type is treated like a missing id.
  if (it == entries_.end() || it->id != id || it->type != type) return nullptr;
  if (std::ranges::find(it->owners, owner) == it->owners.end()) return nullptr;
  return it->object;
}

// `ended` runs under the same lock before owners are dropped, so a document taken out of live_
// there cannot get a new entry between the two steps. Objects of emptied entries are moved out and
// destroyed after the lock scope, so their destructors run without mutex_ held.
template <class Pred, class Ended>
void ResourceTable::drop_owners(Pred gone, Ended ended) {
  std::vector<std::shared_ptr<void>> released;
  {
    std::lock_guard lock(mutex_);
    ended();
    std::erase_if(entries_, [&](Entry& e) {
      std::erase_if(e.owners, [&](const DocumentKey& o) { return gone(e, o); });
      if (!e.owners.empty()) return false;
      released.push_back(std::move(e.object));
      return true;
    });
  }
  // `released` goes here, outside the lock.
}

// Removes only this owner from this id; other owners keep the entry, and the document stays live.
// True only when the owner held the id.
bool ResourceTable::close(const DocumentKey& owner, ResourceId id) {
  bool found = false;
  drop_owners(
      [&](const Entry& e, const DocumentKey& o) {
        const bool match = e.id == id && o == owner;
        found = found || match;
        return match;
      },
      [] {});
  return found;
}

void ResourceTable::close_document(std::string_view webview, std::string_view document) {
  DocumentKey key{std::string(webview), std::string(document)};
  // Taking the key out of live_ refuses later adds for this document until open_document is called
  // for it again.
  drop_owners([&](const Entry&, const DocumentKey& o) { return o == key; }, [&] { live_.erase(key); });
}

void ResourceTable::close_webview(std::string_view webview) {
  drop_owners([&](const Entry&, const DocumentKey& o) { return o.webview == webview; },
              [&] {
                // This walk expects keys to sort by webview first, with the empty document name
                // lowest, so that every key of the webview lies in one run starting here.
                auto first = live_.lower_bound(DocumentKey{std::string(webview), {}});
                auto last = first;
                while (last != live_.end() && last->webview == webview) ++last;
                live_.erase(first, last);
              });
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ResourceTable::live_documents() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

// Ids come out in ascending order, as entries_ is kept sorted by id.
std::vector<ResourceId> ResourceTable::owned_by(const DocumentKey& owner) const {
  std::lock_guard lock(mutex_);
  std::vector<ResourceId> ids;
  for (const auto& e : entries_)
    if (std::ranges::find(e.owners, owner) != e.owners.end()) ids.push_back(e.id);
  return ids;
}

}  // namespace shell
