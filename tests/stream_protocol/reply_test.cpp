// The pure parts: the token of a path, header reading, and the response built from the page's answer.
#include <gtest/gtest.h>

#include <string>

#include "stream_protocol/stream.h"

namespace qm::stream_protocol {
namespace {

TEST(StreamToken, IsThePathWithoutLeadingSlashesWhenPlainLettersAndDigits) {
  // The limit is 128 characters after the leading slashes are dropped, so a slash plus 128 letters
  // passes and one more letter fails.
  const std::string longest(128, 'a');
  struct Case {
    std::string path;
    std::optional<std::string> token;
  } cases[] = {
      {"/abc", "abc"},
      {"///abc", "abc"},
      {"/AZaz09", "AZaz09"},
      {"/" + longest, longest},
      {"/" + longest + "b", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"/a/b", std::nullopt},
      {"/abc/", std::nullopt},
      {"/a.mp4", std::nullopt},
      {"/a-b", std::nullopt},
      {"/%41", std::nullopt},
      {"/caf\xc3\xa9", std::nullopt},
      {"/a b", std::nullopt},
  };
  // Nothing is decoded or trimmed at the end: "/%41" fails on its percent sign instead of becoming
  // "A", and "/abc/" fails on its last slash, although any number of leading ones is dropped.
  for (const auto& c : cases) EXPECT_EQ(stream_token(c.path), c.token) << c.path;
}

TEST(RequestHeaderStr, GivesPlainNonEmptyValuesOnly) {
  const shell::Headers headers = {{"x-a", "video/mp4"}, {"x-tab", "a\tb"},       {"x-empty", ""},
                                  {"x-ctl", "a\rb"},    {"x-high", "caf\xc3\xa9"}, {"x-del", "a\x7f"},
                                  {"X-Upper", "7"}};
  EXPECT_EQ(request_header_str(headers, "x-a"), "video/mp4");
  EXPECT_EQ(request_header_str(headers, "x-tab"), "a\tb");
  EXPECT_EQ(request_header_str(headers, "x-upper"), "7") << "names compare without case";
  // Each of these reads the same as a header that was not sent: an empty value, a carriage return,
  // bytes above ASCII and DEL (0x7f). Tab is the one control character seen to pass. One bad byte
  // loses the whole value, not just that byte.
  for (const char* name : {"x-empty", "x-ctl", "x-high", "x-del", "x-missing"})
    EXPECT_EQ(request_header_str(headers, name), std::nullopt) << name;
}

TEST(StreamResponse, CarriesTheScheme_sHeadersInOrderAndTheBody) {
  // The explicit length 4 is needed because the body starts with a zero byte; read as a C string
  // it would be empty and content-length would be 0.
  auto response = build_stream_response(206, "video/mp4", "bytes 0-3/10", std::string("\0\1\2\3", 4));
  ASSERT_TRUE(response) << response.message();
  EXPECT_EQ(response->status, 206);
  EXPECT_EQ(response->mime, "video/mp4");
  const shell::Headers expected = {{"accept-ranges", "bytes"},
                                   {"cache-control", "no-store"},
                                   {"content-length", "4"},
                                   {"content-range", "bytes 0-3/10"}};
  // Headers compare as a sequence, so a change of order fails here as much as a changed value.
  EXPECT_EQ(response->headers, expected);
  EXPECT_EQ(response->body, std::string("\0\1\2\3", 4));

  // Without a type or a range the response is still built. The content-range entry is dropped,
  // which leaves three headers with content-length last, at index 2.
  auto bare = build_stream_response(200, std::nullopt, std::nullopt, "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->mime, "");
  EXPECT_EQ(bare->headers.size(), 3u);
  EXPECT_EQ(bare->headers[2], (shell::Header{"content-length", "0"}));
}

TEST(StreamResponse, CannotBeBuiltFromValuesNoHeaderMayHold) {
  EXPECT_FALSE(build_stream_response(200, "text/plain\r\nx-injected: 1", std::nullopt, "x"));
  // Length 6 keeps the zero byte after the five letters of "bytes"; without it the value would be
  // an acceptable one.
  EXPECT_FALSE(build_stream_response(200, std::nullopt, std::string("bytes\0", 6), "x"));
  // 99 and 1000 lie just outside the three-digit statuses; 100 and 999 are accepted by the reply
  // path in scheme_test.cpp.
  EXPECT_FALSE(build_stream_response(99, std::nullopt, std::nullopt, "x"));
  EXPECT_FALSE(build_stream_response(1000, std::nullopt, std::nullopt, "x"));
}

TEST(StreamStatusResponse, IsBodilessAndGrantsNoOriginOfItsOwn) {
  // Not even content-length is set here, unlike build_stream_response, which writes "0" for an
  // empty body.
  for (int status : {204, 404, 500, 503, 504}) {
    auto response = stream_status_response(status);
    EXPECT_EQ(response.status, status);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.mime.empty());
  }
}

}  // namespace
}  // namespace qm::stream_protocol
