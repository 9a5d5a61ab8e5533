// The scheme answers only the application's own pages: a frame or a page of another origin gets a
// 403 without data, and the page is never asked for bytes on its behalf.
#include <gtest/gtest.h>

#include "stream_protocol/fixture.h"

namespace qm::stream_protocol {
namespace {

using testing::header;
using testing::kOwnOrigin;
using testing::StreamHarness;

TEST(StreamOrigin, ADocumentOfAnotherOriginIsRefusedAndAsksThePageNothing) {
  StreamHarness s;
  // A frame of another origin inside our page, reading a stream as a fetch would.
  for (const char* method : {"GET", "OPTIONS"}) {
    auto framed = s.page().fetch_from_frame("https://evil.example", "quillstream://localhost/abc123", method,
                                            {{"Range", "bytes=0-"}});
    ASSERT_TRUE(s.wait(framed)) << method;
    EXPECT_EQ(framed->status, 403) << method;
    EXPECT_EQ(header(*framed, "access-control-allow-origin"), "<absent>") << method;
  }
  EXPECT_EQ(s.state->next.load(), 0u) << "no request was parked";
  EXPECT_TRUE(s.page().events().empty());

  // The same request from our own page is asked of the page and may be read by it alone.
  auto own = s.request("/abc123", "bytes=0-");
  EXPECT_EQ(s.ask(0)["token"], "abc123");
  s.reply({{"x-stream-id", "0"}, {"x-stream-status", "206"}}, "bytes");
  ASSERT_TRUE(s.wait(own));
  EXPECT_EQ(own->status, 206);
  EXPECT_EQ(header(*own, "access-control-allow-origin"), kOwnOrigin);

  // The window taken to another origin: that page's own requests are refused too.
  s.page().navigate("https://evil.example/");
  auto media = s.request("/abc123", "bytes=0-");
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 403);
  EXPECT_EQ(s.state->next.load(), 1u);
}

}  // namespace
}  // namespace qm::stream_protocol
