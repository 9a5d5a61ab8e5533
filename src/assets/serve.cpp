// The answer to one request of the front-end scheme.
#include <optional>
#include <string>

#include "assets/asset_store.h"
#include "assets/mime.h"

namespace qm::assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The store key for a request path, or nothing when the path must not be looked up at all.
//
// The path is percent-decoded, one trailing "/" is removed, an empty path becomes "index.html", and
// the key has exactly one leading "/". Refused: a path longer than kMaxRequestPath, a malformed
// escape, an escaped separator ("%2F", "%5C"), control characters (NUL among them), and "." or ".."
// segments. The store could not serve a file outside itself anyway (lookups are exact); refusing
// these keeps a request from reaching a stored file under a second spelling.
std::optional<std::string> request_key(std::string_view raw) {
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (raw.size() > kMaxRequestPath) return std::nullopt;

  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '/' || c == '\\') return std::nullopt;
      i += 2;
    } else if (c == '\\') {
      return std::nullopt;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    path += c;
  }

  // Segment check over the decoded path.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }

  if (!path.empty() && path.back() == '/') path.pop_back();
  size_t lead = path.find_first_not_of('/');
  std::string_view rest = lead == std::string::npos ? std::string_view{} : std::string_view(path).substr(lead);
  if (rest.empty()) rest = "index.html";
  return "/" + std::string(rest);
}

bool is_page(std::string_view key) {
  return key.size() >= 5 && key.substr(key.size() - 5) == ".html";
}

}  // namespace

Response serve(const EmbeddedAssetStore& store, std::string_view request_path, const PagePolicyConfig& policy) {
  Response response;
  auto key = request_key(request_path);
  if (!key) return response;

  const std::string candidates[] = {*key, *key + ".html", *key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = store.load_asset(candidate);
    if (!bytes) continue;
    response.status = 200;
    response.mime = std::string(mime_type(candidate));
    if (is_page(candidate)) {
      const auto& map = policy.directives ? *policy.directives : compiled_csp();
      auto hashes = store.page_hashes(candidate);
      auto page = page_policy(map, std::move(*bytes), hashes, policy.no_extend);
      response.headers.emplace_back("Content-Security-Policy", std::move(page.header));
      response.body = std::move(page.page);
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  return response;
}

}  // namespace qm::assets
