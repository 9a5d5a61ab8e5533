// The request checks on their own: origin rule, bearer check, session header, initialize detection.
#include <gtest/gtest.h>

#include "mcp/rules.h"

namespace qm::mcp {
namespace {

// Runs the request checks as plain functions over tables of inputs, with no server behind them.
// Origin, bearer and session checks take optional header text, so an absent header and an empty
// one are separate inputs. The body checks differ in method: initialize detection parses the JSON,
// while tool-call detection only searches the text. A row that fails prints its own input, since
// one loop covers a whole table.
TEST(OriginRule, Table) {
  struct Case {
    std::optional<std::string> origin;
    bool passes;
  };
  // An origin passes by the page's own scheme, whatever follows it, or by its host. The host is
  // compared whole and by case once port and path are gone: "localhost:3000" passes, while
  // "localhostx", "Localhost" and "user@localhost" do not.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {std::string("http://localhost\x01"), true},  // not visible text: treated as absent
      {"quillmoor-app://localhost", true},
      {"quillmoor-app://anything/at/all", true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"https://127.0.0.1:8443/path", true},
      {"http://[::1]", true},
      {"http://[::1]:9000", true},
      {"http://[::1", true},  // an unclosed bracket keeps all and gains its "]"
      {"http://quillmoor.localhost", true},
      {"null", false},
      {"localhost", false},
      {"http://", false},
      {"http://:80", false},
      {"http://localhost.attacker.example", false},
      {"http://localhostx", false},
      {"http://Localhost", false},
      {"http://127.0.0.2", false},
      {"http://[::2]", false},
      {"http://user@localhost", false},
      {"file://", false},
      {"quillmoor-apps://localhost", true},  // any scheme on a loopback host
      {"quillmoor-apps://evil.example", false},
      {"ftp://evil.example", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    // The view borrows the case's string, which outlives the call; an unset origin stays unset
    // instead of becoming empty text.
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(origin_allowed(origin, "quillmoor-app", "quillmoor.localhost"), c.passes) << c.origin.value_or("(none)");
  }
  // Without a page scheme "://..." is not a free pass, and an empty page host matches nothing.
  EXPECT_FALSE(origin_allowed("://evil.example", "", "quillmoor.localhost"));
  EXPECT_FALSE(origin_allowed("http://", "quillmoor-app", ""));
}

TEST(BearerCheck, Table) {
  const std::optional<std::string> token = "0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e";
  struct Case {
    std::optional<std::string> header;
    bool passes;
  };
  // Only the exact word "Bearer", one space and the whole token pass. The near misses change one
  // thing at a time: letter case, a second space, a trailing space, a missing last character, a
  // different first or last one.
  const std::vector<Case> cases = {
      {"Bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", true},
      {std::nullopt, false},
      {"", false},
      {"Bearer ", false},
      {"bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
      {"BEARER 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
      {"Bearer  0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
      {"Bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e ", false},
      {"Bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5", false},
      {"Bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5f", false},
      {"Bearer 1f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
      {"Bearer\t0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
      {"Token 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(bearer_matches(header, token), c.passes) << c.header.value_or("(none)");
  }
  // With no token stored there is nothing to match, so even a well-formed header fails.
  EXPECT_FALSE(bearer_matches("Bearer 0f7c2b7e-9a31-4c55-8d0e-6a2f1b3c4d5e", std::nullopt));
}

TEST(SessionHeader, AbsentEmptyOrNotVisibleCountsAsNone) {
  EXPECT_EQ(session_header(std::nullopt), std::nullopt);
  EXPECT_EQ(session_header(""), std::nullopt);
  EXPECT_EQ(session_header("abc\x7f"), std::nullopt);
  // Visible means ASCII here: the two bytes of the accented letter void the whole value.
  EXPECT_EQ(session_header("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(session_header("abc-123"), "abc-123");
  // Spaces are allowed and kept, so the id is looked up exactly as it was sent.
  EXPECT_EQ(session_header(" spaced "), " spaced ");
}

TEST(InitializeDetection, Table) {
  using C = InitializeClient;
  struct Case {
    std::string body;
    std::optional<C> expected;
  };
  // No value means the body is not an initialize; an empty client means it is one that tells
  // nothing usable about its sender. A name is trimmed, Unicode spaces included, and a blank one
  // counts as none, while a version is kept as sent. A member of the wrong type is dropped without
  // spoiling the rest. The method must sit in a top-level object, and the whole body must parse.
  const std::vector<Case> cases = {
      {R"({"method":"initialize"})", C{}},
      {R"({"method":"initialize","params":{}})", C{}},
      {R"({"method":"initialize","params":{"clientInfo":{"name":" claude ","version":" 1.0 "}}})", C{"claude", " 1.0 "}},
      {R"({"method":"initialize","params":{"clientInfo":{"name":"\u00a0\u2003 x \u3000","version":2}}})", C{"x", std::nullopt}},
      {R"({"method":"initialize","params":{"clientInfo":{"name":"   "}}})", C{}},
      {R"({"method":"initialize","params":{"clientInfo":{"name":7,"version":"v"}}})", C{std::nullopt, "v"}},
      {R"({"method":"initialize","params":{"clientInfo":"me"}})", C{}},
      {R"({"method":"initialize","params":[1]})", C{}},
      {R"({"method":"\u0069nitialize"})", C{}},  // an escaped spelling is still the word
      {R"({"method":"initialized"})", std::nullopt},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"Initialize"})", std::nullopt},
      {R"({"method":["initialize"]})", std::nullopt},
      {R"({"params":{"method":"initialize"}})", std::nullopt},
      {R"([{"method":"initialize"}])", std::nullopt},
      {R"("initialize")", std::nullopt},
      {R"({"method":"initialize")", std::nullopt},
      {R"({"method":"initialize"} trailing)", std::nullopt},
      {"", std::nullopt},
      {std::string(200, '[') + R"("initialize")" + std::string(200, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_initialize_client(c.body), c.expected) << c.body;
  }
}

TEST(ToolCall, PlainQuotedSearch) {
  // The search is for the words with both quotes around them, anywhere in the body. So a note
  // holding them counts, while "tools/callx", an escaped slash or the bare words do not.
  EXPECT_TRUE(names_tool_call(R"({"method":"tools/call"})"));
  EXPECT_TRUE(names_tool_call(R"({"note":"tools/call"})"));
  EXPECT_FALSE(names_tool_call(R"({"method":"tools/callx"})"));
  EXPECT_FALSE(names_tool_call(R"({"method":"tools\/call"})"));
  EXPECT_FALSE(names_tool_call("tools/call"));
}

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain"));
  // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point there is.
  EXPECT_TRUE(is_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));              // overlong
  EXPECT_FALSE(is_utf8("\xe0\x80\xaf"));          // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));          // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));      // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xc3"));                  // cut short
  // A three-byte sequence that lacks its last byte.
  EXPECT_FALSE(is_utf8("\xe2\x82"));
  EXPECT_FALSE(is_utf8("\x80"));
  EXPECT_FALSE(is_utf8("\xff"));
  // The second byte is a plain "(" where a continuation byte is due.
  EXPECT_FALSE(is_utf8("\xe2\x28\xa1"));
}

}  // namespace
}  // namespace qm::mcp
