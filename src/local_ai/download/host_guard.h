// Where a model download may go. A page-supplied URL must not turn the program into a tool for
// reaching this computer or the user's private network, so every download passes three checks:
// the URL itself (`check_download_url`), every name it connects to (`GuardedResolver`: names the
// download uses may not lead to special addresses, and the addresses it answers are the ones the
// client connects to), and every redirect (`RedirectPolicy`).
//
// The rules read a `HostPolicy`: the model hub's host, the maker's domain, the name lookup and the
// set of refused addresses. The program uses `strict_host_policy()`; tests substitute a lookup table
// and allow their loopback server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.h"

struct sockaddr;

namespace qm::local_ai::download {

using IpAddress = boost::asio::ip::address;

// Settings of the build.
inline constexpr std::string_view kModelHubHost = "huggingface.co";
inline constexpr std::string_view kMakerDomain = "quillmoor.app";

// A URL as the guard and the HTTP client read it. The host is the one the client will connect to:
// ASCII (international names in their punycode form), letters lower-cased, IPv6 in brackets.
struct ParsedUrl {
  std::string text;    // the whole URL as the client requests it
  std::string scheme;  // lower-case
  std::string host;    // empty when the URL has none
  uint16_t port = 0;   // the explicit port or the scheme's default
};

// "bad url: <the parser's message>" on failure.
Result<ParsedUrl> parse_url(std::string_view text);

// Trailing '.' removed, ASCII letters lower-cased.
std::string normalize_host(std::string_view host);

// Addresses on this computer, private networks and other special ranges (including IPv4 carried in
// mapped, NAT64 and 6to4 IPv6 addresses).
bool is_special_address(const IpAddress& address);

// The text as an IP address, brackets around IPv6 allowed; nothing when it is not one.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The address of a socket address of either family; nothing for other families.
std::optional<IpAddress> address_of(const sockaddr* address);

// The system resolver (getaddrinfo); its own error text on failure.
Result<std::vector<IpAddress>> system_lookup(const std::string& name);

struct HostPolicy {
  std::string hub_host{kModelHubHost};
  std::string maker_domain{kMakerDomain};
  // Resolves one DNS name (never called for address literals).
  std::function<Result<std::vector<IpAddress>>(const std::string& name)> lookup = system_lookup;
  // Addresses a download may not use.
  std::function<bool(const IpAddress&)> refused = is_special_address;
};

// The policy of the program: the hub and maker of this build, the system resolver, every special
// address refused.
const HostPolicy& strict_host_policy();

// The hub's host or one of its sub-domains.
bool is_hub_host(std::string_view host, const HostPolicy& policy = strict_host_policy());

// The URL parsed, or why model downloads may not use it. `custom` (a model the user added) also
// allows any other HTTPS host given by a DNS name.
Result<ParsedUrl> check_download_url(std::string_view url, bool custom, const HostPolicy& policy = strict_host_policy());

bool redirect_target_allowed(const ParsedUrl& url, bool custom, const HostPolicy& policy = strict_host_policy());

// The host names one download may connect to: its own URL's host and every redirect target it
// followed. Shared by the download's resolver and redirect policy.
class DownloadHosts {
 public:
  explicit DownloadHosts(std::string_view first_host);
  void insert(std::string_view host);
  bool contains(std::string_view host) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

class GuardedResolver {
 public:
  GuardedResolver(std::shared_ptr<DownloadHosts> hosts, HostPolicy policy);
  // The addresses to connect to for a name (an address literal resolves to itself). A name the
  // download uses keeps only its addresses that are not refused; none left fails with
  // "<name> is on this computer or a private network, which model downloads may not use".
  Result<std::vector<IpAddress>> resolve(std::string_view name) const;

 private:
  std::shared_ptr<DownloadHosts> hosts_;
  HostPolicy policy_;
};

class RedirectPolicy {
 public:
  static constexpr size_t kMaxVisited = 9;

  RedirectPolicy(std::shared_ptr<DownloadHosts> hosts, bool custom, HostPolicy policy);
  // `visited`: the download's own URL and the redirect targets followed so far. Follow (the
  // target's host joins the download's hosts), or the reason to stop: "too many redirects",
  // "redirected to a host model downloads may not use (<host>)".
  Status check(const ParsedUrl& target, size_t visited) const;

 private:
  std::shared_ptr<DownloadHosts> hosts_;
  bool custom_;
  HostPolicy policy_;
};

}  // namespace qm::local_ai::download
