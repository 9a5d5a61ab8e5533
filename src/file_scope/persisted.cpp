/*
 * Carries the file scope from one run to the next: setup decodes the saved bytes into the live
 * scope, and after that a change that adds a pattern writes both lists out again in full. Decoding
 * is all or nothing, so a malformed file restores no pattern at all. Setup looks the scope up, so
 * the plugin that registers it has to be set up first.
 */
#include "file_scope/persisted.h"

#include <mutex>

#include "core/atomic_file.h"
#include "core/log.h"
#include "file_scope/files.h"
#include "file_scope/keys.h"
#include "file_scope/scope.h"
#include "shell/app.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

namespace {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Reads from the highest byte down, so the byte at the lowest offset ends up lowest: 02 01 and
  // six zeros give 258. The subtraction cannot wrap, because at_ only moves past bytes already
  // found to be there.
  std::optional<uint64_t> u64() {
    if (bytes_.size() - at_ < 8) return std::nullopt;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[at_ + static_cast<size_t>(i)]);
    at_ += 8;
    return v;
  }

  std::optional<std::vector<std::string>> texts() {
    auto count = u64();
    // Each text needs at least its 8 length bytes, so 24 bytes left hold at most 3 texts. A larger
    // count is refused before it can size the reserve below.
    if (!count || *count > (bytes_.size() - at_) / 8) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
      auto len = u64();
      if (!len || *len > bytes_.size() - at_) return std::nullopt;
      std::string_view text = bytes_.substr(at_, static_cast<size_t>(*len));
      if (!is_utf8(text)) return std::nullopt;
      out.emplace_back(text);
      at_ += static_cast<size_t>(*len);
    }
    return out;
  }

  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  put_u64(out, texts.size());
  for (const auto& t : texts) {
    put_u64(out, t.size());
    out.append(t);
  }
}

// Only UTF-8 patterns can be saved; a grant of a name that is not UTF-8 lasts for this run.
std::vector<std::string> savable(std::vector<std::string> patterns) {
  std::erase_if(patterns, [](const std::string& p) { return !is_utf8(p); });
  return patterns;
}

class PersistencePlugin : public shell::Plugin {
 public:
  std::string name() const override { return "persisted-scope"; }

  Status setup(shell::App& app, const nlohmann::json&) override {
    FsScope* scope = scope_of(app);
    if (!scope) return ok();
    QM_TRY(fs::path data, app.path().app_data_dir());
    file_ = data / kPersistedScopeFile;

    bool save = true;
    auto bytes = read_if_exists(file_);
    if (!bytes) {
      // Saving now would replace grants that could not be read: leave the file for the next start.
      log::warn(kLogTarget, "could not read the saved file scope: {}", bytes.message());
      save = false;
    } else if (*bytes) {
      if (auto saved = read_persisted_scope(**bytes)) {
        scope->restore(saved->allowed, saved->forbidden);
      } else {
        log::warn(kLogTarget, "the saved file scope has a shape this cannot read; it starts empty");
      }
    }
    // The page must never rewrite its own grants.
    (void)scope->forbid_file(file_);
    if (!save) return ok();
    // Registered only now, so the forbid above causes no write. The lambda keeps this plugin's
    // address, so the plugin must live as long as the scope can report changes.
    scope->on_change([this, scope](const ScopeChange& change) {
      if (!change.added) return;
      // The lists are read and written under one lock; otherwise, with two changes at once, an
      // older copy of the lists could replace a newer file. The scope calls its listeners with its
      // own mutex released, so reading the lists here does not deadlock.
      std::lock_guard lock(mutex_);
      PersistedScope saved{savable(scope->allowed_patterns()), savable(scope->forbidden_patterns())};
      if (auto written = save_persisted_scope(file_, saved); !written)
        log::warn(kLogTarget, "could not save the file scope: {}", written.message());
    });
    return ok();
  }

 private:
  fs::path file_;
  std::mutex mutex_;
};

}  // namespace

std::optional<PersistedScope> read_persisted_scope(std::string_view bytes) {
  Reader r(bytes);
  auto allowed = r.texts();
  if (!allowed) return std::nullopt;
  auto forbidden = r.texts();
  // Bytes left over after the second list mean another layout, so they fail as well.
  if (!forbidden || !r.at_end()) return std::nullopt;
  return PersistedScope{std::move(*allowed), std::move(*forbidden)};
}

std::string write_persisted_scope(const PersistedScope& scope) {
  std::string out;
  put_texts(out, scope.allowed);
  put_texts(out, scope.forbidden);
  return out;
}

Status save_persisted_scope(const fs::path& file, const PersistedScope& scope) {
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  return write_file_atomic(file, write_persisted_scope(scope), options);
}

std::unique_ptr<shell::Plugin> make_persistence_plugin() { return std::make_unique<PersistencePlugin>(); }

}  // namespace qm::file_scope
