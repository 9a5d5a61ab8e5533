// One running application per user. The first launch listens on a Unix socket in the user's
// runtime folder (a folder only its owner can enter); a later launch finds it there, hands over its
// arguments and working folder, and ends with exit code 0 once the first one has them. The first
// launch accepts only connections of its own user and passes each hand-over to a callback on the
// main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/plugin.h"

namespace qm::shell {
class App;
}

namespace qm::single_instance {

inline constexpr std::string_view kPluginName = "single-instance";
inline constexpr std::string_view kLogTarget = "quill_moor_lib::single_instance";
inline constexpr std::string_view kSocketName = "single-instance.sock";
inline constexpr std::string_view kLockName = "single-instance.lock";

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;  // program name first, bytes as given
  std::string cwd;
  bool operator==(const Launch&) const = default;
};

using SecondInstanceHandler = std::function<void(shell::App& app, const std::vector<std::string>& args, const std::string& cwd)>;

struct Options {
  // This process's launch.
  Launch launch;
  // Runs on the main thread of the first launch for every later one.
  SecondInstanceHandler on_second_instance;
  // The folder of the socket; empty: the application's runtime folder.
  std::filesystem::path folder;
  // Ends a later launch after the hand-over (the default ends the process with code 0).
  std::function<void()> end_process;
};

// The launch of this process: its command line from /proc/self/cmdline and its working folder.
Launch this_launch();

// The hand-over message: argument count, each argument and the working folder, lengths as unsigned
// 32-bit little-endian numbers. Decoding refuses anything above the limits or with bytes left over.
std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view bytes);
inline constexpr size_t kMaxMessageBytes = 1 << 20;
inline constexpr size_t kMaxArguments = 4096;

// Creates the folder when missing and makes sure that only this user can enter it; refused when
// another user owns it or it is a link.
Status prepare_private_folder(const std::filesystem::path& folder);

std::unique_ptr<shell::Plugin> make_plugin(Options options);

}  // namespace qm::single_instance
