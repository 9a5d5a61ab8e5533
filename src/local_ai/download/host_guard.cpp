/*
 * Decides which URLs, redirect targets and IP addresses a model download may use. parse_url turns
 * text into a ParsedUrl, check_download_url admits the first URL, and redirect_target_allowed
 * judges later ones. RedirectPolicy and GuardedResolver share one DownloadHosts set: a redirect
 * that passes adds its host there, and the resolver drops refused addresses just for names in that
 * set. A redirect's host must therefore be checked before it is resolved, or its addresses would
 * come back unfiltered.
 */
#include "local_ai/download/host_guard.h"
#include "local_ai/download/text.h"

#include <curl/curl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::local_ai::download {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The leading dot keeps a name such as notlocalhost from matching, while a.localhost does.
bool is_localhost(std::string_view host) { return host == "localhost" || ends_with(host, ".localhost"); }

bool special_v4(uint32_t a) {
  return (a >> 24) == 0 ||                      // 0.0.0.0/8
         (a >> 24) == 10 ||                     // 10.0.0.0/8
         (a & 0xFFC00000u) == 0x64400000u ||    // 100.64.0.0/10
         (a >> 24) == 127 ||                    // 127.0.0.0/8
         (a >> 16) == 0xA9FEu ||                // 169.254.0.0/16
         (a & 0xFFF00000u) == 0xAC100000u ||    // 172.16.0.0/12
         (a >> 16) == 0xC0A8u ||                // 192.168.0.0/16
         (a & 0xFFFE0000u) == 0xC6120000u ||    // 198.18.0.0/15
         (a >> 28) == 0xFu;                     // 240.0.0.0/4, 255.255.255.255 included
}

uint32_t v4_at(const boost::asio::ip::address_v6::bytes_type& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

bool all_zero(const boost::asio::ip::address_v6::bytes_type& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// One part of a parsed URL; CURLUE_OK or the parser's code.
CURLUcode url_part(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(url, part, &value, flags);
  if (rc == CURLUE_OK) {
    out = value;
    curl_free(value);
  }
  return rc;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// IDNA 2008 with the compatibility mapping, as the HTTP client itself converts names.
Result<std::string> to_ascii_host(const std::string& host) {
  char* ascii = nullptr;
  // The transitional mapping is tried just when the non-transitional one fails. The two can give
  // different names for one input, such as one with a German sharp s, so the order decides which
  // host is meant.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&ascii),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK)
    rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&ascii),
                        IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  if (rc != IDN2_OK) return fail(std::string("bad url: ") + idn2_strerror(rc));
  std::string out(ascii);
  idn2_free(ascii);
  return out;
}

Error bad_url(CURLUcode rc) { return fail(std::string("bad url: ") + curl_url_strerror(rc)); }

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
  // c_str() below would end at an embedded NUL, and the URL parsed would be shorter than the text
  // received.
  if (text.find('\0') != std::string_view::npos) return bad_url(CURLUE_MALFORMED_INPUT);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return bad_url(CURLUE_OUT_OF_MEMORY);
  // Schemes the client cannot speak still parse here; refusing them is left to the https tests of
  // the URL checks.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return bad_url(rc);

  ParsedUrl parsed;
  if ((rc = url_part(url.get(), CURLUPART_SCHEME, 0, parsed.scheme)) != CURLUE_OK) return bad_url(rc);
  parsed.scheme = text::lower_ascii(parsed.scheme);
  rc = url_part(url.get(), CURLUPART_HOST, 0, parsed.host);
  // A URL without a host is not a parse error: the host is left empty for the URL checks to
  // refuse.
  if (rc == CURLUE_NO_HOST) parsed.host.clear();
  else if (rc != CURLUE_OK) return bad_url(rc);
  if (!is_ascii(parsed.host)) {
    // The host the client will look up: international names in their ASCII form, and the URL the
    // client is given carries that form, so the name checked is the name connected to.
    QM_TRY(parsed.host, to_ascii_host(parsed.host));
    if ((rc = curl_url_set(url.get(), CURLUPART_HOST, parsed.host.c_str(), 0)) != CURLUE_OK) return bad_url(rc);
  }
  parsed.host = text::lower_ascii(parsed.host);
  std::string port;
  // The default-port flag yields 443 for an https URL that names no port. When the parser knows no
  // port the field stays 0.
  if (url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port) == CURLUE_OK) {
    parsed.port = static_cast<uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  }
  // Read last, so the text includes a host replaced above.
  if ((rc = url_part(url.get(), CURLUPART_URL, 0, parsed.text)) != CURLUE_OK) return bad_url(rc);
  return parsed;
}

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::lower_ascii(host);
}

bool is_special_address(const IpAddress& address) {
  if (address.is_v4()) return special_v4(address.to_v4().to_uint());
  const auto b = address.to_v6().to_bytes();
  if (all_zero(b, 0, 16)) return true;                      // ::
  if (all_zero(b, 0, 15) && b[15] == 1) return true;        // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;   // fe80::/9
  // The next three forms carry an IPv4 address, which is judged by the IPv4 ranges; otherwise a
  // loopback address written this way would match none of the rules above.
  if (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return special_v4(v4_at(b, 12));  // ::ffff:0:0/96
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12))
    return special_v4(v4_at(b, 12));                        // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return special_v4(v4_at(b, 2));  // 2002::/16
  return false;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  boost::system::error_code ec;
  IpAddress address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

Result<std::vector<IpAddress>> system_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    auto address = address_of(at->ai_addr);
    // Duplicates and other address families are skipped; the resolver's order is kept.
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<IpAddress> address_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    // The socket address holds network byte order, while address_v4 takes a host-order integer.
    return IpAddress(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
  }
  if (address->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
    return IpAddress(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

const HostPolicy& strict_host_policy() {
  static const HostPolicy policy;
  return policy;
}

bool is_hub_host(std::string_view host, const HostPolicy& policy) {
  const std::string_view hub = policy.hub_host;
  // The size test keeps the index from wrapping, and the dot test demands a label boundary. For a
  // hub named hub.example (11 characters), cdn.hub.example has a dot at index 15 - 11 - 1 = 3 and
  // passes; myhub.example has y at index 1 and fails.
  return host == hub || (host.size() > hub.size() && ends_with(host, hub) && host[host.size() - hub.size() - 1] == '.');
}

Result<ParsedUrl> check_download_url(std::string_view text, bool custom, const HostPolicy& policy) {
  QM_TRY(ParsedUrl url, parse_url(text));
  const std::string& host = url.host;
  const bool https = url.scheme == "https";
  // Address literals and localhost names get no custom exception and fall through to the hub and
  // maker test.
  if (custom && https && !host.empty() && !is_localhost(host) && host.front() != '[') {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(host, ec);
    // A DNS name; the resolver still refuses it when it leads to a special address.
    if (ec) return url;
  }
  // Sub-domains count for the hub but not for the maker's domain, which must match exactly.
  if (https && (is_hub_host(host, policy) || host == policy.maker_domain)) return url;
  return fail("model downloads are restricted to " + policy.hub_host + " (got " + host + ")");
}

bool redirect_target_allowed(const ParsedUrl& url, bool custom, const HostPolicy& policy) {
  std::string_view host = url.host;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (url.scheme != "https" || host.empty() || is_localhost(host)) return false;
  const auto address = parse_ip_literal(host);
  // A DNS name passes here and is judged by its addresses when the resolver looks it up. A literal
  // is refused outright for a custom model; otherwise the policy's refused set decides.
  if (!address) return true;
  if (custom) return false;
  return !policy.refused(*address);
}

DownloadHosts::DownloadHosts(std::string_view first_host) { names_.insert(normalize_host(first_host)); }

void DownloadHosts::insert(std::string_view host) {
  std::string name = normalize_host(host);
  std::lock_guard lock(mutex_);
  names_.insert(std::move(name));
}

bool DownloadHosts::contains(std::string_view host) const {
  const std::string name = normalize_host(host);
  std::lock_guard lock(mutex_);
  return names_.count(name) != 0;
}

GuardedResolver::GuardedResolver(std::shared_ptr<DownloadHosts> hosts, HostPolicy policy)
    : hosts_(std::move(hosts)), policy_(std::move(policy)) {}

Result<std::vector<IpAddress>> GuardedResolver::resolve(std::string_view name) const {
  const bool guarded = hosts_->contains(name);
  std::vector<IpAddress> addresses;
  if (auto literal = parse_ip_literal(name)) {
    addresses.push_back(*literal);
  } else {
    QM_TRY(addresses, policy_.lookup(normalize_host(name)));
  }
  if (!guarded) return addresses;
  // A name with both public and refused addresses stays usable through the public ones. The
  // failure comes when none is left, which includes a lookup that found nothing.
  std::erase_if(addresses, [this](const IpAddress& a) { return policy_.refused(a); });
  if (addresses.empty())
    return fail(std::string(name) + " is on this computer or a private network, which model downloads may not use");
  return addresses;
}

RedirectPolicy::RedirectPolicy(std::shared_ptr<DownloadHosts> hosts, bool custom, HostPolicy policy)
    : hosts_(std::move(hosts)), custom_(custom), policy_(std::move(policy)) {}

Status RedirectPolicy::check(const ParsedUrl& target, size_t visited) const {
  // visited is 1 at the first redirect, so the ninth arrives with 9 and passes, and the tenth
  // arrives with 10 and stops.
  if (visited > kMaxVisited) return fail("too many redirects");
  if (!redirect_target_allowed(target, custom_, policy_))
    return fail("redirected to a host model downloads may not use (" + target.host + ")");
  if (!target.host.empty()) hosts_->insert(target.host);
  return ok();
}

}  // namespace qm::local_ai::download
