// Shared by the text-recognition tests: pictures encoded in memory, and a model store in a
// temporary data folder with recognition model folders made by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ocr/picture.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::test {

// A picture whose pixel (x, y) is (x * 7 + y, y * 5, x + y * 3) modulo 256.
local_ocr::RgbImage pattern_image(uint32_t width, uint32_t height);
std::string encode_png(const local_ocr::RgbImage& image);
std::string encode_jpeg(const local_ocr::RgbImage& image, int quality = 95);
std::string encode_webp_lossless(const local_ocr::RgbImage& image);

// The special tokens of the recognition prompt, so the tiny vocabulary parses them as one token each.
TinyGgufOptions tiny_ocr_text_options();

// Writes a file with the given bytes (parents made).
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qm::test
