// The updater ("plugin:updater|…"): checks the release manifest at the configured endpoint,
// offers a newer version (an older one only when asked), downloads it with progress events,
// verifies its minisign signature against the configured public key before anything is written,
// and installs it by replacing the program file in one step.
//
//   check {allowDowngrades?, timeout? (ms, default 30 s), onEvent?} → null | {rid, currentVersion,
//         version, date, body, rawJson}; null also when the server answers 204 "no content". The
//         running check is a handle of the window: onEvent gets {event: "Pending", data: {rid}} at
//         once, and closing that handle cancels the check.
//   download {rid, onEvent}, install {rid}, download_and_install {rid, onEvent} → null
//   events: {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}},
//           {event: "Finished"}
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::plugins::updater {

inline constexpr std::string_view kPluginName = "updater";
// The manifest's entry for this platform.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Options {
  // Overrides of the configured settings (tests); empty: from the configuration.
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The program file to replace; empty: this process's executable.
  std::filesystem::path program;
  // The running version; empty: the application's.
  std::string current_version;
  // Certificates to trust instead of the system's store (tests only).
  std::string ca_file;
};

std::unique_ptr<shell::Plugin> make_plugin(Options options = {});

// Replaces `program` with `bytes` in one rename, keeping its permissions, when it is a single
// regular file whose folder may be written; otherwise says why not.
Status replace_program(const std::filesystem::path& program, std::string_view bytes);

}  // namespace qm::plugins::updater
