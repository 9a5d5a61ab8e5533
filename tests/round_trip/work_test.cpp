// The work area: names made from the "x-name" header, copying in, scanning, reading back, ending,
// and the sweep of forgotten work folders.
#include <sys/mman.h>

#include <chrono>

#include "core/atomic_file.h"
#include "round_trip/records.h"
#include "support.h"
#include "support/records_testing.h"

namespace qm::round_trip {
namespace {

using testing::RoundTripTest;

// The name goes into the header exactly as given, so a caller that wants a space or a path
// separator must percent-encode it. "photo%20one.PNG" stays encoded here and is decoded by the
// code under test.
shell::RawPayload raw(std::string name, std::string bytes) {
  shell::RawPayload p;
  p.bytes = std::move(bytes);
  p.headers.push_back({"x-name", std::move(name)});
  return p;
}

// Two kinds of missing extension are told apart: nullopt means the name has none to speak of
// ("png", ".png", ".."), while "a." gives an empty string because a dot is there with nothing
// after it.
TEST(Extension, Rule) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
    bool kind;
  };
  // The last dot decides, so "a.tar.gz" gives "gz". "..hidden.png" counts as a named file, unlike
  // ".png". A name that is not valid UTF-8 gives nullopt even though it ends in ".png".
  const std::vector<Case> cases = {
      {"a.PNG", "png", true},       {"/x/y/scene.Blend", "blend", true}, {".png", std::nullopt, false},
      {"png", std::nullopt, false}, {"..", std::nullopt, false},         {"a.", "", false},
      {"..hidden.png", "png", true}, {"notes.txt", "txt", false},        {"a.tar.gz", "gz", false},
      {"bad\xff.png", std::nullopt, false}, {"quillmoor_round_trip.py", "py", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
    EXPECT_EQ(is_round_trip_kind(c.path), c.kind) << c.path;
  }
}

// Decoding does not fail: a broken escape is kept as written, and bytes that do not form UTF-8 are
// replaced.
TEST(NameHeader, Decoding) {
  EXPECT_EQ(decode_name_header("photo%20one.PNG"), "photo one.PNG");
  // "%2." lacks a second hex digit, so the percent sign stays as plain text.
  EXPECT_EQ(decode_name_header("a%2.png"), "a%2.png");
  EXPECT_EQ(decode_name_header("%41.png"), "A.png");
  EXPECT_EQ(decode_name_header("x%"), "x%");
  EXPECT_EQ(decode_name_header("x%4"), "x%4");
  // Three escapes become one character, so the bytes have to be joined before they are read as
  // UTF-8.
  EXPECT_EQ(decode_name_header("%e2%80%a6"), "\u2026");
  EXPECT_EQ(decode_name_header("%ff.png"), "\uFFFD.png");
  // The count is given because a plain "\0" literal would make an empty string. The zero byte
  // survives decoding; work_file_name later turns it into an underscore.
  EXPECT_EQ(decode_name_header("%00"), std::string(1, '\0'));
}

// Each header passes through decode_name_header and then work_file_name, as an encoded separator
// or control character only shows its effect after decoding.
TEST(WorkFileName, Cleaning) {
  struct Case {
    std::string header;
    std::optional<std::string> name;
  };
  // The stem is cut to 110 characters and the extension is put back after it, so 200 letters
  // become 110 letters plus ".png".
  const std::string long_stem(200, 'a');
  // Both kinds of slash end a folder part, encoded or not, and only the last part is kept.
  // Replacement is per character: in "x%0Ay%7F%C2%85z.wav" the two bytes C2 85 are one control
  // character, which gives "x_y__z.wav". White space at the outer ends is dropped, but the tab
  // just before the dot in "tab\t.mp3" becomes an underscore.
  const std::vector<Case> cases = {
      {"photo%20one.PNG", "photo one.png"},
      {"C:%5Cpics%5Cx.Png", "x.png"},
      {"..hidden.png", "hidden.png"},
      {"what?.jpg", "what_.jpg"},
      {"a%2.png", "a%2.png"},
      {"%41.png", "A.png"},
      {".png", std::nullopt},
      {"png", std::nullopt},
      {"notes.txt", std::nullopt},
      {"../../etc/passwd.png", "passwd.png"},
      {"..%2F..%2Fescape.png", "escape.png"},
      {"..", std::nullopt},
      {"a%00b.png", "a_b.png"},
      {"%0A%0D.wav", std::nullopt},  // trimmed first, so only the dot's extension is left
      {"x%0Ay%7F%C2%85z.wav", "x_y__z.wav"},
      {"  spaced  .glb", "spaced.glb"},
      {"%E2%80%83em.ogg", "em.ogg"},  // an em space is white space
      {"tab\t.mp3", "tab_.mp3"}, {"\tpad.mp3\t", "pad.mp3"},
      {" .png", std::nullopt},
      {"<a|b>:\"c*\".svg", "_a_b___c__.svg"},
      {long_stem + ".png", std::string(110, 'a') + ".png"},
  };
  for (const auto& c : cases) {
    auto got = work_file_name(decode_name_header(c.header));
    EXPECT_EQ(got, c.name) << c.header;
  }
}

// The limit of 110 characters is not enough here: 110 of these would take 440 bytes, more than the
// 255 that a Linux file name may have. The stem must therefore also be cut by bytes.
TEST(WorkFileName, ManyByteStemFitsOneFileName) {
  std::string stem;
  for (int i = 0; i < 150; ++i) stem += "\U0001F600";  // four bytes each
  auto got = work_file_name(stem + ".png");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), 255u);
  EXPECT_TRUE(got->ends_with(".png"));
  // Taking off the 4 bytes of ".png" must leave a multiple of four, or a character was split. At
  // most 62 fit, as 62 * 4 + 4 = 252.
  EXPECT_EQ((got->size() - 4) % 4, 0u);  // whole characters only
}

// size and modified are written as JSON numbers, not strings; modified counts milliseconds since
// the Unix epoch.
TEST(Records, Encoding) {
  rec_test::expect_write(Begun{"/d", "/d/a.png"}, R"({"dir":"/d","path":"/d/a.png"})");
  rec_test::expect_write(WorkFile{"a.png", "/d/a.png", 3, 1700000000123},
                             R"({"name":"a.png","path":"/d/a.png","size":3,"modified":1700000000123})");
}

// The folder's name is "rt-" and a decimal number without a leading zero, directly under root().
// The sweep later goes by that prefix.
TEST_F(RoundTripTest, BeginCopiesIntoAFreshWorkFolder) {
  EXPECT_TRUE(round_trip_available());
  auto begun = round_trip_begin(paths_, shell::Payload(raw("photo%20one.PNG", "PNGDATA")));
  ASSERT_TRUE(begun) << begun.error().message;
  const fs::path dir = begun->dir;
  EXPECT_EQ(dir.parent_path(), root());
  EXPECT_TRUE(dir.filename().string().starts_with("rt-"));
  // Skips the three characters of "rt-".
  const std::string digits = dir.filename().string().substr(3);
  EXPECT_FALSE(digits.empty());
  EXPECT_NE(digits[0], '0');
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(fs::path(begun->path), dir / "photo one.png");
  EXPECT_EQ(*read_file(begun->path), "PNGDATA");

  // The same header a second time must get a folder of its own, or the second copy would overwrite
  // a file that is still being edited.
  auto again = round_trip_begin(paths_, shell::Payload(raw("photo%20one.PNG", "other")));
  ASSERT_TRUE(again);
  EXPECT_NE(again->dir, begun->dir);
}

// The messages also fix the order of the checks: the payload's form, then the name, then
// emptiness, then the kind of file.
TEST_F(RoundTripTest, BeginRefusals) {
  struct Case {
    shell::Payload payload;
    std::string message;
  };
  shell::RawPayload no_name;
  no_name.bytes = "x";
  std::vector<Case> cases;
  // A JSON payload has no file bytes, even if it carries a name.
  cases.push_back({nlohmann::json::object({{"name", "a.png"}}), "expected the file's bytes"});
  cases.push_back({no_name, "the file has no name"});
  // A control character, a zero byte or a byte beyond ASCII in the raw header counts as no name at
  // all. Such characters have to arrive percent-encoded; "a%00b.png" is accepted and cleaned.
  cases.push_back({raw("a\x01.png", "x"), "the file has no name"});
  // The length 6 keeps the zero byte and what follows it; without it the string would end after
  // "a".
  cases.push_back({raw(std::string("a\0.png", 6), "x"), "the file has no name"});
  cases.push_back({raw("caf\xc3\xa9.png", "x"), "the file has no name"});
  // This file is both empty and of a wrong kind, and the emptiness is reported.
  cases.push_back({raw("notes.txt", ""), "the file was empty"});
  cases.push_back({raw("notes.txt", "x"), "that kind of file can't be sent to another app"});
  cases.push_back({raw(".png", "x"), "that kind of file can't be sent to another app"});
  cases.push_back({raw("png", "x"), "that kind of file can't be sent to another app"});
  // The header decodes to "..", so the kind is judged on the decoded name.
  cases.push_back({raw("%2E%2E", "x"), "that kind of file can't be sent to another app"});
  for (const auto& c : cases) {
    auto got = round_trip_begin(paths_, c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
  // No refusal before the folder is made leaves a work folder behind.
  std::error_code ec;
  // root() may be absent or empty; is_empty runs only when it exists, as it would throw on a
  // missing path.
  EXPECT_TRUE(!fs::exists(root(), ec) || fs::is_empty(root()));
}

TEST_F(RoundTripTest, VeryLongHeaderStillMakesOneShortName) {
  // The header is cut rather than refused: 100000 letters end up as a stem of 110.
  const std::string name = std::string(100000, 'x') + ".png";
  auto begun = round_trip_begin(paths_, shell::Payload(raw(name, "x")));
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(fs::path(begun->path).filename(), std::string(110, 'x') + ".png");
}

// The size limit is checked before anything is read: the bytes live in an untouched mapping.
TEST_F(RoundTripTest, SizeLimitIsInclusive) {
  // One byte over the limit. MAP_NORESERVE and the anonymous mapping give a valid range of that
  // length without taking the memory, which an ordinary string would fill.
  const std::size_t len = kMaxFileBytes + 1;
  void* mem = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view bytes(static_cast<const char*>(mem), len);
  // start_round_trip takes a view, so the mapping can be passed directly; a RawPayload holds its
  // bytes in a string and would have to copy them.
  auto over = start_round_trip(root(), "a.png", bytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the file is too large");
  // Exactly 2 GiB passes the size check (the kind check is the next to refuse).
  auto exact = start_round_trip(root(), "a.txt", bytes.substr(0, kMaxFileBytes));
  // The name ends in ".txt" on purpose: the call is refused after the size check, so 2 GiB are not
  // read or written.
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message, "that kind of file can't be sent to another app");
  ::munmap(mem, len);
}

// A file is listed if it is a regular file of a round-trip kind and its name does not mark it as
// temporary. The newest comes first.
TEST_F(RoundTripTest, ScanListsEligibleFilesNewestFirst) {
  auto begun = round_trip_begin(paths_, shell::Payload(raw("art.psd", "psd")));
  ASSERT_TRUE(begun);
  const fs::path dir = begun->dir;
  // Of these only a.png and B.png qualify. The "~$" name and the dot name have an eligible
  // extension and are still left out.
  for (const char* name : {"~$art.psd", ".tmp.png", "notes.txt", "a.png", "B.png"}) write(dir / name, "data");
  // A folder and a link with eligible names must not be listed either, which keeps the count at
  // three.
  fs::create_directory(dir / "sub.png");
  fs::create_symlink(dir / "a.png", dir / "link.png");
  set_mtime(dir / "art.psd", 1000);
  // Times are cut down to whole milliseconds, not rounded: 2000 s plus 5.0 ms and 2000 s plus 5.9
  // ms both read 2000005. B.png is expected first; it is later by nanoseconds and also first in
  // byte order.
  set_mtime(dir / "a.png", 2000, 5'000'000);
  set_mtime(dir / "B.png", 2000, 5'900'000);  // the same millisecond

  auto files = round_trip_scan(paths_, begun->dir);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 3u);
  // The expected path is built from the canonical folder, since the scan reports resolved paths
  // and the temporary folder may be reached through a link.
  EXPECT_EQ((*files)[0], (WorkFile{"B.png", path_text(fs::canonical(dir) / "B.png"), 4, 2000005}));
  EXPECT_EQ((*files)[1].name, "a.png");
  EXPECT_EQ((*files)[2], (WorkFile{"art.psd", path_text(fs::canonical(dir) / "art.psd"), 3, 1000000}));

  // A time before 1970 reads as 0.
  set_mtime(dir / "art.psd", -5);
  files = round_trip_scan(paths_, begun->dir);
  ASSERT_TRUE(files);
  // The file is still last in the list, as the oldest; its -5000 ms are raised to 0.
  EXPECT_EQ(files->back().modified, 0u);
}

// Scanning, reading and ending must refuse a path with the same message, so one rule guards all
// three. The path is resolved first, and only then compared with the round-trip folder.
TEST_F(RoundTripTest, PathsOutsideTheFolderAreRefused) {
  auto begun = round_trip_begin(paths_, shell::Payload(raw("a.png", "x")));
  ASSERT_TRUE(begun);
  write(tmp_.path() / "outside" / "b.png", "secret");
  // Links that lie inside the work folder but lead out of it; a comparison of the path's text
  // alone would let them through.
  fs::create_symlink(tmp_.path() / "outside", fs::path(begun->dir) / "escape");
  fs::create_symlink(tmp_.path() / "outside" / "b.png", fs::path(begun->dir) / "escape.png");
  struct Case {
    std::string path;
    std::string message;
  };
  // A path that cannot be resolved is reported as gone, whether it would lie inside or outside:
  // "/../../round-trip-other" does not exist, while "/../.." resolves to the existing parent of
  // root() and is refused as foreign. root() itself does not count as inside. The name of 5000
  // letters is longer than the system allows and is reported as gone too.
  const std::vector<Case> cases = {
      {(tmp_.path() / "outside" / "b.png").string(), "that path is not a round-trip file"},
      {root().string(), "that path is not a round-trip file"},
      {(root() / ".").string(), "that path is not a round-trip file"},
      {begun->dir + "/../..", "that path is not a round-trip file"},
      {begun->dir + "/../../round-trip-other", "that file is not there any more"},
      {begun->dir + "/escape", "that path is not a round-trip file"},
      {begun->dir + "/escape.png", "that path is not a round-trip file"},
      {begun->dir + "/gone.png", "that file is not there any more"},
      {std::string(5000, 'a'), "that file is not there any more"},
  };
  for (const auto& c : cases) {
    auto scan = round_trip_scan(paths_, c.path);
    ASSERT_FALSE(scan) << c.path;
    EXPECT_EQ(scan.error().message, c.message) << c.path;
    auto read = round_trip_read(paths_, c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message, c.message) << c.path;
    // Matters most for the two links: ending must not delete what they point to.
    auto end = round_trip_end(paths_, c.path);
    ASSERT_FALSE(end) << c.path;
    EXPECT_EQ(end.error().message, c.message) << c.path;
  }
  // The work file lies inside root(), so it passes the first check and gets the later message
  // about folders.
  auto scan_file = round_trip_scan(paths_, begun->path);
  ASSERT_FALSE(scan_file);
  EXPECT_EQ(scan_file.error().message, "that is not a round-trip folder");
}

// Reading accepts more than the file that was sent: other files of a round-trip kind saved beside
// it can be brought back too.
TEST_F(RoundTripTest, ReadBringsSavedFilesBack) {
  auto begun = round_trip_begin(paths_, shell::Payload(raw("model.glb", "v1")));
  ASSERT_TRUE(begun);
  const fs::path dir = begun->dir;
  write(dir / "model.glb", "edited");
  write(dir / "model.blend", "scene");
  // A script may lie in the work folder, but its kind is not accepted on the way back.
  write(dir / "quillmoor_round_trip.py", "import bpy");
  write(dir / "empty.png", "");
  fs::create_directory(dir / "folder.png");
  fs::create_symlink(dir / "model.glb", dir / "alias.gltf");

  EXPECT_EQ(*round_trip_read(paths_, begun->path), "edited");
  EXPECT_EQ(*round_trip_read(paths_, (dir / "model.blend").string()), "scene");
  // An empty file is a valid result here, although round_trip_begin refuses to send one.
  EXPECT_EQ(*round_trip_read(paths_, (dir / "empty.png").string()), "");
  EXPECT_EQ(*round_trip_read(paths_, (dir / "alias.gltf").string()), "edited");  // the link's target is a model file
  auto script = round_trip_read(paths_, (dir / "quillmoor_round_trip.py").string());
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "that kind of file can't be brought back");
  // The name has an accepted extension, so the refusal comes from the entry being a folder.
  auto folder = round_trip_read(paths_, (dir / "folder.png").string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "that is not a file");

  auto files = round_trip_scan(paths_, begun->dir);
  ASSERT_TRUE(files);
  bool blend_listed = false;
  for (const auto& f : *files) blend_listed |= f.name == "model.blend";
  EXPECT_TRUE(blend_listed);
}

// A saved change shows up as a new size and time in the next scan; a new export appears as a
// further entry.
TEST_F(RoundTripTest, ScanSeesSavedChanges) {
  auto begun = round_trip_begin(paths_, shell::Payload(raw("a.wav", "1234")));
  ASSERT_TRUE(begun);
  // The times are set by hand because writes in quick succession could get nearly the same one.
  // With 200 against 150, a.wav must come before the export.
  set_mtime(begun->path, 100);
  auto before = round_trip_scan(paths_, begun->dir);
  write(begun->path, "123456789");
  set_mtime(begun->path, 200);
  write(fs::path(begun->dir) / "a export.mp3", "new");
  set_mtime(fs::path(begun->dir) / "a export.mp3", 150);
  auto after = round_trip_scan(paths_, begun->dir);
  ASSERT_TRUE(before && after);
  ASSERT_EQ(before->size(), 1u);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*before)[0].size, 4u);
  EXPECT_EQ((*after)[0].name, "a.wav");
  EXPECT_EQ((*after)[0].size, 9u);
  EXPECT_EQ((*after)[0].modified, 200000u);
  EXPECT_EQ((*after)[1].name, "a export.mp3");
}

// Only a work folder directly under root() can be ended. A folder inside it, or another file in
// root(), is refused and left alone.
TEST_F(RoundTripTest, EndRemovesOnlyWorkFolders) {
  auto begun = round_trip_begin(paths_, shell::Payload(raw("a.png", "x")));
  ASSERT_TRUE(begun);
  fs::create_directory(fs::path(begun->dir) / "inner");
  write(root() / "picked-apps.json", "[]");

  auto inner = round_trip_end(paths_, begun->dir + "/inner");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message, "that is not a round-trip folder");
  auto file = round_trip_end(paths_, (root() / "picked-apps.json").string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(fs::exists(root() / "picked-apps.json"));

  ASSERT_TRUE(round_trip_end(paths_, begun->dir));
  EXPECT_FALSE(fs::exists(begun->dir));
  auto twice = round_trip_end(paths_, begun->dir);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "that file is not there any more");
}

// The sweep runs as part of round_trip_begin and goes by the folder's own modification time and
// its "rt-" prefix.
TEST_F(RoundTripTest, BeginSweepsFoldersOlderThanFourteenDays) {
  const auto now = std::chrono::system_clock::now();
  const long now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  write(root() / "rt-old" / "a.png", "x");
  write(root() / "rt-young" / "a.png", "x");
  write(root() / "rt-future" / "a.png", "x");
  write(root() / "keep-old" / "a.png", "x");
  // The times are set after the files are written, since creating a file in a folder renews the
  // folder's time. 86400 is the number of seconds in a day.
  set_mtime(root() / "rt-old", now_s - 15 * 86400);
  set_mtime(root() / "rt-young", now_s - 13 * 86400);
  // A time in the future, as after a clock change, must not count as old.
  set_mtime(root() / "rt-future", now_s + 86400);
  // Well past the limit, but without the prefix, so the sweep leaves it.
  set_mtime(root() / "keep-old", now_s - 30 * 86400);

  ASSERT_TRUE(round_trip_begin(paths_, shell::Payload(raw("b.png", "x"))));
  EXPECT_FALSE(fs::exists(root() / "rt-old"));
  EXPECT_TRUE(fs::exists(root() / "rt-young"));
  EXPECT_TRUE(fs::exists(root() / "rt-future"));
  EXPECT_TRUE(fs::exists(root() / "keep-old"));
}

// A folder goes when its age equals kSweepAge, so the limit is inclusive.
TEST_F(RoundTripTest, SweepBoundaryIsExactlyFourteenDays) {
  write(root() / "rt-edge" / "a.png", "x");
  write(root() / "rt-inside" / "a.png", "x");
  set_mtime(root() / "rt-edge", 10'000'000);
  set_mtime(root() / "rt-inside", 10'000'000, 1);
  // The clock is passed in to hit the limit exactly: rt-edge is kSweepAge old to the nanosecond,
  // rt-inside one nanosecond less. Comparing whole seconds would treat the two alike.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(10'000'000) + kSweepAge);
  sweep_work_folders(root(), now);
  EXPECT_FALSE(fs::exists(root() / "rt-edge"));
  EXPECT_TRUE(fs::exists(root() / "rt-inside"));
}

}  // namespace
}  // namespace qm::round_trip
