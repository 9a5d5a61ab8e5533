// An HTTP request as the loopback servers read it: the header with their header limit, then a
// body within a body limit; malformed or oversized input is refused by the parser, never a crash.
#include <boost/beast/http.hpp>

#include <string_view>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1024 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // Fed in two pieces, as a socket delivers them.
  const size_t half = rest.size() / 2;
  for (std::string_view piece : {rest.substr(0, half), rest.substr(half)}) {
    while (!piece.empty() && !ec && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(piece.data(), piece.size()), ec);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (used == 0) break;
      piece.remove_prefix(used);
    }
    if (ec) break;
  }
  if (!ec && parser.is_header_done()) {
    const auto& req = parser.get();
    (void)req.target();
    (void)req[http::field::content_type];
  }
  return 0;
}
