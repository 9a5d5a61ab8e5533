// Chunked uploads without a socket: the limits and defaults, every check on a chunk, the assembled
// request and the clean-up of idle uploads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "plugins/chunks.h"

namespace qm::plugins {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Encodes three bytes at a time into four characters, then pads what is left over. The tests use
// it to build chunk text and to work out the expected `data` of the forwarded request. Ten bytes
// give three full groups (12 characters) and one spare byte, which becomes two characters and
// "==", 16 in all.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where plain char is signed: a byte of 0x80 or above would otherwise
    // sign-extend and set bits belonging to its neighbours in the 24-bit group.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One spare byte yields two characters and "==", two yield three characters and "=". With no
  // remainder the branch is skipped and the text has no padding.
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A file of `n` bytes with a recognisable pattern.
std::string file_of(size_t n) {
  std::string s(n, '\0');
  // The byte at i is (7i + 3) mod 256: 3, 10, 17 and so on, reaching 255 at i = 36 and wrapping to
  // 6 at i = 37. Values above 127 occur too, so the encoder's casts are exercised.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

}  // namespace

// GoogleTest finds this through argument-dependent lookup, which does not see into an unnamed
// namespace. That is why the unnamed namespace is closed before it and reopened after it. Without
// it a failed comparison would not show the status, code and message in readable form.
void PrintTo(const ChunkError& e, std::ostream* os) { *os << e.status << " " << e.code << ": " << e.message; }

namespace {

// Drives handle_chunk_op directly on an upload map and a clock that the test owns. Tests go
// through ok_reply() when they expect a ChunkReply and error() when they expect a ChunkError; a
// ChunkForward is taken from op() itself.
class Chunks : public ::testing::Test {
 protected:
  // Read once per test and then moved by hand with `now += ...`, so idle times of many minutes are
  // tested without sleeping.
  SteadyClock::time_point now = SteadyClock::now();
  UploadMap uploads;
  // Goes up on each op() call, not just on a begin, so ids can skip numbers: two begins, a refused
  // third and a fourth attempt use upload0, upload1, upload2 and upload3.
  int next_id = 0;

  ChunkOutcome op(std::string_view type, json request) {
    return handle_chunk_op(uploads, type, request, "upload" + std::to_string(next_id++), now);
  }
  // A wrong outcome is recorded as a non-fatal failure and a null json comes back, so the test
  // carries on. The message tells an error from a request that was unexpectedly forwarded.
  json ok_reply(std::string_view type, json request) {
    auto out = op(type, std::move(request));
    auto* r = std::get_if<ChunkReply>(&out);
    if (!r) {
      auto* e = std::get_if<ChunkError>(&out);
      ADD_FAILURE() << type << " failed: " << (e ? e->message : "forwarded");
      return json();
    }
    return json::parse(r->json);
  }
  // The counterpart of ok_reply(): any outcome other than ChunkError is a non-fatal failure and
  // gives an empty ChunkError, which the caller's own comparison then sees.
  ChunkError error(std::string_view type, json request) {
    auto out = op(type, std::move(request));
    auto* e = std::get_if<ChunkError>(&out);
    if (!e) {
      ADD_FAILURE() << type << " did not fail";
      return {};
    }
    return *e;
  }
  // `extra` carries optional fields such as chunkSize or tags. Its hash and size are overwritten
  // here, so a test that needs other values for those must call op(), ok_reply() or error()
  // itself.
  std::string begin(std::uint64_t size, json extra = json::object()) {
    extra["hash"] = "abc";
    extra["size"] = size;
    return ok_reply("asset.put.begin", extra)["uploadId"].get<std::string>();
  }
  json send(const std::string& id, std::uint64_t index, const std::string& data) {
    return ok_reply("asset.put.chunk", {{"uploadId", id}, {"index", index}, {"data", data}});
  }
};

TEST_F(Chunks, RecognisesExactlyTheFiveOperations) {
  for (auto t : {"asset.put.begin", "asset.put.chunk", "asset.put.status", "asset.put.end", "asset.put.abort"}) {
    EXPECT_TRUE(is_chunk_op(t)) << t;
  }
  // Matching is exact: a different letter case, a leading space or the bare "asset.put" is not a
  // chunk operation.
  for (auto t : {"asset.put", "asset.put.Begin", " asset.put.end", "", "hello"}) EXPECT_FALSE(is_chunk_op(t)) << t;
  EXPECT_EQ(error("asset.put.nope", json::object()), (ChunkError{"bad_request", "unknown request type asset.put.nope", 400}));
}

TEST_F(Chunks, ChunkSizeIsCappedRaisedAndAMultipleOfThree) {
  // Each expected value divides by three, so the base64 of a full chunk has no padding and chunk
  // texts can be joined end to end. 1000 is raised to 3072, ten million is capped at 6291456, and
  // 100000 is rounded down to 3 * 33333 = 99999.
  EXPECT_EQ(effective_chunk_size(std::nullopt), 3'145'728u);
  EXPECT_EQ(effective_chunk_size(1000), 3'072u);
  EXPECT_EQ(effective_chunk_size(10'000'000), 6'291'456u);
  EXPECT_EQ(effective_chunk_size(100'000), 99'999u);
  EXPECT_EQ(effective_chunk_size(0), 3'072u);
  // A chunk size that is not an unsigned integer gives the default.
  auto reply = ok_reply("asset.put.begin", {{"hash", "h"}, {"size", 10}, {"chunkSize", "big"}});
  EXPECT_EQ(reply["chunkSize"], 3'145'728u);
  reply = ok_reply("asset.put.begin", {{"hash", "h"}, {"size", 10}, {"chunkSize", -5}});
  EXPECT_EQ(reply["chunkSize"], 3'145'728u);
}

TEST_F(Chunks, BeginRepliesWithSortedKeysAndAnEmptyHaveList) {
  auto out = op("asset.put.begin", {{"hash", "h"}, {"size", 7000}, {"chunkSize", 3072}});
  ASSERT_TRUE(std::holds_alternative<ChunkReply>(out));
  // Compared as text, not as parsed json, so key order counts as well. 7000 bytes in chunks of
  // 3072 need three: 3072, 3072 and 856.
  EXPECT_EQ(std::get<ChunkReply>(out).json,
            R"({"chunkSize":3072,"chunks":3,"have":[],"ok":true,"size":7000,"uploadId":"upload0"})");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.begin()->second.name, "model.glb");
  EXPECT_EQ(uploads.begin()->second.mime, "model/gltf-binary");
  EXPECT_FALSE(uploads.begin()->second.kind);
}

TEST_F(Chunks, BeginChecksItsFields) {
  struct Case {
    json request;
    ChunkError expected;
  };
  // nlohmann stores a literal such as 5 as a signed integer, while begin() passes a std::uint64_t,
  // stored as unsigned. Both must be accepted as a size; negative, fractional and text values must
  // not.
  const std::vector<Case> cases = {
      {{{"size", 5}}, {"bad_request", "hash is required", 400}},
      {{{"hash", "   "}, {"size", 5}}, {"bad_request", "hash is required", 400}},
      {{{"hash", 12}, {"size", 5}}, {"bad_request", "hash is required", 400}},
      {{{"hash", std::string(129, 'a')}, {"size", 5}}, {"bad_request", "hash is required", 400}},
      {{{"hash", "h"}}, {"bad_request", "size must be a number", 400}},
      {{{"hash", "h"}, {"size", "5"}}, {"bad_request", "size must be a number", 400}},
      {{{"hash", "h"}, {"size", -1}}, {"bad_request", "size must be a number", 400}},
      {{{"hash", "h"}, {"size", 2.5}}, {"bad_request", "size must be a number", 400}},
      {{{"hash", "h"}, {"size", 0}}, {"bad_request", "an empty file has nothing to send", 400}},
      {{{"hash", "h"}, {"size", 52'428'801}}, {"too_large", "a file may be at most 52428800 bytes", 413}},
  };
  for (const auto& c : cases) EXPECT_EQ(error("asset.put.begin", c.request), c.expected) << c.request.dump();
  // A refused begin must leave no entry behind, since it would take one of the two upload slots.
  EXPECT_TRUE(uploads.empty());
  // A request that is not an object has no usable field.
  EXPECT_EQ(error("asset.put.begin", json::array()).message, "hash is required");
  // The largest file is allowed.
  begin(52'428'800);
}

TEST_F(Chunks, OptionalTextFieldsAreTrimmedAndBounded) {
  begin(10, {{"name", "  cube.glb "}, {"mime", " model/x "}, {"kind", " mesh "}, {"tags", json::array({"a", 1})}});
  const auto& u = uploads.begin()->second;
  EXPECT_EQ(u.hash, "abc");
  EXPECT_EQ(u.name, "cube.glb");
  EXPECT_EQ(u.mime, "model/x");
  EXPECT_EQ(u.kind, "mesh");
  ASSERT_TRUE(u.tags);
  EXPECT_EQ(*u.tags, json::array({"a", 1}));
  // `u` refers into the map and must not be used after this. Clearing also makes uploads.begin()
  // the upload that the next begin creates.
  uploads.clear();
  // Unusable optional values do not fail the request and are not cut short. An overlong name and
  // an empty mime fall back to their defaults, while an overlong kind and tags that are not an
  // array are left unset.
  begin(10, {{"name", std::string(201, 'n')}, {"mime", ""}, {"kind", std::string(33, 'k')}, {"tags", "x"}});
  const auto& v = uploads.begin()->second;
  EXPECT_EQ(v.name, "model.glb");
  EXPECT_EQ(v.mime, "model/gltf-binary");
  EXPECT_FALSE(v.kind);
  EXPECT_FALSE(v.tags);
}

TEST_F(Chunks, AtMostTwoOpenUploadsUnlessOneHasGoneIdle) {
  begin(10);
  now += 1s;
  begin(10);
  EXPECT_EQ(error("asset.put.begin", {{"hash", "h"}, {"size", 10}}),
            (ChunkError{"too_large", "at most 2 uploads at once; end or abort one", 413}));
  // The first upload has been idle for 600 seconds: it is dropped and the third begins.
  now += 599s;
  auto third = begin(10);
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(uploads.contains("upload0"));
  EXPECT_TRUE(uploads.contains(third));
}

TEST_F(Chunks, ActivityKeepsAnUploadFromExpiring) {
  auto a = begin(10);
  begin(10);
  now += 500s;
  // A status query counts as use and restarts the idle time, although it changes no chunk.
  ok_reply("asset.put.status", {{"uploadId", a}});
  now += 500s;
  // The second upload is idle for 1000 s and goes; the first was used 500 s ago and stays.
  begin(10);
  EXPECT_TRUE(uploads.contains(a));
  EXPECT_EQ(uploads.size(), 2u);
  // At this moment `a` has been idle for 1100 s and the newest upload for exactly 600 s, so both
  // go and the return value is the number removed.
  EXPECT_EQ(prune_idle_uploads(uploads, now + 600s), 2u);
  EXPECT_TRUE(uploads.empty());
}

TEST_F(Chunks, ATenByteFileIsOneChunkWithTwoPaddingCharacters) {
  auto id = begin(10, {{"chunkSize", 3072}});
  std::string data = base64(file_of(10));
  ASSERT_EQ(data.size(), 16u);
  ASSERT_EQ(data.substr(14), "==");
  auto reply = send(id, 0, data);
  EXPECT_EQ(reply, (json{{"ok", true}, {"uploadId", id}, {"received", 1}, {"chunks", 1}, {"missing", json::array()}}));
}

TEST_F(Chunks, ChunksInAnyOrderAssembleTheWholeFile) {
  // 9218 bytes make three full chunks and a last one of 2 bytes. substr() stops at the end of the
  // file, so the loop can ask for 3072 bytes at each index.
  const std::string file = file_of(3072 * 3 + 2);
  auto id = begin(file.size(), {{"chunkSize", 3072}, {"name", "a.glb"}, {"kind", "mesh"}, {"tags", json::array({"t"})}});
  for (std::uint64_t i : {3u, 1u, 0u, 2u}) {
    auto reply = send(id, i, base64(file.substr(i * 3072, 3072)));
    EXPECT_EQ(reply["uploadId"], id);
  }
  auto status = ok_reply("asset.put.status", {{"uploadId", id}});
  EXPECT_EQ(status, (json{{"ok", true}, {"uploadId", id}, {"size", file.size()}, {"chunkSize", 3072}, {"chunks", 4},
                          {"have", {0, 1, 2, 3}}, {"missing", json::array()}}));
  // A complete upload ends in a ChunkForward, an ordinary "asset.put" request holding the whole
  // file, instead of a reply. The entry is removed in the same call, so a second end finds
  // nothing.
  auto out = op("asset.put.end", {{"uploadId", id}});
  ASSERT_TRUE(std::holds_alternative<ChunkForward>(out));
  const auto& text = std::get<ChunkForward>(out).json;
  auto forwarded = json::parse(text);
  EXPECT_EQ(forwarded, (json{{"v", 1}, {"type", "asset.put"}, {"hash", "abc"}, {"name", "a.glb"}, {"mime", "model/gltf-binary"},
                             {"data", base64(file)}, {"kind", "mesh"}, {"tags", {"t"}}}));
  EXPECT_TRUE(uploads.empty());
  // The upload is gone once ended.
  EXPECT_EQ(error("asset.put.end", {{"uploadId", id}}), (ChunkError{"bad_request", "unknown upload; begin again", 404}));
}

TEST_F(Chunks, EndWithoutKindOrTagsLeavesThemOut) {
  auto id = begin(3);
  send(id, 0, base64("xyz"));
  auto out = op("asset.put.end", {{"uploadId", id}});
  ASSERT_TRUE(std::holds_alternative<ChunkForward>(out));
  // The exact text shows that an unset kind or tags is absent, not sent as null.
  EXPECT_EQ(std::get<ChunkForward>(out).json,
            R"({"data":"eHl6","hash":"abc","mime":"model/gltf-binary","name":"model.glb","type":"asset.put","v":1})");
}

// `received` counts distinct indexes, not sends, so a client can repeat a chunk without making the
// upload look more complete than it is.
TEST_F(Chunks, AChunkSentTwiceCountsOnceAndTheLaterTextWins) {
  auto id = begin(6, {{"chunkSize", 3072}});
  EXPECT_EQ(send(id, 0, base64("aaaaaa"))["received"], 1);
  EXPECT_EQ(send(id, 0, base64("bbbbbb"))["received"], 1);
  auto out = op("asset.put.end", {{"uploadId", id}});
  ASSERT_TRUE(std::holds_alternative<ChunkForward>(out));
  EXPECT_EQ(json::parse(std::get<ChunkForward>(out).json)["data"], base64("bbbbbb"));
}

TEST_F(Chunks, ChunkChecks) {
  // Two chunks: 3072 bytes and 8 bytes.
  auto id = begin(3080, {{"chunkSize", 3072}});
  const std::string full = base64(file_of(3072));
  // Eight bytes are two full groups and two spare bytes, hence 12 characters. The cases below that
  // end in "A" or "==" keep that length but stand for 9 and 7 bytes, so checking the length alone
  // would let them through.
  const std::string last = base64(file_of(8));  // 12 characters, one "="
  struct Case {
    json request;
    ChunkError expected;
  };
  auto bad = [](std::string m) { return ChunkError{"bad_request", std::move(m), 400}; };
  std::string off_alphabet = full;
  off_alphabet[5] = '-';
  // Still 4096 characters, but the padding makes it 3071 bytes. Padding inside the file would also
  // break the joined text.
  std::string padded_middle = full;
  padded_middle.back() = '=';
  const std::vector<Case> cases = {
      {{{"index", 0}, {"data", full}}, bad("uploadId is required")},
      {{{"uploadId", " "}, {"index", 0}, {"data", full}}, bad("uploadId is required")},
      {{{"uploadId", id}, {"data", full}}, bad("index must be a number")},
      {{{"uploadId", id}, {"index", -1}, {"data", full}}, bad("index must be a number")},
      {{{"uploadId", id}, {"index", "0"}, {"data", full}}, bad("index must be a number")},
      {{{"uploadId", id}, {"index", 0}}, bad("data must be base64 text")},
      {{{"uploadId", id}, {"index", 0}, {"data", 5}}, bad("data must be base64 text")},
      {{{"uploadId", "nope"}, {"index", 0}, {"data", full}}, {"bad_request", "unknown upload; begin again", 404}},
      {{{"uploadId", id}, {"index", 2}, {"data", last}}, bad("chunk 2 is past the end: this upload has 2 chunks")},
      {{{"uploadId", id}, {"index", 0}, {"data", off_alphabet}}, bad("chunk 0 must be the base64 of 3072 bytes")},
      {{{"uploadId", id}, {"index", 0}, {"data", padded_middle}}, bad("chunk 0 must be the base64 of 3072 bytes")},
      {{{"uploadId", id}, {"index", 0}, {"data", full.substr(1)}}, bad("chunk 0 must be the base64 of 3072 bytes")},
      {{{"uploadId", id}, {"index", 0}, {"data", last}}, bad("chunk 0 must be the base64 of 3072 bytes")},
      {{{"uploadId", id}, {"index", 1}, {"data", full}}, bad("chunk 1 must be the base64 of 8 bytes")},
      {{{"uploadId", id}, {"index", 1}, {"data", last.substr(0, 11) + "A"}}, bad("chunk 1 must be the base64 of 8 bytes")},
      {{{"uploadId", id}, {"index", 1}, {"data", last.substr(0, 10) + "=="}}, bad("chunk 1 must be the base64 of 8 bytes")},
  };
  for (const auto& c : cases) EXPECT_EQ(error("asset.put.chunk", c.request), c.expected) << c.request.dump();
  // None of the refused chunks may be counted or close the upload; at() would throw if the entry
  // were gone.
  EXPECT_EQ(uploads.at(id).received, 0u);

  // A malformed resend leaves the good copy in place.
  send(id, 1, last);
  // Twelve characters with one "=" have the right shape for 8 bytes, so the alphabet check is what
  // refuses this text.
  EXPECT_EQ(error("asset.put.chunk", {{"uploadId", id}, {"index", 1}, {"data", "!!!!!!!!!!!="}}).status, 400);
  ASSERT_TRUE(uploads.at(id).chunks[1]);
  EXPECT_EQ(*uploads.at(id).chunks[1], last);
  EXPECT_EQ(uploads.at(id).received, 1u);
}

TEST_F(Chunks, EndWithMissingChunksNamesTheFirstSixteenAndStaysOpen) {
  auto id = begin(3072 * 22, {{"chunkSize", 3072}});
  const std::string piece = base64(file_of(3072));
  send(id, 0, piece);
  send(id, 5, piece);
  // With 0 and 5 present, 20 of 22 are missing. The error lists sixteen of them, 1 to 4 and 6 to
  // 17, but gives the full count; status lists all 20.
  EXPECT_EQ(error("asset.put.end", {{"uploadId", id}}),
            (ChunkError{"bad_request", "20 chunk(s) still missing: [1,2,3,4,6,7,8,9,10,11,12,13,14,15,16,17]", 400}));
  EXPECT_TRUE(uploads.contains(id));
  auto status = ok_reply("asset.put.status", {{"uploadId", id}});
  EXPECT_EQ(status["have"], json::array({0, 5}));
  EXPECT_EQ(status["missing"].size(), 20u);
}

TEST_F(Chunks, AbortRemovesAndAcceptsUnknownIds) {
  auto id = begin(10);
  EXPECT_EQ(ok_reply("asset.put.abort", {{"uploadId", id}}), (json{{"ok", true}}));
  EXPECT_TRUE(uploads.empty());
  // Abort succeeds for an id that is not there, so it can be repeated, but a missing uploadId is
  // still an error. Status and end answer 404 for an unknown id.
  EXPECT_EQ(ok_reply("asset.put.abort", {{"uploadId", "never-was"}}), (json{{"ok", true}}));
  EXPECT_EQ(error("asset.put.abort", json::object()), (ChunkError{"bad_request", "uploadId is required", 400}));
  for (auto type : {"asset.put.status", "asset.put.end"}) {
    EXPECT_EQ(error(type, json::object()).message, "uploadId is required");
    EXPECT_EQ(error(type, {{"uploadId", "gone"}}).status, 404);
  }
}

}  // namespace
}  // namespace qm::plugins
