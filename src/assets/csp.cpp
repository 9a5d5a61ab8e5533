/*
 * Builds the Content-Security-Policy text that goes out with a page. compiled_csp assembles a
 * directive map from fixed hosts and the origins derived from a scheme name; page_policy copies a
 * map, swaps the page's nonce placeholders for random numbers, adds those nonces and the matching
 * hashes to the copy, and passes it to csp_header for printing. Page text and header have to come
 * from the same page_policy call, because the nonces in one must equal those in the other. The one
 * state kept between calls is the map cached for the front end's own scheme.
 */
#include "assets/csp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "assets/asset_store.h"
#include "core/ids.h"

namespace qm::assets {

namespace {

// The maker's own hosts.
constexpr std::string_view kCloudBackend = "https://cloud.quillmoor.app";
constexpr std::string_view kProductionApi = "https://api.quillmoor.app";
constexpr std::string_view kStagingApi = "https://api-staging.quillmoor.app";
constexpr std::string_view kWebSite = "https://quillmoor.app";

std::string wss_of(std::string_view https_origin) { return "wss://" + std::string(https_origin.substr(8)); }

struct SchemeOrigins {
  std::string source;        // "name:"
  std::string custom;        // "name://localhost"
  std::string http_local;    // "http://name.localhost"
  std::string https_local;   // "https://name.localhost"
};

SchemeOrigins origins_of(std::string_view scheme) {
  std::string s(scheme);
  return {s + ":", s + "://localhost", "http://" + s + ".localhost", "https://" + s + ".localhost"};
}

// The order here is the order in the printed header. A scheme source such as "blob:" needs its own
// entry because "*" in a policy does not cover it.
std::vector<std::string> connect_sources(const SchemeOrigins& front) {
  const auto ipc = origins_of("ipc");
  const auto asset = origins_of("asset");
  const auto stream = origins_of("quillstream");
  std::vector<std::string> s = {
      "*",
      "ipc:",
      ipc.http_local,
      "'self'",
      front.source,
      "blob:", "https:", "http:", "wss:", "ws:",
      front.custom,
      "asset:",
      asset.http_local, asset.https_local,
      "quillstream:",
      stream.http_local, stream.https_local,
      std::string(kCloudBackend),
      std::string(kProductionApi),
      "https://overpass-api.de",
      "https://api.trello.com",
      "https://nominatim.openstreetmap.org",
      std::string(kStagingApi),
      wss_of(kCloudBackend), wss_of(kProductionApi), wss_of(kStagingApi),
      // The cloud backend's local development server: from an Android emulator, then this machine.
      "http://10.0.2.2:54321", "http://127.0.0.1:54321", "http://localhost:54321",
      "ws://10.0.2.2:54321", "ws://127.0.0.1:54321", "ws://localhost:54321",
      "ws://*:47470",  // LAN sync with the user's other devices
      "stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302", "stun:stun2.l.google.com:19302",
      "stun:stun3.l.google.com:19302", "stun:stun4.l.google.com:19302",
      "stun:stun.cloudflare.com:3478", "stun:stun.cloudflare.com:53",
      "turn:turn.cloudflare.com:3478", "turn:turn.cloudflare.com:53", "turn:turn.cloudflare.com:80",
      "turns:turn.cloudflare.com:5349", "turns:turn.cloudflare.com:443",
      "https://generativelanguage.googleapis.com",
      "https://api.openai.com",
      "https://api.anthropic.com",
      "https://api.x.ai",
      "https://api.moonshot.ai",
      "https://openrouter.ai",
      "https://api.deepinfra.com",
      "https://api.together.xyz",
      "https://hunyuan.intl.tencentcloudapi.com",
      "https://*:11434",  // a local language-model server on any host
      "http://localhost:11434",
      "http://localhost:1234", "http://127.0.0.1:1234",
      "https://api.meshy.ai", "https://assets.meshy.ai",
      "https://api.elevenlabs.io",
      "https://api.cartesia.ai",
      "https://api.tripo3d.ai",
      "https://api.replicate.com", "https://replicate.delivery",
      "https://quillmoor-outside-model.hf.space",
      "https://api.fish.audio",
      "https://apis.viggle.ai", "https://*.viggle.ai",
      "https://api.dev.runwayml.com",
      "https://cdn.runwayml.com",
      "https://runway-task-artifacts.s3.amazonaws.com", "https://runway-task-artifacts.s3.us-east-1.amazonaws.com",
      "https://queue.fal.run", "https://rest.alpha.fal.ai",
      "https://*.fal.media", "https://fal.media",
      "https://*:8188", "http://*:8188",  // a local image-generation server on any host
      "http://localhost:8188", "http://127.0.0.1:8188",
      "ws://*:8188",
      "ws://localhost:8188", "ws://127.0.0.1:8188",
      "http://localhost",
  };
  return s;
}

std::vector<std::string> image_sources(const SchemeOrigins& front, bool with_data) {
  const auto asset = origins_of("asset");
  const auto stream = origins_of("quillstream");
  std::vector<std::string> s = {"*", "'self'", front.custom, front.http_local, front.https_local, "blob:"};
  // "*" does not match data: URLs either, so this entry alone decides whether they load:
  // compiled_csp asks for it in img-src and leaves it out of media-src.
  if (with_data) s.push_back("data:");
  s.insert(s.end(), {"https:", "asset:", asset.http_local, asset.https_local, "quillstream:",
                     stream.http_local, stream.https_local});
  return s;
}

// An empty list gives an empty text, which csp_header relies on to print a directive's name with
// no space after it.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Replaces every occurrence of `placeholder` in `page` with a fresh random 64-bit number in decimal;
// returns the numbers in order.
std::vector<std::string> put_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  // An empty placeholder would be found at position 0 again and again without moving `from`, so
  // the loop below would never end.
  if (placeholder.empty()) return nonces;
  std::string out;
  size_t from = 0;
  // The search runs over the original page and resumes after each match, so inserted numbers are
  // never scanned. With placeholder X, "aXbXc" appends "a" and the first number, then "b" and the
  // second; the tail "c" is added after the loop.
  for (size_t at; (at = page.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
    auto bytes = random_bytes(8);
    uint64_t n = 0;
    // The 8 bytes requested fill the 64-bit number exactly. Their byte order does not matter,
    // since the value is only used as a random token.
    std::memcpy(&n, bytes.data(), sizeof n);
    nonces.push_back(std::to_string(n));
    out.append(page, from, at - from);
    out += nonces.back();
  }
  // Without a match the caller's page stays as it is and no copy is made.
  if (nonces.empty()) return nonces;
  out.append(page, from, std::string::npos);
  page = std::move(out);
  return nonces;
}

}  // namespace

std::vector<std::string> DirectiveSources::sources() const {
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) return *list;
  std::vector<std::string> out;
  const auto& text = std::get<std::string>(value);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    // Skips the empty pieces that leading or repeated spaces make: for "a  b" the loop takes "a",
    // finds i and j both at 2 and adds nothing, then takes "b". Only the space character
    // separates; a tab would stay inside a source.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Text and list forms can be mixed freely, as csp_header and sources() accept both. A fetch
// directive not named here falls back to default-src in the browser, so adding one replaces that
// fallback instead of adding to it.
CspDirectiveMap compiled_csp(std::string_view scheme) {
  const auto front = origins_of(scheme);
  CspDirectiveMap map;
  map["default-src"] = DirectiveSources::inline_text("'self'");
  map["script-src"] = DirectiveSources::inline_text("'self' 'wasm-unsafe-eval' " + front.custom);
  map["style-src"] = DirectiveSources::inline_text("'self' 'unsafe-inline'");
  map["worker-src"] = DirectiveSources::inline_text("'self' blob:");
  map["font-src"] = DirectiveSources::list({"'self'", front.custom, front.http_local, front.https_local, "data:"});
  map["frame-src"] = DirectiveSources::list({"'self'", front.custom, front.http_local, front.https_local, "blob:",
                                             std::string(kCloudBackend), std::string(kProductionApi),
                                             std::string(kStagingApi), std::string(kWebSite)});
  map["img-src"] = DirectiveSources::list(image_sources(front, true));
  map["media-src"] = DirectiveSources::list(image_sources(front, false));
  map["connect-src"] = DirectiveSources::list(connect_sources(front));
  return map;
}

const CspDirectiveMap& compiled_csp() {
  // Built on the first call; the language guarantees a single initialization even when several
  // threads arrive together.
  static const CspDirectiveMap map = compiled_csp(kFrontendScheme);
  return map;
}

// Inline text is printed verbatim and a list is joined with spaces, so "'self'" under default-src
// and the list "*", "data:" under img-src give "default-src 'self'; img-src * data:". A directive
// without sources prints its name alone, which a browser reads as allowing nothing.
std::string csp_header(const CspDirectiveMap& map) {
  std::string out;
  for (const auto& [name, sources] : map) {
    if (!out.empty()) out += "; ";
    out += name;
    std::string text = sources.is_list() ? join(std::get<std::vector<std::string>>(sources.value))
                                         : std::get<std::string>(sources.value);
    if (!text.empty()) {
      out += ' ';
      out += text;
    }
  }
  return out;
}

PagePolicy page_policy(const CspDirectiveMap& map, std::string page, std::span<const ScriptHash> hashes,
                       std::span<const std::string> no_extend) {
  struct Extendable {
    std::string_view directive;
    std::string_view placeholder;
    HashKind kind;
  };
  static constexpr Extendable kExtendable[] = {
      {"script-src", kScriptNoncePlaceholder, HashKind::script},
      {"style-src", kStyleNoncePlaceholder, HashKind::style},
  };

  // Works on a copy because the map passed in may be the shared compiled one, and nonces of one
  // page must not carry over into the next.
  CspDirectiveMap out = map;
  for (const auto& e : kExtendable) {
    // This test comes before put_nonces, so an excluded directive also leaves its placeholders
    // standing in the page text.
    if (std::find(no_extend.begin(), no_extend.end(), e.directive) != no_extend.end()) continue;
    auto nonces = put_nonces(page, e.placeholder);
    std::vector<std::string_view> own_hashes;
    for (const auto& h : hashes)
      if (h.kind == e.kind) own_hashes.push_back(h.text);
    // With nothing to add, the directive keeps its form, and one missing from the map is not
    // created, so default-src goes on applying to it.
    if (nonces.empty() && own_hashes.empty()) continue;

    auto it = out.find(e.directive);
    std::vector<std::string> sources = it == out.end() ? std::vector<std::string>{} : it->second.sources();
    // A directive created here takes over from default-src, so 'self' keeps the page's own files
    // loadable. With no style-src in the map and one style nonce 42, the result is "'self'
    // 'nonce-42'".
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    // Browsers that know nonces and hashes ignore 'unsafe-inline' in a directive that holds
    // either. Extending the compiled style-src therefore makes inline style elements depend on
    // their nonce or hash; naming the directive in no_extend keeps 'unsafe-inline' in effect.
    for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
    for (auto h : own_hashes) sources.emplace_back(h);
    out[std::string(e.directive)] = DirectiveSources::list(std::move(sources));
  }
  return {std::move(page), csp_header(out)};
}

}  // namespace qm::assets
