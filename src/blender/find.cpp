/*
 * Finds a working Blender and supplies the timed wait that the version check and the conversion
 * share. Candidate paths are gathered from PATH, fixed places, /opt and the home folder, then run
 * one after another with "--version" until one gives a fitting first line. The order of the list
 * therefore decides which installation is used.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "blender/blender.h"
#include "blender/internal.h"
#include "job_process/fd.h"
#include "job_process/spawn.h"
#include "job_process/text.h"
#include "job_process/tree_kill.h"
#include "job_process/utf8.h"

namespace qm::blender {

namespace jp = job_process;
using namespace std::chrono;

std::uint64_t nanos_since_epoch() {
  const auto n = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::optional<std::uint32_t>> wait_bounded(jp::ChildProcess& child, steady_clock::time_point started,
                                                  milliseconds limit) {
  for (;;) {
    // The process descriptor becomes readable when the child ends, so an exit wakes the poll at
    // once and the 100 milliseconds only set how often the limit is checked.
    struct pollfd p {child.pidfd(), POLLIN, 0};
    const int rc = ::poll(&p, 1, 100);
    // An interrupted poll is no failure: it falls through to the time check and the loop goes on.
    if (rc < 0 && errno != EINTR) {
      const std::string message = std::strerror(errno);
      jp::kill_process_tree(static_cast<pid_t>(child.pid()), {.root_pinned = true});
      (void)jp::wait_child(child);
      return fail(message);
    }
    if (rc > 0) {
      QM_TRY(std::uint32_t code, jp::wait_child(child));
      return std::optional<std::uint32_t>(code);
    }
    if (steady_clock::now() - started > limit) {
      // The child has not been waited for yet, so its process number cannot have passed to another
      // process. Killing must come before the wait, which would otherwise block on a running
      // child.
      jp::kill_process_tree(static_cast<pid_t>(child.pid()), {.root_pinned = true});
      QM_TRY(std::uint32_t code, jp::wait_child(child));
      (void)code;
      return std::optional<std::uint32_t>();
    }
  }
}

CandidateRoots default_candidate_roots() {
  CandidateRoots roots;
  if (const char* path = std::getenv("PATH")) roots.path_env = path;
  roots.fixed = {"/usr/local/bin/blender", "/usr/bin/blender"};
  roots.opt_root = "/opt";
  // A relative HOME is passed over, as it would tie these paths to the working folder.
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    const fs::path h = home;
    roots.after_opt.push_back(h / ".local/bin/blender");
    roots.after_opt.push_back(h / ".local/share/flatpak/exports/bin/org.blender.Blender");
  }
  roots.after_opt.push_back("/var/lib/flatpak/exports/bin/org.blender.Blender");
  roots.after_opt.push_back("/snap/bin/blender");
  return roots;
}

std::vector<fs::path> blender_candidates(const CandidateRoots& roots) {
  std::vector<fs::path> found;
  auto add = [&](const fs::path& p) {
    if (std::find(found.begin(), found.end(), p) == found.end()) found.push_back(p);
  };
  std::string_view rest = roots.path_env;
  // For "/usr/bin::bin:/opt/x" this adds /usr/bin/blender and /opt/x/blender, skipping the empty
  // and the relative entry.
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty or relative entry would make the result depend on our working folder.
    if (!dir.empty() && dir.front() == '/') add(fs::path(dir) / "blender");
  }
  for (const auto& p : roots.fixed) add(p);
  if (!roots.opt_root.empty()) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A missing or unreadable folder just ends the loop, and entries gathered before an error are
    // kept.
    for (fs::directory_iterator it(roots.opt_root, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().native().starts_with("blender")) entries.push_back(it->path());
    // Names compare character by character, not as version numbers: after the reversal,
    // blender-4.2 is tried before blender-4.10.
    std::sort(entries.begin(), entries.end());
    std::reverse(entries.begin(), entries.end());
    for (const auto& e : entries) add(e / "blender");
  }
  for (const auto& p : roots.after_opt) add(p);
  return found;
}

namespace {

// The version text of one candidate, or none.
std::optional<std::string> probe_one(const fs::path& candidate, milliseconds limit) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  // Standard output goes to an anonymous file: nothing to drain while waiting, and a grandchild
  // that keeps the stream open cannot hold the check up.
  jp::UniqueFd out(::memfd_create("blender-version", MFD_CLOEXEC));
  if (!out) return std::nullopt;
  jp::SpawnOptions options;
  options.program = candidate;
  options.args = {"--version"};
  options.environment = jp::environment_with({});
  options.stdout_stream = jp::Stdio::from_fd(out.get());
  const auto started = steady_clock::now();
  auto child = jp::spawn_child(options);
  if (!child) return std::nullopt;
  auto code = wait_bounded(*child, started, limit);
  // Drops a candidate whose wait failed or ran out of time. The exit code itself is not looked at;
  // the printed line decides.
  if (!code || !*code) return std::nullopt;
  std::string bytes;
  // The child's writes moved the file offset it shares with us, so reading has to go back to the
  // start.
  if (::lseek(out.get(), 0, SEEK_SET) != 0) return std::nullopt;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > 64 * 1024) break;  // the first line is all we read
  }
  const std::string text = jp::decode_lossy(bytes);
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  const std::string_view line = jp::trim_space(first);
  constexpr std::string_view kPrefix = "Blender ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // "Blender 4.2.1 LTS" gives "4.2.1 LTS".
  return std::string(line.substr(kPrefix.size()));
}

}  // namespace

// The limit applies to each candidate separately, so several hanging ones add up their times.
std::optional<FoundBlender> blender_version_probe(const std::vector<fs::path>& candidates, milliseconds limit) {
  for (const auto& c : candidates)
    if (auto version = probe_one(c, limit)) return FoundBlender{c, std::move(*version)};
  return std::nullopt;
}

std::optional<FoundBlender> find_blender() {
  return blender_version_probe(blender_candidates(default_candidate_roots()));
}

}  // namespace qm::blender
