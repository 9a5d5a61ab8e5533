// The manifest of a Python model (read from the texts compiled into the program) and the file
// states the page is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::python_models {

// Where a file comes from when not from the manifest's own repository and revision.
struct FileSource {
  std::string repo;
  std::string revision;
  std::string path;

  bool operator==(const FileSource&) const = default;
  static auto describe() {
    using R = FileSource;
    return rec::record<R>("FileSource", rec::field("repo", &R::repo), rec::field("revision", &R::revision),
                          rec::field("path", &R::path));
  }
};

struct ModelFile {
  std::string path;  // relative to the model folder, "/"-separated; "src/..." or "weights/..."
  std::string sha256;
  std::uint64_t bytes = 0;
  std::optional<FileSource> from;

  bool operator==(const ModelFile&) const = default;
  static auto describe() {
    using R = ModelFile;
    return rec::record<R>("ModelFile", rec::field("path", &R::path), rec::field("sha256", &R::sha256),
                          rec::field("bytes", &R::bytes), rec::field("from", &R::from));
  }
};

struct Manifest {
  std::string id;
  std::string repo;      // "owner/name" on the model hub
  std::string revision;  // a full commit, or empty while the model is not published
  std::vector<ModelFile> files;

  bool operator==(const Manifest&) const = default;
  static auto describe() {
    using R = Manifest;
    return rec::record<R>("Manifest", rec::field("id", &R::id), rec::field("repo", &R::repo),
                          rec::defaulted("revision", &R::revision), rec::defaulted("files", &R::files));
  }
};

struct FileInfo {
  std::string path;
  std::uint64_t bytes = 0;
  bool present = false;

  bool operator==(const FileInfo&) const = default;
  static auto describe() {
    using R = FileInfo;
    return rec::record<R>("FileInfo", rec::field("path", &R::path), rec::field("bytes", &R::bytes),
                          rec::field("present", &R::present));
  }
};

// The reply of "python_model_info".
struct ModelInfo {
  std::string id;
  bool available = false;
  bool ready = false;
  std::vector<FileInfo> files;

  bool operator==(const ModelInfo&) const = default;
  static auto describe() {
    using R = ModelInfo;
    return rec::record<R>("ModelInfo", rec::field("id", &R::id), rec::field("available", &R::available),
                          rec::field("ready", &R::ready), rec::field("files", &R::files));
  }
};

}  // namespace qm::python_models
