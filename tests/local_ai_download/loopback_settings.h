// Download settings for tests against the loopback HTTPS server: its certificate trusted, no system
// proxy, the named hosts resolved to 127.0.0.1, and the host guard refusing every special address
// but loopback.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "local_ai/download/downloader.h"
#include "local_ai/download/host_guard.h"
#include "local_ai_download/https_server.h"

namespace qm::test {

inline bool refused_except_loopback(const local_ai::download::IpAddress& a) {
  return local_ai::download::is_special_address(a) && !(a.is_v4() && (a.to_v4().to_uint() >> 24) == 127);
}

inline local_ai::download::DownloadSettings loopback_download_settings(const TestCert& cert, std::string hub_host,
                                                                       std::string maker_domain,
                                                                       std::vector<std::string> names) {
  namespace dl = local_ai::download;
  dl::DownloadSettings settings;
  settings.client.ca_file = cert.cert.string();
  settings.client.system_proxy = false;
  settings.client.policy.hub_host = std::move(hub_host);
  settings.client.policy.maker_domain = std::move(maker_domain);
  settings.client.policy.lookup = [names = std::move(names)](const std::string& name) -> Result<std::vector<dl::IpAddress>> {
    if (std::find(names.begin(), names.end(), name) != names.end())
      return std::vector<dl::IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
    return fail("Name or service not known");
  };
  settings.client.policy.refused = refused_except_loopback;
  settings.stall_limit = std::chrono::seconds(30);
  return settings;
}

// A loopback HTTPS server answering for `names` (its certificate written into `dir`) and the download
// settings that reach it; the first name stands for the model hub.
struct LoopbackHosts {
  LoopbackHosts(const std::filesystem::path& dir, const std::vector<std::string>& names)
      : cert(make_test_cert(dir, names)),
        server(cert),
        settings(loopback_download_settings(cert, names.front(), "maker.test", names)) {}

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(server.port()) + path;
  }

  TestCert cert;
  HttpsServer server;
  local_ai::download::DownloadSettings settings;
};

}  // namespace qm::test
