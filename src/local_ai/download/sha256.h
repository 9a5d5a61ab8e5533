// Streaming SHA-256 (OpenSSL), fed chunk by chunk so no file is ever held whole in memory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::local_ai::download {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // Starts over as a fresh state.
  void reset();
  // The digest of everything fed since the last reset, as 64 lower-case hexadecimal digits. The
  // state is left as it was, so more bytes may follow.
  std::string hex() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of a whole file, read in 1 MiB pieces; the system's error text on failure.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace qm::local_ai::download
