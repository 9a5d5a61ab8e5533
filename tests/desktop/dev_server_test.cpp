// The development build: its windows load their pages from the development server at
// http://localhost:1420/ and the page there is the application's own for the access check. A
// loopback server in the test stands for the development server. The release build, with the
// same server listening, never asks it for anything.
//
// Port 1420 is one port for the whole machine: these tests share a CTest resource lock, and when
// another program holds the port they wait for it, then skip saying so.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "desktop/desktop_fixture.h"
#include "desktop/loopback_http.h"

namespace qm::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kDevPort = 1420;

// The probe's pages as the development server would serve them.
HttpReply serve_page(const HttpRequestSeen& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path.ends_with('/')) path += "index.html";
  if (path.find("..") != std::string::npos) return {404, "text/plain", "no such page"};
  std::ifstream in(std::string(QM_API_PAGES) + path, std::ios::binary);
  if (!in) return {404, "text/plain", "no such page"};
  std::ostringstream body;
  body << in.rdbuf();
  std::string type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".html") ? "text/html" : "text/plain";
  return {200, type, body.str()};
}

class DevServer : public Desktop {
 protected:
  // Listens on port 1420 of both loopback addresses ("localhost" may be either); false when
  // another program keeps it for a minute.
  bool own_the_port() {
    return eventually(
        [&] {
          v4_ = std::make_unique<LoopbackHttp>("127.0.0.1", kDevPort, serve_page);
          if (!v4_->listening()) return false;
          v6_ = std::make_unique<LoopbackHttp>("::1", kDevPort, serve_page);
          // A machine without IPv6 has no ::1 to bind; only one that is taken counts.
          if (!v6_->listening() && v6_->bind_error() == EADDRINUSE) {
            v4_.reset();
            return false;
          }
          return true;
        },
        60s);
  }
  std::vector<HttpRequestSeen> requests() const {
    auto seen = v4_ ? v4_->requests() : std::vector<HttpRequestSeen>{};
    if (v6_) {
      auto more = v6_->requests();
      seen.insert(seen.end(), more.begin(), more.end());
    }
    return seen;
  }

  std::unique_ptr<LoopbackHttp> v4_, v6_;
};

TEST_F(DevServer, TheDevelopmentBuildLoadsItsPagesFromTheServerAndTreatsThemAsItsOwn) {
  if (!own_the_port()) GTEST_SKIP() << "port 1420 stayed taken by another program for a minute; not tested";
  auto app = start(QM_DEV_PROBE, "dev-server.log");
  json ready = next_report(*app, "ready");
  ASSERT_TRUE(ready.is_object()) << "the page from the development server never reported";
  ASSERT_FALSE(ready.contains("error")) << ready.dump();
  EXPECT_EQ(ready["origin"], "http://localhost:1420");

  // Commands that only the application's own pages may call answer it.
  app->write_line("emit probe-do " + json({{"step", "identity"}}).dump());
  json identity = next_report(*app, "identity");
  ASSERT_TRUE(identity.is_object() && identity.contains("result")) << identity;
  EXPECT_EQ(identity["result"]["origin"], "http://localhost:1420");
  EXPECT_EQ(identity["result"]["version"], "0.38.91");
  EXPECT_EQ(identity["result"]["size"], json::parse(R"({"width":800,"height":600})"));

  // Both windows' pages, and the main page's script, came from the server.
  std::vector<std::string> targets;
  for (const auto& r : requests()) targets.push_back(r.target);
  for (const char* page : {"/app/", "/app/splashscreen.html", "/app/api.js"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), page), targets.end()) << page;

  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
}

TEST_F(DevServer, TheReleaseBuildNeverAsksTheDevelopmentServer) {
  if (!own_the_port()) GTEST_SKIP() << "port 1420 stayed taken by another program for a minute; not tested";
  auto app = start(QM_PROBE, "dev-server-release.log", {std::string("QM_PROBE_PAGES=") + QM_API_PAGES});
  json ready = next_report(*app, "ready");
  ASSERT_TRUE(ready.is_object()) << "the page never reported";
  EXPECT_EQ(ready["origin"], "quillmoor-app://localhost");
  app->write_line("quit");
  EXPECT_EQ(app->wait(60s), 0);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace qm::testing
