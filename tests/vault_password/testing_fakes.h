// A credential store the tests steer, and a temporary application data folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vault_password/stores.h"

namespace qm::vault_password::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-vault-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What the store gives back when read after a write.
enum class ReadBack { stored, nothing, different };

class FakeKeychain final : public KeychainStore {
 public:
  std::optional<std::string> stored;
  std::optional<std::string> read_error;   // every get fails with this text
  std::optional<std::string> write_error;  // every set fails with this text
  ReadBack read_back = ReadBack::stored;
  bool throw_on_get = false;

  int gets = 0;
  int sets = 0;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};

  Result<std::optional<Secret>> get() override {
    Enter enter(*this);
    std::lock_guard lock(mutex_);
    ++gets;
    if (throw_on_get) throw std::runtime_error("credential store exploded");
    if (read_error) return fail(*read_error);
    if (sets > 0 && read_back == ReadBack::nothing) return std::optional<Secret>();
    if (sets > 0 && read_back == ReadBack::different) return std::optional<Secret>(Secret("something else entirely"));
    if (!stored) return std::optional<Secret>();
    return std::optional<Secret>(Secret(*stored));
  }

  Status set(const Secret& password) override {
    Enter enter(*this);
    std::lock_guard lock(mutex_);
    ++sets;
    if (write_error) return fail(*write_error);
    stored = std::string(password.view());
    return ok();
  }

 private:
  // Notes calls that run at the same time as another one.
  struct Enter {
    explicit Enter(FakeKeychain& k) : k(k) {
      if (k.active.fetch_add(1) > 0) k.overlapped = true;
      std::this_thread::yield();
    }
    ~Enter() { k.active.fetch_sub(1); }
    FakeKeychain& k;
  };
  std::mutex mutex_;
};

}  // namespace qm::vault_password::testing
