// Model management records.
#include <gtest/gtest.h>

#include "local_ai/records/models.h"
#include "support/records_testing.h"

namespace {

using namespace qm::rec_test;
using namespace qm::local_ai;

// The object form may leave out includeLocal, nCtx and tokens, and an explicit null for the first
// two reads the same as leaving them out. The array form may leave out only the trailing tokens,
// so it needs four elements, with nulls holding the places of includeLocal and nCtx.
TEST(PoolStartRequest, Defaults) {
  const PoolStartRequest bare{"m.gguf", {"10.0.0.2:50052"}, std::nullopt, std::nullopt, {}};
  expect_read(R"({"modelFile":"m.gguf","workers":["10.0.0.2:50052"]})", bare);
  expect_read(R"({"modelFile":"m.gguf","workers":["10.0.0.2:50052"],"includeLocal":null,"nCtx":null})", bare);
  expect_read(R"(["m.gguf",["10.0.0.2:50052"],null,null])", bare);
  // The JSON names x before the address while the expected value lists the address first, so the
  // order of the token entries must not affect the comparison.
  const PoolStartRequest full{"m.gguf", {}, false, 4096, {{"10.0.0.2:50052", "ab"}, {"x", "y"}}};
  expect_read(R"({"modelFile":"m.gguf","workers":[],"includeLocal":false,"nCtx":4096,"tokens":{"x":"y","10.0.0.2:50052":"ab"}})",
              full);
}

// The last case passes two elements yet reports length 3. includeLocal at index 2 falls back to
// its default when absent, so reading stops only at index 3, where nCtx is required.
TEST(PoolStartRequest, Refusals) {
  expect_read_error<PoolStartRequest>(R"({"modelFile":"m.gguf"})", "missing field `workers`");
  expect_read_error<PoolStartRequest>(R"({"workers":[]})", "missing field `modelFile`");
  expect_read_error<PoolStartRequest>(R"({"modelFile":"m","workers":[1]})", "invalid type: integer `1`, expected a string");
  expect_read_error<PoolStartRequest>(R"({"modelFile":"m","workers":[],"tokens":{"a":1}})",
                                      "invalid type: integer `1`, expected a string");
  // A default covers an absent key, not a null one: tokens may be left out, but null is refused
  // because the field is a map and not an optional.
  expect_read_error<PoolStartRequest>(R"({"modelFile":"m","workers":[],"tokens":null})",
                                      "invalid type: null, expected a map");
  expect_read_error<PoolStartRequest>(R"({"modelFile":"m","workers":[],"includeLocal":"yes"})",
                                      R"(invalid type: string "yes", expected a boolean)");
  // nCtx is optional, not defaulted: the array form must hold its place.
  expect_read_error<PoolStartRequest>(R"(["m",[]])", "invalid length 3, expected struct PoolStartRequest with 5 elements");
}

TEST(ImportRequest, ModeDefaultsToCopy) {
  const ImportRequest r{ModelRuntime::stt, "whisper-tiny", "/home/u/models", {ImportFile{"a/b.bin", "b.bin", std::nullopt}}, ImportMode::copy};
  expect_read(R"({"runtime":"stt","id":"whisper-tiny","source":"/home/u/models","files":[{"from":"a/b.bin","file":"b.bin"}]})", r);
  // Both levels use the array form here. The outer array drops the trailing mode and the inner one
  // drops the trailing sha256, so each must have a default for a missing last element.
  expect_read(R"(["stt","whisper-tiny","/home/u/models",[["a/b.bin","b.bin"]]])", r);
  // Starting from a copy keeps the two expected values alike except for the mode and the digest,
  // the only members the second JSON text adds.
  auto ref = r;
  ref.mode = ImportMode::reference;
  ref.files[0].sha256 = "00ff";
  expect_read(R"({"runtime":"stt","id":"whisper-tiny","source":"/home/u/models","files":[{"from":"a/b.bin","file":"b.bin","sha256":"00ff"}],"mode":"reference"})",
              ref);
}

// Variant names match by exact case, so Copy and TEXT are as unknown as move. The wording depends
// on the number of choices: two are joined with "or", while a longer list follows "one of".
TEST(ImportRequest, Refusals) {
  expect_read_error<ImportRequest>(R"({"runtime":"text","id":"i","source":"s","files":[],"mode":"move"})",
                                   "unknown variant `move`, expected `copy` or `reference`");
  expect_read_error<ImportRequest>(R"({"runtime":"text","id":"i","source":"s","files":[],"mode":"Copy"})",
                                   "unknown variant `Copy`, expected `copy` or `reference`");
  expect_read_error<ImportRequest>(R"({"runtime":"TEXT","id":"i","source":"s","files":[]})",
                                   "unknown variant `TEXT`, expected one of `text`, `media`, `stt`, `tts`, `ocr`, `files`");
  // The message speaks of "string or map" because a variant may also be written as an object with
  // one member, as the ModelRuntime test shows with ocr.
  expect_read_error<ImportRequest>(R"({"runtime":1,"id":"i","source":"s","files":[]})",
                                   "invalid type: integer `1`, expected string or map");
  // A fault inside a list element is reported by field name alone, with no index or path to the
  // element.
  expect_read_error<ImportRequest>(R"({"runtime":"text","id":"i","source":"s","files":[{"from":"a"}]})",
                                   "missing field `file`");
  expect_read_error<ImportRequest>(R"({"runtime":"text","id":"i","source":"s"})", "missing field `files`");
}

TEST(ModelRuntime, ReadBare) {
  expect_read(R"("files")", ModelRuntime::files);
  // The key names the variant, and the null stands for its empty content.
  expect_read(R"({"ocr":null})", ModelRuntime::ocr);
  expect_read_error<ModelRuntime>(R"("x")", "unknown variant `x`, expected one of `text`, `media`, `stt`, `tts`, `ocr`, `files`");
}

TEST(Downloads, ArrayFormsAndDefaults) {
  expect_read(R"(["llama-3","models/l.gguf","https://example.org/l.gguf"])",
              CustomFileDownload{"llama-3", "models/l.gguf", "https://example.org/l.gguf", std::nullopt, std::nullopt});
  expect_read(R"({"id":"i","path":"p","url":"u","sha256":"ab","token":"hf_x"})", CustomFileDownload{"i", "p", "u", "ab", "hf_x"});
  expect_read_error<CustomFileDownload>(R"({"id":"i","path":"p"})", "missing field `url`");
  expect_read(R"({"url":"u","file":"f"})", DownloadRequest{"u", "f", std::nullopt, false, std::nullopt});
  // The third element has to be present even when null, while the object form above may leave the
  // same member out. The last two elements have defaults and can be dropped.
  expect_read(R"(["u","f",null])", DownloadRequest{"u", "f", std::nullopt, false, std::nullopt});
  expect_read(R"(["u","f","ab",true,"t"])", DownloadRequest{"u", "f", "ab", true, "t"});
  expect_read_error<DownloadRequest>(R"(["u","f"])", "invalid length 2, expected struct DownloadRequest with 5 elements");
  // Excess elements get a different wording from missing ones: five are taken, the sixth is left
  // over, and the length reported is the full 6.
  expect_read_error<DownloadRequest>(R"(["u","f",null,false,null,1])", "invalid length 6, expected fewer elements in array");
}

TEST(Replies, ModelInfoHoldsTheFactsAtTheTop) {
  // The facts are a nested struct in C++, but their members are written straight into the reply
  // between file and plan. The plan stays a nested object, so nLayers appears twice, once at each
  // level.
  const ModelInfoReply r{"m.gguf", ModelFacts{123, 32, 8192, "llama", 4096}, LoadPlan{0, 32, false, std::nullopt, 0}};
  expect_write(r, R"({"file":"m.gguf","fileBytes":123,"nLayers":32,"nCtxTrain":8192,"architecture":"llama",)"
                  R"("kvBytesPerToken":4096,"plan":{"nGpuLayers":0,"nLayers":32,"fullyOffloaded":false,)"
                  R"("accelerator":null,"vramFreeBytes":0}})");
  // 8000000000 does not fit in 32 bits, so this also pins the byte counts to a wider type.
  expect_write(LoadPlan{32, 32, true, "CUDA0", 8000000000}, R"({"nGpuLayers":32,"nLayers":32,"fullyOffloaded":true,)"
                                                            R"("accelerator":"CUDA0","vramFreeBytes":8000000000})");
}

// Empty optionals are written as null and not left out, so a reader finds the same keys in the
// same order whatever the state.
TEST(Replies, HardwareAndStatus) {
  const HardwareInfo h{16000000000, 8000000000, true, "cpu", "linux",
                       {GpuDevice{"CPU", "AMD Ryzen", "cpu", 1, 2}}, 0, 0, std::nullopt};
  expect_write(h, R"({"totalMemory":16000000000,"availableMemory":8000000000,"availableMemoryEstimated":true,)"
                  R"("backend":"cpu","os":"linux","devices":[{"name":"CPU","description":"AMD Ryzen","kind":"cpu",)"
                  R"("freeBytes":1,"totalBytes":2}],"vramFree":0,"vramTotal":0,"accelerator":null})");
  expect_write(LocalAiStatus{std::nullopt, false, "cpu", {}}, R"({"loadedModel":null,"busy":false,"backend":"cpu","resident":[]})");
  expect_write(LocalAiStatus{"m.gguf", true, "cpu", {ResidentInfo{"text", 5, 6}, ResidentInfo{"3D model", 7, 0}}},
               R"({"loadedModel":"m.gguf","busy":true,"backend":"cpu","resident":[{"slot":"text","bytes":5,)"
               R"("idleSeconds":6},{"slot":"3D model","bytes":7,"idleSeconds":0}]})");
}

TEST(Replies, PoolAndLending) {
  // A default-constructed status still writes all five keys, with empty arrays for the lists and
  // null for the optional values.
  expect_write(PoolStatus{}, R"({"active":false,"modelFile":null,"workers":[],"devices":[],"loadMs":null})");
  expect_write(PoolStatus{true, "m.gguf", {"10.0.0.2:1"}, {"this computer: CPU (c) 1.0 GB"}, 1500},
               R"({"active":true,"modelFile":"m.gguf","workers":["10.0.0.2:1"],)"
               R"("devices":["this computer: CPU (c) 1.0 GB"],"loadMs":1500})");
  // The first raw literal ends just after the token's opening quote, so the closing quote and
  // brace are appended after the 64 letters.
  expect_write(LendInfo{"192.168.1.5:50052", std::string(64, 'a')},
               R"({"endpoint":"192.168.1.5:50052","token":")" + std::string(64, 'a') + "\"}");
}

TEST(Replies, ImportsAndModels) {
  expect_write(ImportListing{true, "/m", {ImportEntry{"a.gguf", 10}, ImportEntry{"b", 0}}},
               R"({"isDir":true,"base":"/m","entries":[{"name":"a.gguf","sizeBytes":10},{"name":"b","sizeBytes":0}]})");
  // Lists are written as bare arrays and, further down, outcomes as bare strings, with no object
  // around them.
  expect_write(std::vector<ImportedFile>{ImportedFile{"a.bin", 3, "ab"}}, R"([{"file":"a.bin","sizeBytes":3,"sha256":"ab"}])");
  expect_write(std::vector<InstalledModel>{InstalledModel{"a.gguf", 1}, InstalledModel{"b.gguf", 2}},
               R"([{"file":"a.gguf","sizeBytes":1},{"file":"b.gguf","sizeBytes":2}])");
  expect_write(DownloadOutcome::done, R"("done")");
  expect_write(DownloadOutcome::cancelled, R"("cancelled")");
}

}  // namespace
