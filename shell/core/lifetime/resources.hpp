#pragma once
// The resource table: objects that a page holds by a resource id (an open store, a file handle,
// a watcher, a request, an image, a menu) and the documents that own them.
//
// A resource belongs to the document that made it, in its web view: a document is one page
// loaded in one frame, known by the token that the shell's relay draws for it. Every other
// document (a cross-origin frame of the same web view included, and the next page in the same
// frame) is refused it. The table lets go of a document's resources when the document goes (its
// frame navigates, the web view's main frame commits a new page), when the web view closes,
// when the page closes one (`plugin:resources|close`), and at the application's exit
// (close_all). Objects that must outlive the page (a menu set as the menu bar, a tray icon) are
// kept by their service as well.
//
// How a resource closes. When an owner lets go, the tasks working for it for that owner are
// cancelled (see cancellation() below). When its last owner lets go:
// - a type that says how it closes, with a member `void close()`, is closed on the blocking pool,
//   once, never within the call that let go (often on the main thread); the table keeps the object
//   until close() has returned, and counts the closing until then: the exit waits for the
//   closings under way (wait_for_closings). An exception that leaves close() is reported on
//   standard error;
// - any other type is let go of at once: an object that nobody else holds is destroyed on the
//   thread that let go, and its destructor does the closing (a store hands its pending save to
//   the blocking pool).
//
// The table knows which documents are live: a document becomes live when the bridge admits a
// call of it, and stops being live when it goes; its cancellation signal fires then. A resource
// made for a document that is not live (a task that finished after its page went) is let go of
// at once, so that nothing waits for an end that has already come. Only live documents are
// remembered.
//
// One id may be owned by several documents (two pages that open the same store get its one id);
// the object goes when its last owner lets go. Ids are unique for the whole process and never
// reused. Thread-safe.

#include "shell/core/lifetime/cancellation.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

using ResourceId = std::uint64_t;

// The document that made a call: its web view's label and the document's token.
struct DocumentKey {
  std::string webview;
  std::string document;
  auto operator<=>(const DocumentKey&) const = default;
};

// The name that refusals give a kind of resource ("no store is open under the resource id 7"):
// `T::resource_kind` unless specialised.
template <class T>
inline constexpr std::string_view resource_kind_name = T::resource_kind;

// A resource type that says how it closes (see above).
template <class T>
concept closing_resource = requires(T& object) { object.close(); };

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // A fresh id, for objects that carry their id from the start (a store made natively).
  ResourceId new_id();

  // The document is live: one of its calls was admitted.
  void open_document(const DocumentKey& document);

  // Makes `object` a resource of `owner` under a fresh id. When `owner` is not live, the object
  // is let go at once and the id is one that nobody holds.
  template <class T>
  ResourceId add(const DocumentKey& owner, std::shared_ptr<T> object) {
    return add_erased(owner, tag<T>(), closer<T>(), std::move(object), 0);
  }
  // Makes `owner` an owner of `object` under `id` (from new_id); an id already in the table
  // gains the owner and keeps its object. Nothing changes when `owner` is not live.
  template <class T>
  void share(const DocumentKey& owner, ResourceId id, std::shared_ptr<T> object) {
    add_erased(owner, tag<T>(), closer<T>(), std::move(object), id);
  }
  // The object under `id` when `owner` owns it and it is a T; null otherwise.
  template <class T>
  std::shared_ptr<T> find(const DocumentKey& owner, ResourceId id) const {
    return std::static_pointer_cast<T>(find_erased(owner, tag<T>(), id));
  }

  // `owner` lets go of `id`; false when it did not own it.
  bool close(const DocumentKey& owner, ResourceId id);
  // The document went: it lets go of everything it owns and is no longer live.
  void close_document(std::string_view webview, std::string_view document);
  // Every document of the web view went (it closed, or its main frame holds a new page).
  void close_webview(std::string_view webview);
  // Every document went: the application exits.
  void close_all();

  // What a task working for `document` watches: cancelled when the document goes, or already
  // when it is not live.
  Cancellation cancellation(const DocumentKey& document) const;
  // The same for a task working for the resource `id` of `document`: cancelled as well when the
  // document lets go of the resource (and so when it closes), or already when it does not own it.
  Cancellation cancellation(const DocumentKey& document, ResourceId id) const;

  // Waits until no closing is under way, or until `bound` has passed; true when none is.
  bool wait_for_closings(std::chrono::steady_clock::duration bound) const;

  // Ids in the table, live documents, and the ids that `owner` owns (tests and diagnostics).
  std::size_t size() const;
  std::size_t live_documents() const;
  std::vector<ResourceId> owned_by(const DocumentKey& owner) const;

 private:
  using Tag = const void*;
  template <class T>
  static Tag tag() {
    static const char unique = 0;
    return &unique;
  }
  using Closer = void (*)(void* object);
  template <class T>
  static Closer closer() {
    if constexpr (closing_resource<T>)
      return [](void* object) { static_cast<T*>(object)->close(); };
    else
      return nullptr;
  }
  struct Owner {
    DocumentKey document;
    // Fires when this owner lets go (and so when the resource closes).
    std::shared_ptr<CancelSignal> let_go = std::make_shared<CancelSignal>();
  };
  struct Entry {
    ResourceId id;
    Tag type;
    Closer close;
    std::shared_ptr<void> object;
    std::vector<Owner> owners;
  };
  // What goes when owners let go: the signals of the owners and documents that went, and the
  // entries left without owners. Released after the lock is given up, so that a destructor may
  // use the table.
  struct Released {
    std::vector<Entry> entries;
    std::vector<std::shared_ptr<CancelSignal>> signals;
  };
  ResourceId add_erased(const DocumentKey& owner, Tag type, Closer close, std::shared_ptr<void> object,
                        ResourceId id);
  std::shared_ptr<void> find_erased(const DocumentKey& owner, Tag type, ResourceId id) const;
  // Removes the owners that `gone` matches, after `ended` has removed the documents that went
  // from the live ones (handing their signals to `released`), under the lock; then fires the
  // signals and closes or lets go of the entries left without owners.
  template <class Pred, class Ended>
  void drop_owners(Pred gone, Ended ended);
  void release(Released released);

  // The closings under way; shared with the closings themselves, which may outlive the table.
  struct Closings {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t under_way = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // by id, ascending
  std::map<DocumentKey, std::shared_ptr<CancelSignal>> live_;
  ResourceId next_id_ = 1;
  std::shared_ptr<Closings> closings_ = std::make_shared<Closings>();
};

}  // namespace shell
