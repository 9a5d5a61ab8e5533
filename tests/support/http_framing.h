// Request bodies framed by hand, for tests that speak HTTP byte by byte.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

// `body` as one chunk followed by the last, empty chunk.
inline std::string chunked_body(std::string_view body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + std::string(body) + "\r\n0\r\n\r\n";
}

// One request's framing: the headers that frame it, the body as sent (framing included) and the
// status the server must answer.
struct FramingCase {
  std::string what;
  std::string headers;
  std::string body;
  std::string status;
};

// The Transfer-Encoding shapes a server that takes only "chunked" alone (or no Transfer-Encoding)
// must tell apart, request smuggling shapes included; `body` is the request's content.
inline std::vector<FramingCase> transfer_coding_cases(std::string_view body) {
  const std::string plain(body);
  const std::string length = "Content-Length: " + std::to_string(plain.size()) + "\r\n";
  const std::string chunked = chunked_body(plain);
  return {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked, "200"},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked, "200"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, "501"},
      {"gzip then chunked on two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked, "501"},
      {"gzip alone", "Transfer-Encoding: gzip\r\n", plain, "400"},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", plain, "400"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked, "400"},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked, "400"},
      {"chunked with a length", "Transfer-Encoding: chunked\r\n" + length, chunked, "400"},
      {"identity", "Transfer-Encoding: identity\r\n" + length, plain, "400"},
  };
}

}  // namespace qm::test
