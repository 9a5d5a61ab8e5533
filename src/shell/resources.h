// The handles the page holds (menus, trays, open files, stores, requests, sockets, vault
// clients…): one table per window, numeric ids the page passes back. Closing a handle or its
// window runs the handle's own clean-up once; a handle of another window, a closed one or one of
// another kind is refused with a message, never reached.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::shell {

using ResourceId = uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // What the handle is ("menu", "file", "store"…), for refusals that name the expected kind.
  virtual std::string_view kind() const = 0;
  // Runs once, when the page closes the handle or its window goes (main thread or any thread;
  // must not call back into the table).
  virtual void close() {}
};

class ResourceTable {
 public:
  // Adds a handle for the window's page; ids count up from 1 and are never reused in a run.
  ResourceId add(std::string_view window_label, std::shared_ptr<Resource> resource);
  // The same, unless the window already holds `limit` handles of this kind: then the handle is
  // refused ("too many open <kind>s: close some before opening more") and dropped, which runs no
  // clean-up; the caller's own resources go with it.
  Result<ResourceId> add_within(std::string_view window_label, std::shared_ptr<Resource> resource, size_t limit);

  // The window's handle `id`, of any kind.
  Result<std::shared_ptr<Resource>> get(std::string_view window_label, ResourceId id) const;

  // The window's handle `id` when it is a T.
  template <typename T>
  Result<std::shared_ptr<T>> get_as(std::string_view window_label, ResourceId id) const {
    QM_TRY(auto any, get(window_label, id));
    auto typed = std::dynamic_pointer_cast<T>(any);
    if (!typed) return fail("resource id " + std::to_string(id) + " is not a " + std::string(T::kKind));
    return typed;
  }

  // Takes the handle out of the table and runs its clean-up.
  Status close(std::string_view window_label, ResourceId id);
  // Takes a handle out without its clean-up (it was consumed, e.g. a request that has been sent).
  Result<std::shared_ptr<Resource>> take(std::string_view window_label, ResourceId id);
  // Every handle of the window, closed (the window went away).
  void close_window(std::string_view window_label);
  // Closes every window's handles.
  void close_all();

  size_t count(std::string_view window_label) const;
  size_t count() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<std::string, std::map<ResourceId, std::shared_ptr<Resource>>, std::less<>> windows_;
};

}  // namespace qm::shell
