// A model table of the tests' own (the compiled-in manifests are all placeholders) over a data
// folder of the test's own.
#pragma once

#include <string>
#include <vector>

#include "local_ai_custom_files/fixture.h"
#include "python_models/manifests.h"
#include "records/records.h"

namespace qm::test {

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Owns the manifest texts its table points into.
class ModelTable {
 public:
  void add(const python_models::Manifest& manifest) {
    ids_.push_back(manifest.id);
    texts_.push_back(rec::write(manifest));
  }
  void add_text(std::string id, std::string text) {
    ids_.push_back(std::move(id));
    texts_.push_back(std::move(text));
  }
  python_models::ManifestTable table() {
    entries_.clear();
    for (size_t i = 0; i < ids_.size(); ++i) entries_.push_back({ids_[i], texts_[i]});
    return entries_;
  }

 private:
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;
  std::vector<python_models::ManifestEntry> entries_;
};

}  // namespace qm::test
