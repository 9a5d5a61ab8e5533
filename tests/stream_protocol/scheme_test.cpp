// The scheme end to end in the headless shell: a media element's request reaches the page as
// "quillstream-range", the page answers with "stream_reply", and the web view gets the response.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/timer_service.h"
#include "stream_protocol/fixture.h"
#include "support/process_counts.h"

namespace qm::stream_protocol {
namespace {

using namespace std::chrono_literals;
using testing::header;
using testing::kOwnOrigin;
using testing::StreamHarness;

TEST(StreamScheme, AByteRangeTravelsFromThePageToTheMediaElement) {
  StreamHarness s;
  auto media = s.request("/abc123", "bytes=4-9");
  // ask(n) gives the payload of the page's event n, counted from 0. With a fresh state that number
  // is also the id of the request, as long as each accepted request emits one event.
  EXPECT_EQ(s.ask(0), (nlohmann::json{{"id", 0}, {"token", "abc123"}, {"range", "bytes=4-9"}}));
  EXPECT_FALSE(media->done);

  // Range ends are inclusive, so 4-9 is six bytes. They include zero, 0xff and a line break, which
  // would be damaged if the body travelled as text; the length argument keeps the leading zero.
  const std::string bytes("\x00\xff\r\n\x01\x02", 6);
  auto reply = s.reply({{"x-stream-id", "0"},
                        {"x-stream-status", "206"},
                        {"x-stream-content-type", "video/mp4"},
                        {"x-stream-content-range", "bytes 4-9/100"}},
                       bytes);
  // The reply is a call of its own with its own result, 200 and null. The 206 goes to the media
  // element's parked request instead.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "null");
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 206);
  EXPECT_EQ(media->mime, "video/mp4");
  EXPECT_EQ(media->body, bytes);
  // The first four headers come from build_stream_response. The origin grant is added after them,
  // outside the scheme's own builder, and so stands last.
  const shell::Headers expected = {{"accept-ranges", "bytes"},
                                   {"cache-control", "no-store"},
                                   {"content-length", "6"},
                                   {"content-range", "bytes 4-9/100"},
                                   {"access-control-allow-origin", std::string(kOwnOrigin)}};
  EXPECT_EQ(media->headers, expected);
  EXPECT_EQ(s.state->pending->size(), 0u);
}

TEST(StreamScheme, OptionsIsAnsweredAtOnceForAnyPathAndTakesNoId) {
  StreamHarness s;
  for (const char* path : {"/abc", "/", "/a/b.c"}) {
    auto preflight = s.page().fetch(std::string("quillstream://localhost") + path, "OPTIONS");
    ASSERT_TRUE(s.wait(preflight));
    EXPECT_EQ(preflight->status, 204) << path;
    EXPECT_EQ(header(*preflight, "access-control-allow-origin"), kOwnOrigin);
    EXPECT_TRUE(preflight->body.empty());
  }
  // Ids are handed out from next, so a value still at 0 shows that no request got as far as being
  // parked.
  EXPECT_EQ(s.state->next.load(), 0u);
  EXPECT_TRUE(s.page().events().empty());
}

TEST(StreamScheme, BadTokensAre404AndTakeNoId) {
  StreamHarness s;
  // The 129 letters are one over the token limit. The last path is refused in its escaped form,
  // since percent signs are not decoded first.
  for (const std::string& path : std::vector<std::string>{"/", "///", "/a/b", "/a.mp4", "/" + std::string(129, 'x'), "/%C3%A9"}) {
    auto media = s.request(path);
    ASSERT_TRUE(s.wait(media)) << path;
    EXPECT_EQ(media->status, 404) << path;
    EXPECT_EQ(header(*media, "access-control-allow-origin"), kOwnOrigin);
    EXPECT_TRUE(media->body.empty());
  }
  EXPECT_EQ(s.state->next.load(), 0u);
  // Ids count accepted requests only: the first is 0, the next 1, whatever was refused between.
  auto first = s.request("///" + std::string(128, 'Q'));
  auto refused = s.request("/no/pe");
  auto second = s.request("/abc");
  ASSERT_TRUE(s.wait(refused));
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(s.ask(0), (nlohmann::json{{"id", 0}, {"token", std::string(128, 'Q')}, {"range", nullptr}}));
  EXPECT_EQ(s.ask(1)["id"], 1);
  EXPECT_EQ(s.ask(1)["token"], "abc");
}

TEST(StreamScheme, ARangeThatIsNotPlainTextIsNull) {
  StreamHarness s;
  // An unreadable range does not refuse the request: the page is still asked, and told that there
  // was no range.
  auto media = s.request("/t", "bytes=0-\x80");
  EXPECT_EQ(s.ask(0)["range"], nullptr);
  auto tabbed = s.request("/t", "bytes=\t0-1");
  EXPECT_EQ(s.ask(1)["range"], "bytes=\t0-1");
}

TEST(StreamScheme, TheIdHeaderIsAnUnsignedDecimal) {
  StreamHarness s;
  std::vector<shell::headless::CallPtr> media;
  // These take ids 0 to 5 in order, so media[i] is the request with id i.
  for (int i = 0; i < 6; ++i) media.push_back(s.request("/m"));
  s.ask(5);
  // One leading plus sign is accepted, so "+5" answers id 5. Two are not, as the list below shows.
  auto plus = s.reply({{"x-stream-id", "+5"}, {"x-stream-status", "200"}}, "five");
  EXPECT_EQ(plus->body, "null");
  ASSERT_TRUE(s.wait(media[5]));
  EXPECT_EQ(media[5]->body, "five");

  // The long number is 2 to the power 64, one more than an unsigned 64-bit id can hold; it must be
  // refused, not wrapped round to id 0, which is parked here.
  const std::vector<shell::Headers> unreadable = {
      {},
      {{"x-stream-id", ""}},
      {{"x-stream-id", "1a"}},
      {{"x-stream-id", "-1"}},
      {{"x-stream-id", " 1"}},
      {{"x-stream-id", "++1"}},
      {{"x-stream-id", "18446744073709551616"}},
      {{"x-stream-id", "1\x80"}},
  };
  for (const auto& headers : unreadable) {
    auto reply = s.reply(headers, "x");
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->error(), "missing x-stream-id") << (headers.empty() ? "<none>" : headers[0].second);
  }
  // Six were parked and only id 5 was answered. The refusal has to come before anything is taken
  // from the table, or a bad reply would cost a request its responder.
  EXPECT_EQ(s.state->pending->size(), 5u) << "a failed reply answers nothing";
}

TEST(StreamScheme, AnUnusableStatusGives500WithThePage_sBytes) {
  StreamHarness s;
  // Usable statuses run from 100 to 999, with one plus sign allowed. Anything else, or no status
  // at all, turns into 500 for the media element.
  struct Case {
    std::optional<std::string> status;
    int expected;
  } cases[] = {{"206", 206}, {"+200", 200}, {"100", 100}, {"999", 999}, {"99", 500},  {"1000", 500},
               {"-206", 500}, {"70000", 500}, {"abc", 500}, {"", 500},   {std::nullopt, 500}};
  // Counts in step with the state's own ids: each round makes one accepted request, so round n has
  // id n.
  uint64_t id = 0;
  for (const auto& c : cases) {
    auto media = s.request("/m");
    s.ask(id);
    shell::Headers headers = {{"x-stream-id", std::to_string(id++)}};
    if (c.status) headers.emplace_back("x-stream-status", *c.status);
    // The page is told of success even when its status was unusable; only the media element sees
    // the 500, and it still gets the body.
    EXPECT_EQ(s.reply(headers, "body")->body, "null");
    ASSERT_TRUE(s.wait(media));
    EXPECT_EQ(media->status, c.expected) << c.status.value_or("<none>");
    EXPECT_EQ(media->body, "body");
    EXPECT_EQ(header(*media, "content-length"), "4");
    EXPECT_EQ(header(*media, "access-control-allow-origin"), kOwnOrigin);
  }
}

TEST(StreamScheme, EmptyOrNonPlainContentHeadersAreLeftOut) {
  StreamHarness s;
  auto media = s.request("/m");
  s.ask(0);
  s.reply({{"x-stream-id", "0"},
           {"x-stream-status", "200"},
           {"x-stream-content-type", ""},
           {"x-stream-content-range", "bytes\x01 0-1/2"}},
          "ab");
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 200);
  EXPECT_EQ(media->mime, "");
  // A content header that cannot be used is dropped on its own, while the status and the body
  // still go through.
  EXPECT_EQ(header(*media, "content-range"), "<absent>");
  EXPECT_EQ(media->body, "ab");
}

TEST(StreamScheme, RepliesForUnknownOrAnsweredIdsSucceedAndChangeNothing) {
  StreamHarness s;
  auto media = s.request("/m");
  s.ask(0);
  // An id that is not in the table is no error for the page, because a request may have timed out
  // before its answer arrives. The parked request 0 must stay untouched.
  EXPECT_EQ(s.reply({{"x-stream-id", "42"}, {"x-stream-status", "200"}}, "stray")->body, "null");
  EXPECT_FALSE(media->done);
  EXPECT_EQ(s.state->pending->size(), 1u);
  s.reply({{"x-stream-id", "0"}, {"x-stream-status", "200"}}, "first");
  // The first reply took the responder out of the table, so this one finds nothing to answer and
  // its 500 is dropped.
  auto again = s.reply({{"x-stream-id", "0"}, {"x-stream-status", "500"}}, "second");
  EXPECT_EQ(again->body, "null");
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 200);
  EXPECT_EQ(media->body, "first");
}

TEST(StreamScheme, AKeyedReplyCarriesNoHeadersAndIsRefused) {
  StreamHarness s;
  auto media = s.request("/m");
  s.ask(0);
  // Here the id is a key of the JSON arguments, not a header, so it is not looked at and the error
  // is the same as for no id.
  auto keyed = s.page().invoke("stream_reply", R"({"x-stream-id":"0"})");
  ASSERT_TRUE(s.wait(keyed));
  EXPECT_EQ(keyed->error(), "missing x-stream-id");
  EXPECT_FALSE(media->done);
}

TEST(StreamScheme, AReplyWithoutBytesHasContentLengthZero) {
  StreamHarness s;
  auto media = s.request("/m");
  s.ask(0);
  // Calls the handler directly on the harness's state, so it answers the request parked above
  // without going through the page.
  ASSERT_TRUE(stream_reply(*s.state, shell::Headers{{"x-stream-id", "0"}, {"x-stream-status", "204"}}, ""));
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 204);
  EXPECT_EQ(header(*media, "content-length"), "0");
  EXPECT_TRUE(media->body.empty());
}

TEST(StreamScheme, ARequestThePageNeverAnswersTimesOutWith504) {
  // The harness passes this on as the time each request may stay parked; the state's own default
  // is 120 seconds.
  StreamHarness s(20ms);
  auto media = s.request("/m", "bytes=0-");
  s.ask(0);
  ASSERT_TRUE(s.wait(media));
  EXPECT_EQ(media->status, 504);
  EXPECT_EQ(header(*media, "access-control-allow-origin"), kOwnOrigin);
  EXPECT_TRUE(media->body.empty());
  EXPECT_EQ(s.state->pending->size(), 0u);
  // The page answers late: a silent success, and the web view keeps its 504.
  auto late = s.reply({{"x-stream-id", "0"}, {"x-stream-status", "206"}}, "late");
  EXPECT_EQ(late->body, "null");
  // Runs what the late reply may have queued on the loop, so that a second answer to the media
  // element would show in the checks below.
  s.h.loop->pump();
  EXPECT_EQ(media->status, 504);
  EXPECT_TRUE(media->body.empty());
}

TEST(StreamScheme, ConcurrentRequestsEachGetTheirOwnAnswer) {
  StreamHarness s;
  constexpr int kRequests = 16;
  std::vector<shell::headless::CallPtr> media;
  for (int i = 0; i < kRequests; ++i) media.push_back(s.request("/t" + std::to_string(i), "bytes=" + std::to_string(i) + "-"));
  s.ask(kRequests - 1);
  // Answered in reverse, each by the id its event named, with bytes that name its token.
  for (int n = kRequests - 1; n >= 0; --n) {
    const auto ask = s.page().events()[static_cast<size_t>(n)].payload;
    const std::string token = ask["token"];
    // Uses the id from the event, not the loop counter, so the test holds only if the event ties
    // the right id to the right token and range.
    s.reply({{"x-stream-id", std::to_string(ask["id"].get<uint64_t>())}, {"x-stream-status", "206"}},
            token + ":" + ask["range"].get<std::string>());
  }
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(s.wait(media[static_cast<size_t>(i)]));
    // Request 3, for example, must end with "t3:bytes=3-"; an answer given to the wrong request
    // would carry another number.
    EXPECT_EQ(media[static_cast<size_t>(i)]->body, "t" + std::to_string(i) + ":bytes=" + std::to_string(i) + "-");
  }
  EXPECT_EQ(s.state->pending->size(), 0u);
}

TEST(StreamScheme, RepliesRacingTimersAnswerEveryRequestOnce) {
  // Timers that fire while the page answers: each request ends with the page's answer or a 504,
  // never both, and nothing stays parked.
  StreamHarness s(1ms);
  constexpr int kRequests = 32;
  std::vector<shell::headless::CallPtr> media;
  for (int i = 0; i < kRequests; ++i) media.push_back(s.request("/r"));
  s.ask(kRequests - 1);
  for (int i = 0; i < kRequests; ++i) s.reply({{"x-stream-id", std::to_string(i)}, {"x-stream-status", "200"}}, "ok");
  // Which side wins is left open for each request. What is fixed is that status and body belong
  // together: a 504 with "ok" would mean that the two answers had mixed.
  for (const auto& m : media) {
    ASSERT_TRUE(s.wait(m));
    EXPECT_TRUE((m->status == 200 && m->body == "ok") || (m->status == 504 && m->body.empty())) << m->status;
  }
  EXPECT_TRUE(s.pump_until([&] { return s.state->pending->size() == 0; }));
}

TEST(StreamScheme, AFailedEmissionIs503AndFreesTheId) {
  StreamHarness s;
  // Shared with the responder's callback, which holds its own reference, so the record stays valid
  // however late the answer comes.
  auto call = std::make_shared<shell::headless::Call>();
  shell::SchemeResponder responder(s.h.app.get(), [call](shell::SchemeResponse response) {
    call->done = true;
    call->status = response.status;
    call->headers = std::move(response.headers);
  });
  shell::SchemeRequest request;
  request.uri = "quillstream://localhost/abc";
  request.method = "GET";
  std::string sent;
  // This callback takes the place of the event to the page: it keeps the JSON and reports failure.
  // By then the request has its id, so the failure path has to take the responder back out to
  // answer 503.
  serve_stream_request(*s.state, request, std::move(responder), [&](std::string json) {
    sent = std::move(json);
    return Status(fail("the page is gone"));
  });
  ASSERT_TRUE(s.wait(call));
  EXPECT_EQ(call->status, 503);
  // The scheme's own answer grants no origin; the shell grants the application's own pages.
  EXPECT_EQ(header(*call, "access-control-allow-origin"), "<absent>");
  EXPECT_EQ(sent, R"({"id":0,"token":"abc","range":null})");
  EXPECT_EQ(s.state->pending->size(), 0u);
  EXPECT_EQ(s.state->next.load(), 1u) << "the id was taken and is not given again";
}

TEST(StreamScheme, ParkedRequestsEndWithTheApplication) {
  // Requests still parked when the application goes: they are dropped with it, and their timers
  // (which would otherwise answer through the application long after) let go of the table at once.
  auto s = std::make_unique<StreamHarness>(std::chrono::hours(1));
  std::vector<shell::headless::CallPtr> media;
  for (int i = 0; i < 4; ++i) media.push_back(s->request("/p"));
  s->ask(3);
  // A second reference keeps the table alive after the harness is gone, so that its closed state
  // and remaining owners can be looked at.
  std::shared_ptr<PendingStreams> table = s->state->pending;
  // The timer service is shared by the whole process and may hold timers of others, hence at least
  // four and not exactly four.
  EXPECT_GE(TimerService::shared().pending(), 4u) << "each request has its timer";
  s.reset();
  EXPECT_EQ(table->size(), 0u);
  EXPECT_TRUE(table->insert(9, {}).has_value());
  // The timers are set for an hour and the wait ends after a minute, so a count that drops to one
  // shows that they were let go, not that they fired.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (table.use_count() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(table.use_count(), 1) << "every timer thread has ended";
}

TEST(StreamScheme, AThousandUnansweredRequestsShareOneTimerThread) {
  // Each parked request waits for the page under a timer; however many wait, they cost one thread,
  // and each still ends with its 504.
  StreamHarness s(300ms);
  // Taken after the harness is built, so that its own threads are part of the base figure.
  const size_t threads_before = test::thread_count();
  constexpr size_t kRequests = 1000;
  std::vector<shell::headless::CallPtr> media;
  for (size_t i = 0; i < kRequests; ++i) media.push_back(s.request("/m" + std::to_string(i)));
  s.ask(kRequests - 1);
  // Two extra threads are allowed for; a thread per request would add a thousand.
  EXPECT_LE(test::thread_count(), threads_before + 2) << "the requests' timers started threads";
  for (auto& m : media) {
    ASSERT_TRUE(s.wait(m));
    EXPECT_EQ(m->status, 504);
  }
  EXPECT_EQ(s.state->pending->size(), 0u);
}

}  // namespace
}  // namespace qm::stream_protocol
