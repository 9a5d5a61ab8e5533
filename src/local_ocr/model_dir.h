// Where a text-recognition model lives, how its files are downloaded, and which of the two kinds its
// folder holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "shell/paths.h"

namespace qm::local_ocr {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::local_ocr";
inline constexpr std::string_view kOcrSubdir = "ocr";

// A GGUF vision language model and its vision projector.
inline constexpr std::string_view kGgufModelFile = "model.gguf";
inline constexpr std::string_view kProjectorFile = "mmproj.gguf";
// A PaddleOCR-VL model.
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// "invalid ocr model id: <id>" unless the id is one plain folder name.
Status check_model_id(std::string_view id);

// The id's folder inside the store's "ocr" folder (the "ocr" folder is made when missing, the
// model's own folder is not). The id is checked first.
Result<std::filesystem::path> ocr_model_dir(const shell::PathResolver& paths, std::string_view model);

// "local_ocr_download_file" (task): one file of a model into its folder; a model the user added
// ("custom-" id) may come from another host, with that host's token.
Status local_ocr_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings =
                                   local_ai::download::default_download_settings());

// The folder holds the GGUF pair ("model.gguf" and "mmproj.gguf").
bool ocr_files_present(const std::filesystem::path& folder);
// The folder holds the three PaddleOCR-VL files.
bool paddle_files_present(const std::filesystem::path& folder);
// Either kind is complete in the folder (the ready check of the model screen).
bool ocr_model_complete(const std::filesystem::path& folder);

// The text engine's key of a GGUF recognition model: "ocr/<id>/model.gguf".
std::string ocr_residency_key(std::string_view model);

}  // namespace qm::local_ocr
