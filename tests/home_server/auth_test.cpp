// Proofs: the HMAC itself, the upgrade query's proof with its window and nonce cache, the hello-only
// query, and the challenge a device may put to the server.
#include <gtest/gtest.h>

#include <string>

#include "core/ids.h"
#include "home_server/auth.h"

namespace qm::home_server {
namespace {

// Signs upgrade queries as a device would and checks, at the fixed time kNow, which ones
// verify_query_proof accepts. proof_for computes the MAC and query_for puts it into a query string
// under kToken. Accepted nonces go into a NonceCache owned by the caller, so a test passes a new
// cache for independent cases or keeps one to show replay and the cap. The later tests cover the
// hello-only query, the parsing and answering of a challenge, and the form of a new token.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The MAC covers the time stamp and nonce as text, byte for byte as they stand in the query. A
// stamp sent as "+1800000000000" therefore has to be signed with its plus sign.
std::string proof_for(std::string_view token, std::string_view ts, std::string_view nonce) {
  std::string message = std::string(kQueryProofLabel) + "\n" + std::string(ts) + "\n" + std::string(nonce);
  return to_hex(hmac_sha256(token, message));
}

// Signs whatever it is given, malformed values included, so a refused case built here fails on the
// rule for its field and not on a wrong MAC.
std::string query_for(std::string_view ts, std::string_view nonce) {
  return "ts=" + std::string(ts) + "&nonce=" + std::string(nonce) + "&proof=" + proof_for(kToken, ts, nonce);
}

TEST(Hmac, MatchesTheReferenceVectors) {
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than a block is hashed first.
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Labels, HaveTheirFixedShape) {
  EXPECT_EQ(kQueryProofLabel.size(), 21u);
  EXPECT_EQ(kChallengeLabel.size(), 26u);
  // The two kinds of message cannot coincide: after the 21 shared bytes a query message has a
  // newline where a challenge message has a hyphen.
  EXPECT_TRUE(kChallengeLabel.starts_with(std::string(kQueryProofLabel) + "-"));
}

TEST(QueryProof, Cases) {
  const std::string nonce = "abcdefghijklmnop";  // 16
  const std::string ts = std::to_string(kNow);
  struct Case {
    std::string name;
    std::optional<std::string> query;
    bool accepted;
  };
  const std::string good = proof_for(kToken, ts, nonce);
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each refused case breaks one rule. Order and unknown fields do not matter, and a later repeat
  // replaces an earlier value, so the leading ts=1 is harmless. hello=1 does not excuse a wrong
  // proof. Nonces are 16 to 64 letters or digits and are not percent-decoded. The window includes
  // both ends: 300'000 ms off passes, 300'001 fails. 18446744073709551616 is 2^64, one more than
  // the stamp's type can hold.
  const std::vector<Case> cases = {
      {"plain", query_for(ts, nonce), true},
      {"no query", std::nullopt, false},
      {"empty query", std::string(), false},
      {"any order with extras", "x=1&proof=" + good + "&hello=1&nonce=" + nonce + "&ts=" + ts + "&y", true},
      {"hello with a wrong proof", "hello=1&ts=" + ts + "&nonce=" + nonce + "&proof=" + std::string(64, '0'), false},
      {"order and extras", "x=1&proof=" + good + "&nonce=" + nonce + "&v=2&ts=" + ts, true},
      {"last repeat wins", "ts=1&nonce=zzzzzzzzzzzzzzzz&proof=00&" + query_for(ts, nonce), true},
      {"plus sign", query_for("+" + ts, nonce), true},
      {"upper-case proof", "ts=" + ts + "&nonce=" + nonce + "&proof=" + upper, false},
      {"wrong token", "ts=" + ts + "&nonce=" + nonce + "&proof=" + proof_for("other", ts, nonce), false},
      {"short proof", "ts=" + ts + "&nonce=" + nonce + "&proof=" + good.substr(1), false},
      {"missing ts", "nonce=" + nonce + "&proof=" + good, false},
      {"missing nonce", "ts=" + ts + "&proof=" + good, false},
      {"missing proof", "ts=" + ts + "&nonce=" + nonce, false},
      {"nonce of 15", query_for(ts, nonce.substr(1)), false},
      {"nonce with hyphen", query_for(ts, "abcdefgh-jklmnop"), false},
      {"nonce of 64", query_for(ts, std::string(64, 'Z')), true},
      {"nonce of 65", query_for(ts, std::string(65, 'Z')), false},
      {"percent-encoded nonce", query_for(ts, "abcdefghijklmno%41"), false},
      {"ts not a number", query_for("12a", nonce), false},
      {"ts negative", query_for("-" + ts, nonce), false},
      {"ts exactly 5 minutes behind", query_for(std::to_string(kNow - 300'000), nonce), true},
      {"ts exactly 5 minutes ahead", query_for(std::to_string(kNow + 300'000), nonce), true},
      {"ts one ms too far behind", query_for(std::to_string(kNow - 300'001), nonce), false},
      {"ts one ms too far ahead", query_for(std::to_string(kNow + 300'001), nonce), false},
      {"ts past 64 bits", query_for("18446744073709551616", nonce), false},
  };
  for (const auto& c : cases) {
    // Many cases share one nonce, so a cache kept across them would refuse the later ones as
    // replays.
    NonceCache nonces;
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(verify_query_proof(kToken, q, kNow, nonces), c.accepted) << c.name;
    // A refused query must leave no nonce behind; otherwise bad proofs could fill the cache or use
    // up a nonce before its real query arrives.
    EXPECT_EQ(nonces.size(), c.accepted ? 1u : 0u) << c.name;
  }
}

TEST(QueryProof, ANonceIsUsedOnceAndExpiresWithItsWindow) {
  NonceCache nonces;
  const std::string nonce = "replayreplayreplay";
  const std::string ts = std::to_string(kNow - 1000);
  std::string query = query_for(ts, nonce);
  EXPECT_TRUE(verify_query_proof(kToken, query, kNow, nonces));
  // The same bytes at the same time: the stamp and MAC still hold, so only the remembered nonce
  // can refuse them.
  EXPECT_FALSE(verify_query_proof(kToken, query, kNow, nonces));
  // The expiry counts from the device's stamp, not from the time of the check: 1'799'999'999'000 +
  // 300'000 = 1'800'000'299'000.
  EXPECT_EQ(nonces.at(nonce), kNow - 1000 + 300'000);
  // A time stamp at the top of the range saturates instead of wrapping.
  NonceCache high;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The clock is at the maximum too, so the stamp is inside the window. A wrapped sum would give
  // an expiry of 299'999, which would look long past.
  EXPECT_TRUE(verify_query_proof(kToken, query_for(std::to_string(max), nonce), max, high));
  EXPECT_EQ(high.at(nonce), max);
}

TEST(QueryProof, AFullNonceCacheDropsExpiredEntriesOrRefuses) {
  NonceCache nonces;
  // Written straight into the map, past the nonce rules. Each entry expires one millisecond after
  // kNow, so none can be dropped yet.
  for (size_t i = 0; i < kNonceCacheCap; ++i) nonces["n" + std::to_string(i)] = kNow + 1;
  const std::string ts = std::to_string(kNow);
  // The proof is valid and the nonce new; only the lack of room refuses it. Dropping a live entry
  // instead would let that entry's query be replayed.
  EXPECT_FALSE(verify_query_proof(kToken, query_for(ts, "freshnoncefresh0"), kNow, nonces));
  EXPECT_EQ(nonces.size(), kNonceCacheCap);
  nonces["n0"] = kNow;  // expiry not later than now: dropped on the next full check
  EXPECT_TRUE(verify_query_proof(kToken, query_for(ts, "freshnoncefresh1"), kNow, nonces));
  EXPECT_EQ(nonces.size(), kNonceCacheCap);
  EXPECT_FALSE(nonces.contains("n0"));
}

TEST(HelloOnly, Cases) {
  struct Case {
    std::optional<std::string> query;
    bool hello;
  };
  // The value must be exactly 1 and the key exactly hello. A proof field, even an empty one, makes
  // the query one to be verified instead, while other fields such as ts change nothing.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},           {"hello=1", true},           {"a=b&hello=1", true},
      {"hello=2", false},    {"hello=10", false},   {"hello=1&proof=x", false},  {"proof=x&hello=1", false},
      {"hello=1&proof=", false}, {"hello=1&ts=5", true}, {"xhello=1", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    EXPECT_EQ(is_hello_only(q), c.hello) << (c.query ? *c.query : "<none>");
  }
}

TEST(Challenge, ParsesOnlyValidChallenges) {
  struct Case {
    std::string text;
    std::optional<std::string> nonce;
  };
  // The nonce must be a JSON string of 8 to 64 letters or digits; the number 12345678 fails
  // although its digits would pass as text. The type is case-sensitive, extra keys are ignored,
  // and the last text lacks its closing brace.
  const std::vector<Case> cases = {
      {R"({"type":"home.challenge","nonce":"abcd1234"})", "abcd1234"},
      {R"({"nonce":"ABCdef123456","type":"home.challenge","x":1})", "ABCdef123456"},
      {R"({"type":"home.challenge","nonce":"abc1234"})", std::nullopt},  // 7 bytes
      {R"({"type":"home.challenge","nonce":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
      {R"({"type":"home.challenge","nonce":")" + std::string(65, 'a') + R"("})", std::nullopt},
      {R"({"type":"home.challenge","nonce":"abcd-1234"})", std::nullopt},
      {R"({"type":"home.challenge","nonce":12345678})", std::nullopt},
      {R"({"type":"Home.challenge","nonce":"abcd1234"})", std::nullopt},
      {R"({"type":"home.challenge"})", std::nullopt},
      {R"(["home.challenge","abcd1234"])", std::nullopt},
      {R"({"type":"home.challenge","nonce":"abcd1234")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_challenge(c.text), c.nonce) << c.text;
}

TEST(Challenge, MacIsTheLabelledHmacInLowerHex) {
  std::string mac = home_challenge_mac(kToken, "abcd1234");
  EXPECT_EQ(mac, to_hex(hmac_sha256(kToken, std::string(kChallengeLabel) + "\nabcd1234")));
  EXPECT_EQ(mac.size(), 64u);
  // Even with the challenge nonce in the stamp's place, a query proof differs, so an answer to a
  // challenge cannot serve as one.
  EXPECT_NE(mac, proof_for(kToken, "abcd1234", ""));
}

TEST(Token, Is32LowerHexOfAVersion4Uuid) {
  std::string token = new_server_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without hyphens, the version digit of a UUID follows the first groups of 8 and 4 digits, at
  // index 12.
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(token, new_server_token());
  EXPECT_GT(now_millis(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace qm::home_server
