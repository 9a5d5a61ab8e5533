// URL scopes of the HTTP client and the opener as shipped, with hostile URLs.
#include <gtest/gtest.h>

#include "permissions/table.h"
#include "permissions/url_scope.h"

namespace {

using namespace qm::permissions;

// Judges the URL by entry 1 of the compiled table's command scopes, so the cases test the rules
// the program is built with and not a copy. The entry is chosen by number: if the table's
// numbering changes, this and the direct check further down must change too.
bool http_allows(const std::string& url) {
  return check_url({&compiled_table().command_scopes.at(1)}, nullptr, url, kHttpRefusal).ok();
}
// Works like http_allows, but with entry 6 and the opener's refusal text.
bool opener_allows(const std::string& url) {
  return check_url({&compiled_table().command_scopes.at(6)}, nullptr, url, kOpenerRefusal).ok();
}

TEST(HttpScope, WebUrlsOnly) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The upper-case address passes, so scheme and host are compared without regard to case. The
  // last three have no usable host: one is empty, one has no scheme, one has a space in it.
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1/chat/completions", true},
      {"https://example.com:8443/x", true},
      {"http://192.168.1.20:11434/api/generate", true},
      {"http://ipc.localhost/cmd", true},
      {"HTTPS://Example.COM/", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ws://example.com/socket", false},
      {"https://", false},
      {"not a url", false},
      {"http://exa mple.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_allows(c.url), c.allowed) << c.url;
  auto r = check_url({&compiled_table().command_scopes.at(1)}, nullptr, "file:///etc/passwd", kHttpRefusal);
  EXPECT_EQ(r.message(), "url not allowed on the configured scope: file:///etc/passwd");
}

TEST(OpenerScope, LinksTheUserMayFollow) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"sms:+15551234", true},
      {"https://docs.google.com/document/d/1", true},
      {"https://anything.example/page", true},
      {"http://localhost:3000/", true},
      {"http://127.0.0.1:9999/auth/callback", true},
      {"http://192.168.1.5:8188/", true},
      {"http://example.com/", false},
      {"http://example.com:8080/", false},
      {"http://192.168.1.5:8189/", false},
      {"file:///home/u/doc.pdf", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      // Tricks that pretend to be localhost: user information, look-alike letters, encoded dots.
      {"http://localhost@evil.example:8080/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://l\xD0\xBE" "calhost:3000/", false},
      {"http://localhost.evil.example:3000/", false},
      {"http://127.0.0.1.nip.io:3000/", false},
      {"http://localhost\\@evil.example:3000/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  EXPECT_EQ(check_url({&compiled_table().command_scopes.at(6)}, nullptr, "file:///x", kOpenerRefusal).message(),
            "Not allowed to open url file:///x");
}

TEST(UrlPattern, HostsPortsAndPaths) {
  struct Case {
    std::string pattern, url;
    bool match;
  };
  const std::vector<Case> cases = {
      {"https://huggingface.co/*", "https://huggingface.co/org/model/resolve/main/x.gguf", true},
      {"https://huggingface.co/*", "https://huggingface.co.evil.example/x", false},
      {"https://*.hf.co/*", "https://cdn-lfs.hf.co/x", true},
      {"https://*.hf.co/*", "https://hf.co/x", false},
      {"https://*.hf.co/*", "https://evilhf.co/x", false},
      {"https://api.example/auth/*", "https://api.example/auth/callback?x=1", true},
      {"https://api.example/auth/*", "https://api.example/admin", false},
      {"https://api.example/auth/*", "https://api.example/auth/../admin", false},
      {"https://api.example/auth/*", "https://api.example/auth/%2e%2e/admin", false},
      {"https://site.example*", "https://site.example/pricing", true},
      {"https://site.example*", "https://site.example", true},
      {"https://site.example*", "https://site.example.evil.example/", false},
      {"https://site.example*", "https://site.example:444/", false},
      {"http://localhost", "http://localhost:80/x", true},
      {"http://localhost", "http://localhost:8080/x", false},
      {"http://localhost:*", "http://localhost:8080/x", true},
      {"https://*:11434", "https://gpu-box.lan:11434/api", true},
      {"https://*:11434", "https://gpu-box.lan/api", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
}

TEST(UrlScope, DenyEntriesWin) {
  // The first list allows and the second denies. The blocked address matches both, so its refusal
  // shows that the deny entry is decisive.
  Scope s{{{{"url", "https://*"}}}, {{{"url", "https://blocked.example/*"}}}};
  EXPECT_TRUE(check_url({&s}, nullptr, "https://ok.example/", kHttpRefusal));
  EXPECT_FALSE(check_url({&s}, nullptr, "https://blocked.example/x", kHttpRefusal));
}

}  // namespace
