// The request of an in-process picture generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"

namespace qm::local_image {

// The argument "request" of "local_image_generate".
struct GenerateImageRequest {
  std::string model;
  std::string prompt;
  std::optional<rec::Usize> steps;
  std::optional<uint64_t> seed;

  bool operator==(const GenerateImageRequest&) const = default;
  static auto describe() {
    using R = GenerateImageRequest;
    return rec::record<R>("GenerateImageRequest", rec::field("model", &R::model), rec::field("prompt", &R::prompt),
                          rec::field("steps", &R::steps), rec::field("seed", &R::seed));
  }
};

}  // namespace qm::local_image
