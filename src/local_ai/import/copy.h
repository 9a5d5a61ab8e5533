// Copies the files of an import plan into the model store: each into "<name>.import-part" beside
// its destination, digested on the way, checked, flushed to the disk, then renamed into place. A
// model with a folder of its own has that folder built as ".<id>.import-part" and renamed to its id
// once every file is in. A failure or a cancel removes everything this import wrote, so no
// half-copied file or half model ever carries a final name; what a killed import left behind (a
// part file, a folder being built) is removed by the next import of the same model.
//
// The bytes move inside the kernel (as cp moves them) while a thread of its own reads the source
// for the digest, and the disk is set to work as the copy goes on, so an import takes about as long
// as the slowest of the three (the move, the digest, the disk), not their sum. A source that changes
// under the copy (its identity, size or modification time) fails it, so the digest is the digest of
// the bytes copied.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_ai/import/plan.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::model_import {

inline constexpr size_t kCopyBufferBytes = 4u << 20;  // 4 MiB

struct CopyOptions {
  size_t buffer_bytes = kCopyBufferBytes;
  std::chrono::milliseconds progress_interval{250};
  // Moves up to `n` bytes at `offset` of `in` to the same offset of `out` as sendfile(2) does
  // (tests inject failures here); empty: sendfile(2).
  std::function<ssize_t(int out, int in, off_t offset, size_t n)> copy;
  // Runs after each chunk of planned file `index` has been copied (tests change the folder or
  // cancel at a chosen point here).
  std::function<void(size_t index, uint64_t copied)> after_chunk;
};

// Bytes copied so far and the bytes of all planned files.
using CopyProgress = std::function<void(uint64_t done, uint64_t total)>;

// The name a model's own folder is built under: ".<id>.import-part" beside it.
std::filesystem::path staging_folder(const std::filesystem::path& folder);

Result<std::vector<ImportedFile>> copy_import_files(const ImportPlan& plan, bool reference,
                                                   const download::CancelFlag& cancel, const CopyProgress& progress,
                                                   const CopyOptions& options = {});

}  // namespace qm::local_ai::model_import
