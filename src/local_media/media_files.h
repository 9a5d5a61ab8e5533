// Where the media helpers and their models live, and the checks on the names the page sends.
//
// A helper is an executable beside our own (no ".exe" on this platform); a small placeholder may stand in its place in builds
// that do not carry it, so only a file larger than the placeholder counts as built. Model
// files live in "local-models/media/<model id>/", the image helper's prompt word lists in
// "local-models/sd-word-lists/<version>/".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/records.h"
#include "shell/paths.h"

namespace qm::local_media {

// A helper file of this size or less is the placeholder.
inline constexpr uint64_t kPlaceholderMaxBytes = 65536;
inline constexpr size_t kMaxModelIdBytes = 95;
inline constexpr std::string_view kCustomPrefix = "custom-";
inline constexpr std::string_view kMediaSubdir = "media";
inline constexpr std::string_view kWordListsSubdir = "sd-word-lists";
// The version label of the word-list set: a folder name here and a part of the download path.
inline constexpr std::string_view kWordListsVersion = "2988060a4338";
inline constexpr std::string_view kWorkRoot = "local-media";

struct WordListEntry {
  std::string_view file;
  uint64_t size_bytes;
  std::string_view sha256;
};

// The word lists of the image helper; an image or video job needs all of them.
inline constexpr std::array<WordListEntry, 8> WORD_LISTS = {{
    {"clip_merges.txt", 524619, "9fd691f7c8039210e0fced15865466c65820d09b63988b0174bfe25de299051a"},
    {"qwen2_merges.txt", 1671839, "599bab54075088774b1733fde865d5bd747cbcc7a547c5bc12610e874e26f5e3"},
    {"mistral_merges.txt", 3127364, "ac79ec80145198ae5419ce3433b56fa092d415d5ef483b58cb7a4a0dc0df5b7b"},
    {"mistral_vocab.json", 2734677, "4e4dff59cfaa56c8ed81da3bfade724bc6ca3b3f88f1e7390afb25075454dd4e"},
    {"t5_tokenizer.json", 1455096, "3166cd247de723aaa827b0c868b201d2b56f48a9cee0f5c4781a6afb1b32994e"},
    {"umt5_tokenizer.json", 9147613, "24568697871e6c50515a706cb0c62d059738bb4a903054abd1fc9db78a2eddd7"},
    {"gemma_merges.txt", 5670963, "78af4bf693705857889358be7b8296932f129d37a9ebaeb21b2cd79acd587265"},
    {"gemma_vocab.json", 4829452, "b8aed3d2a53d5328fe436a92b59902b610986e96ee16ee8927743bba7f5c39a4"},
}};

// One item of the reply of "local_media_word_lists".
struct WordList {
  std::string file;
  uint64_t size_bytes = 0;  // the table's size, not a measured one
  bool present = false;

  bool operator==(const WordList&) const = default;
  static auto describe() {
    using R = WordList;
    return rec::record<R>("WordList", rec::field("file", &R::file), rec::field("sizeBytes", &R::size_bytes),
                          rec::field("present", &R::present));
  }
};

// "<name>" beside the running executable. "no executable directory" when its path has no parent.
Result<std::filesystem::path> media_helper_path(std::string_view name);

// The helper is a regular file larger than the placeholder; never an error.
bool media_helper_built(std::string_view name);

// The id, or "invalid model id: <id>".
Result<std::string> check_media_model_id(std::string_view id);
bool is_custom_model_id(std::string_view id);

// "local-models/media/<id>" after the id check.
Result<std::filesystem::path> media_model_dir(const shell::PathResolver& paths, std::string_view id);

// "local-models/sd-word-lists/<version>".
Result<std::filesystem::path> word_lists_dir(const shell::PathResolver& paths);

// The entry of the table named exactly `file`, or none.
const WordListEntry* find_word_list(std::string_view file);

// The per-process work folder "<cache>/local-media/job-<pid>", emptied and made anew.
Result<std::filesystem::path> media_work_dir(const shell::PathResolver& paths);

}  // namespace qm::local_media
