// The checks the MCP server makes on a request before the page sees it: who is calling (origin and
// bearer token), which session it names, and whether it opens a session. Pure functions of the
// request's text, so they are tested without a socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mcp {

// A header value as text: none when the header is absent or holds anything but visible ASCII
// (tab, space to tilde).
std::optional<std::string_view> header_text(std::optional<std::string_view> raw);

// The loopback origin rule. Requests without an Origin (non-browser clients) pass; a browser page
// passes only when it is the application's own page or is served from a loopback host, which keeps
// web sites (and DNS-rebinding tricks on them) away from the server.
//   page_scheme: the custom scheme the shell serves the page from ("<scheme>://..." passes);
//   page_host:   the host name under which the shell serves the page.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view page_scheme, std::string_view page_host);

// The bearer check: "Bearer " (exactly so) and a token equal to the server's, compared in constant
// time. Fails while the server has no token.
bool bearer_matches(std::optional<std::string_view> authorization, const std::optional<std::string>& token);

// The "mcp-session-id" header as text; missing, non-visible or empty counts as none.
std::optional<std::string> session_header(std::optional<std::string_view> raw);

// Who opened a session, from the "initialize" request's params.clientInfo.
struct InitializeClient {
  std::optional<std::string> client;   // "name", trimmed; none when missing, not text or blank
  std::optional<std::string> version;  // "version" as sent; none when missing or not text
  bool operator==(const InitializeClient&) const = default;
};

// Some(client) when `body` is a JSON object whose "method" is the string "initialize" (a batch never
// is); none otherwise, including for text that is not JSON.
std::optional<InitializeClient> read_initialize_client(std::string_view body);

// True when the body names the method "tools/call" (quotes included; a batch counts once).
bool names_tool_call(std::string_view body);

// The protocol versions of the MCP transport this server speaks.
inline constexpr std::string_view kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// The "MCP-Protocol-Version" header: absent is accepted (a client of the oldest transport sends
// none); present, it must be one of `kProtocolVersions` exactly, or the request is answered 400.
bool protocol_version_accepted(std::optional<std::string_view> raw);

// What a request's "Transfer-Encoding" asks of the server: nothing to refuse when it is absent or
// exactly "chunked"; 400 when chunked is not the last coding (the body's end cannot be known);
// 501 when another coding comes before chunked (one the server does not implement). Codings are
// compared without regard to case; several header lines count as one list.
enum class TransferEncodingVerdict { accepted, bad_request, not_implemented };
TransferEncodingVerdict judge_transfer_encoding(const std::vector<std::string_view>& values);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

}  // namespace qm::mcp
