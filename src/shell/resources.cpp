/*
 * Keeps the resources of each window in a map under its label, with ids drawn from one counter
 * that all windows share, so an id is found only through the window it was added for. One mutex
 * guards the maps and the counter. Closing first removes entries under the lock and calls close()
 * after releasing it, so a resource may call back into the table while it closes.
 */
#include "shell/resources.h"

#include <cstdint>

namespace qm::shell {

namespace {

Error invalid(ResourceId id) { return fail("resource id " + std::to_string(id) + " is invalid"); }

}  // namespace

ResourceId ResourceTable::add(std::string_view window_label, std::shared_ptr<Resource> resource) {
  // SIZE_MAX skips the limit check, the one path that fails, so the result always holds an id.
  return *add_within(window_label, std::move(resource), SIZE_MAX);
}

Result<ResourceId> ResourceTable::add_within(std::string_view window_label, std::shared_ptr<Resource> resource,
                                             size_t limit) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window_label);
  if (it == windows_.end()) it = windows_.emplace(std::string(window_label), decltype(it->second){}).first;
  if (limit != SIZE_MAX) {
    size_t held = 0;
    // Each resource of the same kind adds 1: with a limit of 2 and two held, a third is refused,
    // while other kinds do not count.
    for (const auto& [id, other] : it->second) held += other->kind() == resource->kind();
    if (held >= limit)
      return fail("too many open " + std::string(resource->kind()) + "s: close some before opening more");
  }
  ResourceId id = next_++;
  it->second.emplace(id, std::move(resource));
  return id;
}

Result<std::shared_ptr<Resource>> ResourceTable::get(std::string_view window_label, ResourceId id) const {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(window_label);
  if (w == windows_.end()) return invalid(id);
  auto r = w->second.find(id);
  if (r == w->second.end()) return invalid(id);
  // The caller gets shared ownership, so the object outlives its removal from the table, though it
  // may be closed while still in use.
  return r->second;
}

Result<std::shared_ptr<Resource>> ResourceTable::take(std::string_view window_label, ResourceId id) {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(window_label);
  if (w == windows_.end()) return invalid(id);
  auto r = w->second.find(id);
  if (r == w->second.end()) return invalid(id);
  auto resource = std::move(r->second);
  w->second.erase(r);
  return resource;
}

Status ResourceTable::close(std::string_view window_label, ResourceId id) {
  QM_TRY(auto resource, take(window_label, id));
  // take() has already removed the entry, so of two calls for the same id only one gets here; the
  // other returns the invalid id error.
  resource->close();
  return ok();
}

void ResourceTable::close_window(std::string_view window_label) {
  std::map<ResourceId, std::shared_ptr<Resource>> gone;
  {
    std::lock_guard lock(mutex_);
    auto w = windows_.find(window_label);
    if (w == windows_.end()) return;
    gone = std::move(w->second);
    windows_.erase(w);
  }
  for (auto& [id, resource] : gone) resource->close();
}

void ResourceTable::close_all() {
  // Resources added while these are closing land in the emptied table and are not closed by this
  // call.
  decltype(windows_) gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(windows_);
  }
  for (auto& [label, table] : gone)
    for (auto& [id, resource] : table) resource->close();
}

size_t ResourceTable::count(std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  auto w = windows_.find(window_label);
  return w == windows_.end() ? 0 : w->second.size();
}

size_t ResourceTable::count() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [label, table] : windows_) n += table.size();
  return n;
}

}  // namespace qm::shell
