// Managed state: one object per type, registered before (or while) the application runs and found
// by its type from commands, threads and callbacks for the rest of the process.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace qm::shell {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. A type is registered once: a second registration is
  // refused (false) and the first object stays.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    if (inserted) order_.push_back(typeid(T).name());
    return inserted;
  }

  // The state of type T, or nullptr when none was registered. The object lives as long as the
  // application.
  template <typename T>
  T* get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <typename T>
  std::shared_ptr<T> shared() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Mangled type names in registration order (for tests of the start order).
  std::vector<std::string> order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace qm::shell
