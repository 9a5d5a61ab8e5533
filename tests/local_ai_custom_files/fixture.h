// Shared by the custom-model and import tests: a temporary data folder for the model store, and a
// collector of the records a download or an import sends on its channel.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "local_ai/download/downloader.h"
#include "records/records.h"
#include "support/temp_dir.h"

namespace qm::test {

// Points XDG_DATA_HOME at a folder of its own for the life of the object; the model store then
// lives in store() ("<data>/com.quillmoor.quillmoor/local-models").
class DataHome {
 public:
  explicit DataHome(const std::filesystem::path& data) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    store_ = data / "com.quillmoor.quillmoor" / "local-models";
  }
  ~DataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;
  const std::filesystem::path& store() const { return store_; }

 private:
  std::optional<std::string> old_;
  std::filesystem::path store_;
};

class DlEvents {
 public:
  local_ai::download::DlChannel channel() {
    return [this](const local_ai::DlEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      return true;
    };
  }
  std::vector<local_ai::DlEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> json() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(rec::write(e));
    return out;
  }
  std::vector<local_ai::DlEvent::Progress> progress() {
    std::vector<local_ai::DlEvent::Progress> out;
    for (const auto& e : all())
      if (auto* p = std::get_if<local_ai::DlEvent::Progress>(&e.kind)) out.push_back(*p);
    return out;
  }
  // Every record but progress and checking ones.
  std::vector<std::string> ends() {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (!std::holds_alternative<local_ai::DlEvent::Progress>(e.kind) &&
          !std::holds_alternative<local_ai::DlEvent::Checking>(e.kind))
        out.push_back(rec::write(e));
    return out;
  }
  bool wait_for_received(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events_)
        if (auto* p = std::get_if<local_ai::DlEvent::Progress>(&e.kind); p && p->received >= bytes) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<local_ai::DlEvent> events_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every path below `dir`, relative to it, sorted.
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::test
