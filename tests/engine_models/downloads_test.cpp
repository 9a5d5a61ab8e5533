// Each engine's model download against a loopback HTTPS server standing in for the model hub (and for
// another host a model the user added may come from): where the file lands, which engines pass the
// custom flag and the hub's token on, and what is refused before anything is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "local_ai_custom_files/fixture.h"
#include "local_ai_download/loopback_settings.h"
#include "local_image/engine.h"
#include "local_mesh/commands.h"
#include "local_ocr/model_dir.h"
#include "local_stt/commands.h"
#include "local_tts/speak.h"

namespace qm::engine_models {
namespace {

namespace fs = std::filesystem;
namespace dl = local_ai::download;

// What the test knows of one engine's download command.
struct Engine {
  std::string name;
  std::string folder;            // the engine's folder in the model store
  bool takes_id = true;          // false: one model, no id
  bool custom_and_token = true;  // false: never custom, no token
  std::string file = "model.safetensors";
  std::string create_failure;
  std::function<Status(const shell::PathResolver&, dl::DownloadRegistry&, const std::string& model,
                       const dl::DownloadSpec&, const dl::DlChannel&, const dl::DownloadSettings&)>
      download;
};

// The model folder of `model` below the engine's folder.
fs::path model_folder(const fs::path& store, const Engine& e, const std::string& model) {
  return store / e.folder / (e.takes_id ? model : "triposr");
}

std::vector<Engine> engines() {
  return {
      {"stt", "stt", true, true, "model.safetensors", "create stt model dir: ",
       [](auto& paths, auto& registry, auto& model, auto& spec, auto& on_event, auto& settings) {
         return local_stt::local_stt_download_file(paths, registry, model, spec, on_event, settings);
       }},
      {"tts", "tts", true, true, "model.safetensors", "create tts model dir: ",
       [](auto& paths, auto& registry, auto& model, auto& spec, auto& on_event, auto& settings) {
         return local_tts::local_tts_download_file(paths, registry, model, spec, on_event, settings);
       }},
      {"ocr", "ocr", true, true, "model.safetensors", "create ocr model dir: ",
       [](auto& paths, auto& registry, auto& model, auto& spec, auto& on_event, auto& settings) {
         return local_ocr::local_ocr_download_file(paths, registry, model, spec, on_event, settings);
       }},
      {"image", "image", true, false, "model.safetensors", "create image model dir: ",
       [](auto& paths, auto& registry, auto& model, auto& spec, auto& on_event, auto& settings) {
         return local_image::local_image_download_file(paths, registry, model, spec.url, spec.file, spec.sha256,
                                                       on_event, settings);
       }},
      {"3D model", "mesh", false, false, "model.ckpt", "create 3D model dir: ",
       [](auto& paths, auto& registry, auto&, auto& spec, auto& on_event, auto& settings) {
         return local_mesh::local_mesh_download_file(paths, registry, spec.url, spec.file, spec.sha256, on_event,
                                                     settings);
       }},
  };
}

class EngineDownloads : public ::testing::Test {
 protected:
  Status download(const Engine& e, const std::string& model, const dl::DownloadSpec& spec, test::DlEvents& events) {
    return e.download(paths_, registry_, model, spec, events.channel(), hosts_.settings);
  }

  test::TempDir dir_{"qm-engine-downloads"};
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  dl::DownloadRegistry registry_{"download registry"};
  test::LoopbackHosts hosts_{dir_ / "tls", {"hub.test", "elsewhere.test"}};
};

TEST_F(EngineDownloads, EachEngineFetchesIntoItsOwnFolderAndOnlySomeSendTheHubsToken) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    const std::string path = "/org/" + e.folder + "/resolve/main/" + e.file;
    const auto body = test::Content::pattern(70'000, static_cast<uint32_t>(e.folder.size()));
    hosts_.server.serve_file(path, body);
    test::DlEvents events;
    ASSERT_TRUE(download(e, "base", {hosts_.url("hub.test", path), e.file, body.sha256(), "hf_secret", false}, events));
    EXPECT_EQ(test::read_file(model_folder(home_.store(), e, "base") / e.file), body.all());
    EXPECT_EQ(events.ends(), std::vector<std::string>{R"({"type":"done","file":")" + e.file + R"("})"});
    auto requests = hosts_.server.requests_for(path);
    ASSERT_EQ(requests.size(), 1u);
    if (e.custom_and_token)
      EXPECT_EQ(requests[0].header("authorization"), "Bearer hf_secret");
    else
      EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  }
}

TEST_F(EngineDownloads, OnlyAModelTheUserAddedComesFromAnotherHost) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    const std::string path = "/" + e.folder + "/" + e.file;
    hosts_.server.serve_file(path, test::Content::text("weights"));
    test::DlEvents events;
    // The engines without the custom flag read none: theirs is always a hub download.
    const std::string elsewhere = hosts_.url("elsewhere.test", path);
    auto added = download(e, "custom-mine", {elsewhere, e.file, std::nullopt, "hf_secret", true}, events);
    if (e.custom_and_token) {
      ASSERT_TRUE(added) << added.message();
      EXPECT_EQ(test::read_file(model_folder(home_.store(), e, "custom-mine") / e.file), "weights");
      // The token is the hub's: another host never sees it.
      ASSERT_EQ(hosts_.server.requests_for(path).size(), 1u);
      EXPECT_EQ(hosts_.server.requests_for(path)[0].header("authorization"), std::nullopt);
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.message(), "model downloads are restricted to hub.test (got elsewhere.test)");
      EXPECT_TRUE(hosts_.server.requests_for(path).empty());
    }
  }
}

// Refused before anything is created, without a request: the id, a custom download of a model the user
// did not add, and a 3D model file under another name than the one the engine loads.
TEST_F(EngineDownloads, RefusalsBeforeAnythingIsCreated) {
  struct Case {
    std::string engine;
    std::string model;
    std::string file;
    bool custom;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stt", std::string(128, 'a'), "model.safetensors", false, "invalid stt model id: " + std::string(128, 'a')},
      {"tts", "a/b", "model.safetensors", false, "invalid tts model id: a/b"},
      {"tts", "voice", "model.safetensors", true, "only a model you added can download from another host: voice"},
      {"ocr", ".hidden", "model.gguf", false, "invalid ocr model id: .hidden"},
      {"ocr", "paddle", "model.gguf", true, "only a model you added can download from another host: paddle"},
      {"stt", "whisper", "model.safetensors", true, "only a model you added can download from another host: whisper"},
      {"image", "a..b", "unet.safetensors", false, "invalid image model id: a..b"},
      {"3D model", "", "model.safetensors", false, "unexpected 3D model file: model.safetensors"},
      {"3D model", "", "../model.ckpt", false, "unexpected 3D model file: ../model.ckpt"},
  };
  const auto all = engines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.model + " " + c.file);
    const Engine& e = *std::find_if(all.begin(), all.end(), [&](const Engine& x) { return x.name == c.engine; });
    test::DlEvents events;
    const std::string url = hosts_.url("hub.test", "/" + c.file);
    auto refused = download(e, c.model, {url, c.file, std::nullopt, std::nullopt, c.custom}, events);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(), c.error);
    EXPECT_FALSE(fs::exists(home_.store() / e.folder));
    EXPECT_TRUE(events.all().empty());
  }
  EXPECT_TRUE(hosts_.server.requests().empty());
}

// The model folder is made before the downloader reads the file name, so a name it refuses leaves
// the folder behind, empty; a folder that cannot be made is reported in the engine's words.
TEST_F(EngineDownloads, TheFolderComesFirstAndItsFailureIsTheEnginesOwn) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    test::DlEvents events;
    if (e.takes_id) {
      const std::string url = hosts_.url("hub.test", "/notes.doc");
      auto refused = download(e, "named", {url, "notes.doc", std::nullopt, std::nullopt, false}, events);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.message(), "invalid model file name: notes.doc");
      EXPECT_TRUE(fs::is_directory(model_folder(home_.store(), e, "named")));
      EXPECT_TRUE(fs::is_empty(model_folder(home_.store(), e, "named")));
    }
    const fs::path blocked = model_folder(home_.store(), e, "blocked");
    test::write_file(blocked, "a file where the folder goes");
    const std::string url = hosts_.url("hub.test", "/" + e.file);
    auto failed = download(e, "blocked", {url, e.file, std::nullopt, std::nullopt, false}, events);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.message().starts_with(e.create_failure)) << failed.message();
    EXPECT_GT(failed.message().size(), e.create_failure.size());
  }
  EXPECT_TRUE(hosts_.server.requests().empty());
}

}  // namespace
}  // namespace qm::engine_models
