/*
 * Tells from the kernel's tables whether this process has a listening socket on a port. Rows of
 * the TCP table are filtered by state and port, and what is left is matched by inode against the
 * sockets behind the process's own descriptors, since the table itself names no process. Each call
 * looks at one moment, so a caller that waits for a socket has to ask again.
 */
#include "local_ai/pool/child/listen_watch.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>

namespace qm::local_ai::pool::child {

namespace {

// The state column is hexadecimal: 0A is 10, the kernel's TCP_LISTEN.
constexpr const char* kListenState = "0A";

// Inodes of the sockets among this process's open descriptors ("socket:[12345]").
std::unordered_set<std::string> own_socket_inodes(const std::filesystem::path& fd_dir) {
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    // A descriptor may be closed between the listing and this read, so a failed link is passed
    // over.
    if (link_error || target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
    // Cuts off the 8 characters "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, and 14 - 9 leaves the 5 digits.
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

std::optional<bool> process_listens_on(std::uint16_t port, const std::filesystem::path& tcp_table,
                                       const std::filesystem::path& fd_dir) {
  std::ifstream table(tcp_table);
  if (!table) return std::nullopt;
  std::unordered_set<std::string> own;
  bool own_read = false;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != kListenState) continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      // The port follows the colon in hexadecimal, so 1F90 is 8080.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (port != 0 && local_port != port) continue;
    // The descriptors are read at the first matching row and at most once per call, so a call that
    // finds no such row skips that work.
    if (!own_read) {
      own = own_socket_inodes(fd_dir);
      own_read = true;
    }
    if (own.count(inode) != 0) return true;
  }
  return false;
}

}  // namespace qm::local_ai::pool::child
