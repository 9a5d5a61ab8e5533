/*
 * Tests the checks that decide which hosts a model download may contact: on the starting URL, on
 * each redirect target, and on the addresses a name resolves to. The last two share one
 * DownloadHosts set: an accepted redirect adds its host, and the resolver filters private and
 * loopback addresses just for names in that set. A redirect must therefore be checked before its
 * target is resolved. Most tests run tables of inputs against exact error messages, so rewording a
 * message breaks them.
 */
#include "local_ai/download/host_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::local_ai::download {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This make_address overload throws on malformed text, so a typo in a test table fails the test
// instead of yielding a default address.
IpAddress ip(const std::string& text) { return boost::asio::ip::make_address(text); }

// Without the custom flag, huggingface.co passes with its subdomains, but quillmoor.app passes
// only as that exact name. The flag opens other host names, yet plain http, localhost names and
// address literals stay refused, even a public address such as 93.184.216.34.
TEST(HostGuard, CheckDownloadUrl) {
  struct Case {
    std::string url;
    bool custom;
    std::string refusal;  // empty: accepted
  };
  const std::string restricted = "model downloads are restricted to huggingface.co (got ";
  const Case cases[] = {
      {"https://huggingface.co/org/model/resolve/main/a.gguf", false, ""},
      {"https://cdn-lfs.huggingface.co/x/a.gguf", false, ""},
      {"https://a.b.HuggingFace.co/x", false, ""},
      {"https://quillmoor.app/models/a.gguf", false, ""},
      {"https://quillmoor.app/models/a.gguf", true, ""},
      {"https://dl.quillmoor.app/a.gguf", false, restricted + "dl.quillmoor.app)"},
      {"https://dl.quillmoor.app/a.gguf", true, ""},
      {"https://evilhuggingface.co/a.gguf", false, restricted + "evilhuggingface.co)"},
      {"https://huggingface.co.example.org/a", false, restricted + "huggingface.co.example.org)"},
      {"https://example.org/a.gguf", true, ""},
      {"http://huggingface.co/a.gguf", false, restricted + "huggingface.co)"},
      {"http://example.org/a.gguf", true, restricted + "example.org)"},
      {"ftp://huggingface.co/a.gguf", false, restricted + "huggingface.co)"},
      {"https://localhost/a.gguf", true, restricted + "localhost)"},
      {"https://models.localhost/a.gguf", true, restricted + "models.localhost)"},
      {"https://127.0.0.1/a.gguf", true, restricted + "127.0.0.1)"},
      {"https://93.184.216.34/a.gguf", true, restricted + "93.184.216.34)"},
      {"https://[::1]/a.gguf", true, restricted + "[::1])"},
      {"https://[2001:db8::1]:8443/a.gguf", true, restricted + "[2001:db8::1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.custom ? " (custom)" : ""));
    auto checked = check_download_url(c.url, c.custom);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.message();
    } else {
      // An ASSERT leaves the whole test, so one wrongly accepted URL also skips the cases after
      // it.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.message(), c.refusal);
    }
  }
}

TEST(HostGuard, UnparsableUrlsNameTheParser) {
  // The inputs lack a scheme, lack a host, hold a space in the host, or give a port above 65535.
  // The custom flag is on so that the host list is not what refuses them.
  for (const char* text : {"not a url", "huggingface.co/a.gguf", "https://", "https://exa mple.org/a",
                           "https://huggingface.co:99999/a"}) {
    SCOPED_TRACE(text);
    auto checked = check_download_url(text, true);
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.message(), StartsWith("bad url: "));
    // Something must follow the prefix, so the parser's own reason has to reach the user.
    EXPECT_GT(checked.message().size(), std::string("bad url: ").size());
  }
  // The explicit length of 26 keeps the NUL and the letter after it; built from the bare literal,
  // the string would end after 24 characters and be an acceptable URL.
  auto with_nul = check_download_url(std::string("https://huggingface.co/a\0b", 26), false);
  ASSERT_FALSE(with_nul);
  EXPECT_THAT(with_nul.message(), StartsWith("bad url: "));
}

TEST(HostGuard, ParsedUrlIsWhatTheClientConnectsTo) {
  auto url = parse_url("HTTPS://Cdn.HuggingFace.CO/a.gguf?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "cdn.huggingface.co");
  // The URL names no port, so this is the https default.
  EXPECT_EQ(url->port, 443);

  // Numeric forms of an address are read the way the client reads them.
  auto numeric = check_download_url("https://2130706433/a.gguf", true);
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.message(), "model downloads are restricted to huggingface.co (got 127.0.0.1)");

  // International names are compared in the ASCII form the client looks up.
  auto idn = parse_url("https://bücher.example/a");
  ASSERT_TRUE(idn);
  EXPECT_EQ(idn->host, "xn--bcher-kva.example");
  EXPECT_THAT(idn->text, HasSubstr("xn--bcher-kva.example"));
  // The custom flag is off, so this passes only if the host is normalised before it is compared
  // with the permitted names.
  auto wide = check_download_url("https://\xef\xbd\x88\xef\xbd\x95\xef\xbd\x87\xef\xbd\x87\xef\xbd\x89\xef\xbd\x8e\xef\xbd\x87\xef\xbd\x86\xef\xbd\x81\xef\xbd\x83\xef\xbd\x85.co/a", false);
  ASSERT_TRUE(wide) << wide.message();
  EXPECT_EQ(wide->host, "huggingface.co");
  EXPECT_EQ(wide->text, "https://huggingface.co/a");
}

// The match needs the full name or a dot in front of it, so xhuggingface.co fails, and it must sit
// at the end of the host. quillmoor.app is permitted for downloads but is not a hub host.
TEST(HostGuard, HubHost) {
  EXPECT_TRUE(is_hub_host("huggingface.co"));
  EXPECT_TRUE(is_hub_host("cdn-lfs.us-1.huggingface.co"));
  EXPECT_FALSE(is_hub_host("xhuggingface.co"));
  EXPECT_FALSE(is_hub_host("huggingface.co.evil.org"));
  EXPECT_FALSE(is_hub_host(".huggingface.co.x"));
  EXPECT_FALSE(is_hub_host("quillmoor.app"));
}

TEST(HostGuard, SpecialAddresses) {
  for (const char* special :
       {"0.0.0.0", "0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "127.255.0.9", "169.254.1.1",
        "172.16.0.1", "172.31.255.255", "192.168.1.1", "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.255",
        "::", "::1", "fc00::1", "fdff::1", "fe80::1", "febf::1", "fec0::1", "::ffff:192.168.1.1", "::ffff:127.0.0.1",
        "64:ff9b::a00:1", "2002:a00:1::", "2002:7f00:1::5"}) {
    EXPECT_TRUE(is_special_address(ip(special))) << special;
  }
  for (const char* ordinary : {"8.8.8.8", "93.184.216.34", "100.63.255.255", "100.128.0.1", "172.15.255.255",
                               "172.32.0.1", "192.169.0.1", "198.17.255.255", "198.20.0.1", "224.0.0.1",
                               "239.255.255.250", "2001:db8::1", "ff02::1", "::ffff:8.8.8.8", "64:ff9b::808:808",
                               "2002:808:808::"}) {
    EXPECT_FALSE(is_special_address(ip(ordinary))) << ordinary;
  }
}

// Builds a policy whose lookup answers from a fixed table, so the tests need no network. The
// lambda copies the table, which lets the policy outlive the argument.
HostPolicy table_policy(std::map<std::string, std::vector<std::string>> table) {
  HostPolicy policy;
  policy.lookup = [table](const std::string& name) -> Result<std::vector<IpAddress>> {
    // The match is exact, so keys must be in the form the resolver passes on: lower case, with no
    // trailing dot.
    auto at = table.find(name);
    if (at == table.end()) return fail("Name or service not known");
    std::vector<IpAddress> out;
    for (const auto& a : at->second) out.push_back(ip(a));
    return out;
  };
  return policy;
}

TEST(HostGuard, ResolverDropsSpecialAddressesOfTheDownloadsNames) {
  auto hosts = std::make_shared<DownloadHosts>("cdn.huggingface.co");
  GuardedResolver resolver(hosts, table_policy({{"cdn.huggingface.co", {"10.1.2.3", "93.184.216.34"}},
                                                {"loop.huggingface.co", {"127.0.0.1", "::1"}},
                                                {"proxy.corp", {"10.9.9.9"}}}));
  auto kept = resolver.resolve("CDN.huggingface.co.");
  ASSERT_TRUE(kept) << kept.message();
  EXPECT_THAT(*kept, ElementsAre(ip("93.184.216.34")));

  // The resolver shares this set, so a name added after its construction is guarded too. Both
  // addresses here are loopback, and when none survives the result is an error, not an empty list.
  hosts->insert("loop.huggingface.co");
  auto refused = resolver.resolve("loop.huggingface.co");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(),
            "loop.huggingface.co is on this computer or a private network, which model downloads may not use");

  // A name the download never asked for (a proxy) keeps every address.
  auto other = resolver.resolve("proxy.corp");
  ASSERT_TRUE(other);
  EXPECT_THAT(*other, ElementsAre(ip("10.9.9.9")));

  // The lookup's own error passes unchanged.
  auto missing = resolver.resolve("nowhere.huggingface.co");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "Name or service not known");
}

// A literal listed as a download host goes through the same filter as a looked-up name, and IPv6
// is listed and asked for with its brackets.
TEST(HostGuard, ResolverJudgesAddressLiteralsToo) {
  auto hosts = std::make_shared<DownloadHosts>("[::1]");
  hosts->insert("93.184.216.34");
  GuardedResolver resolver(hosts, strict_host_policy());
  auto loopback = resolver.resolve("[::1]");
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.message(), "[::1] is on this computer or a private network, which model downloads may not use");
  auto global = resolver.resolve("93.184.216.34");
  ASSERT_TRUE(global);
  EXPECT_THAT(*global, ElementsAre(ip("93.184.216.34")));
}

// The real resolver with the strict policy: "localhost" answers from the hosts file, no traffic.
TEST(HostGuard, SystemResolverAndStrictPolicyRefuseLocalhost) {
  // Checking the plain lookup first shows that localhost does resolve, so the refusal below comes
  // from the filter and not from a failed lookup.
  auto found = system_lookup("localhost");
  ASSERT_TRUE(found) << found.message();
  EXPECT_FALSE(found->empty());
  GuardedResolver resolver(std::make_shared<DownloadHosts>("localhost"), strict_host_policy());
  auto refused = resolver.resolve("localhost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "localhost is on this computer or a private network, which model downloads may not use");
}

// Redirects are looser than starting URLs: any.example.org is followed without the custom flag,
// and so is a public address literal. With the flag set, address literals are refused. Plain http,
// localhost names and private addresses are refused either way.
TEST(HostGuard, RedirectPolicy) {
  struct Case {
    std::string target;
    bool custom;
    std::string stop;  // empty: followed
  };
  const std::string may_not = "redirected to a host model downloads may not use (";
  const Case cases[] = {
      {"https://cdn-lfs.huggingface.co/a", false, ""},
      {"https://any.example.org/a", false, ""},
      {"https://any.example.org/a", true, ""},
      {"https://93.184.216.34/a", false, ""},
      {"https://93.184.216.34/a", true, may_not + "93.184.216.34)"},
      {"https://192.168.0.1/a", false, may_not + "192.168.0.1)"},
      {"https://192.168.0.1/a", true, may_not + "192.168.0.1)"},
      {"https://[::ffff:10.0.0.1]/a", false, may_not + "[::ffff:10.0.0.1])"},
      {"https://[2001:db8::1]/a", false, ""},
      {"http://cdn-lfs.huggingface.co/a", false, may_not + "cdn-lfs.huggingface.co)"},
      {"https://localhost/a", false, may_not + "localhost)"},
      {"https://localhost./a", false, may_not + "localhost.)"},
      {"https://files.localhost/a", false, may_not + "files.localhost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.custom ? " (custom)" : ""));
    auto hosts = std::make_shared<DownloadHosts>("huggingface.co");
    RedirectPolicy policy(hosts, c.custom, strict_host_policy());
    auto target = parse_url(c.target);
    ASSERT_TRUE(target) << target.message();
    auto checked = policy.check(*target, 1);
    if (c.stop.empty()) {
      EXPECT_TRUE(checked) << checked.message();
      // Following a redirect records its host, which puts the name under the resolver's filter; a
      // refused target must leave the set unchanged.
      EXPECT_TRUE(hosts->contains(target->host));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.message(), c.stop);
      EXPECT_FALSE(hosts->contains(target->host));
    }
  }
}

// The count starts at 1 for the first redirect. The target is one that passes, so only the count
// can cause the refusal at 10.
TEST(HostGuard, AtMostNineRedirects) {
  auto hosts = std::make_shared<DownloadHosts>("huggingface.co");
  RedirectPolicy policy(hosts, false, strict_host_policy());
  auto target = parse_url("https://cdn.huggingface.co/a");
  ASSERT_TRUE(target);
  EXPECT_TRUE(policy.check(*target, 9));  // the 9th redirect
  auto tenth = policy.check(*target, 10);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.message(), "too many redirects");
}

TEST(HostGuard, FollowedTargetsAreGuardedByTheResolver) {
  auto hosts = std::make_shared<DownloadHosts>("huggingface.co");
  // Both objects get the same policy and host set, as the hand-over from redirect check to
  // resolver depends on the shared set.
  const HostPolicy policy = table_policy({{"mirror.example.org", {"192.168.7.7"}}});
  RedirectPolicy redirects(hosts, false, policy);
  GuardedResolver resolver(hosts, policy);
  // Before the redirect the name is not the download's, so nothing is filtered.
  EXPECT_TRUE(resolver.resolve("mirror.example.org"));
  // The check passes although the table maps this name to a private address; the resolver is what
  // refuses it. The capitals and trailing dot show that the recorded host still matches the plain
  // name resolved next.
  ASSERT_TRUE(redirects.check(parse_url("https://Mirror.Example.org./a").value(), 1));
  auto refused = resolver.resolve("mirror.example.org");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), HasSubstr("is on this computer or a private network"));
}

}  // namespace
}  // namespace qm::local_ai::download
