// Guarded<T>: a value behind a mutex that a holder unwinding by an exception poisons.
//
// Shared state that the system names (engine locks, registries) lives in one of these. Once a
// holder leaves its critical section through an exception the value may be half-updated, so every
// later lock() fails with "<name> poisoned" instead of handing out a broken value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace qm {

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), depth_(other.depth_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > depth_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    // Releases early; the value must not be touched afterwards.
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), depth_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int depth_;
  };

  template <typename... Args>
  explicit Guarded(std::string name, Args&&... args) : name_(std::move(name)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  const std::string& name() const { return name_; }
  std::string poisoned_message() const { return name_ + " poisoned"; }

  Result<Lock> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_.load()) return fail(poisoned_message());
    return Lock(this, std::move(l));
  }

  // Never blocks: an empty optional when another holder has it.
  Result<std::optional<Lock>> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::optional<Lock>();
    if (poisoned_.load()) return fail(poisoned_message());
    return std::optional<Lock>(Lock(this, std::move(l)));
  }

  bool poisoned() const { return poisoned_.load(); }
  // For tests that exercise the "... poisoned" branches.
  void poison() { poisoned_.store(true); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace qm
