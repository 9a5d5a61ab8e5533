// The Folder Sync folders of the settings, the media files of those folders the web view may load,
// and the free space of a path's volume.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "folder_sync/media.h"
#include "folder_sync/support.h"

namespace qm::folder_sync {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// The fixture supplies the callback that allow_media_file calls to admit a file, so a test sees
// both the answer and the exact path that was handed over. Settings and chosen folders start out
// unset; each test sets them before it expects an admission.
class FolderSyncMedia : public testing::AppTest {
 protected:
  // Returns whatever allow_media_file answers. The callback records a path only when it accepts
  // it, so a refusal through refuse_ leaves admitted_ as it was.
  Status allow(const fs::path& file) {
    return allow_media_file(app(), file.string(), [this](const fs::path& p) -> Status {
      if (refuse_) return fail("scope is full");
      admitted_.push_back(p);
      return ok();
    });
  }
  // Paths in the order they were admitted, in the form the callback received them rather than as
  // the test wrote them.
  std::vector<fs::path> admitted_;
  bool refuse_ = false;
};

TEST_F(FolderSyncMedia, FoldersComeFromTheSettingsInOrder) {
  EXPECT_EQ(media_folders_from_settings(app()).message(), "Folder Sync is not set up");
  settings(R"({"theme":"dark"})");
  EXPECT_EQ(media_folders_from_settings(app()).message(), "Folder Sync is not set up");
  // The projects come back ordered by key, "a" before "b", though the text has them the other way
  // round. The empty path of "c" and the bare number of "d" are dropped without an error.
  settings(R"({"filesDestinationPathByProject":{"b":{"path":"/b"},"a":{"path":"/a"},"c":{"path":""},"d":1}})");
  EXPECT_EQ(media_folders_from_settings(app()).value(), (std::vector<std::string>{"/a", "/b"}));
  // The global folder goes ahead of the project folders and is kept even when its path is empty,
  // unlike an empty project path.
  settings(R"({"filesDestinationPath":{"path":""},"filesDestinationPathByProject":{"p":{"path":"/p"}}})");
  EXPECT_EQ(media_folders_from_settings(app()).value(), (std::vector<std::string>{"", "/p"}));
  // Settings that do not parse give their own error, so they are not mistaken for a setup that was
  // never made.
  settings("{");
  EXPECT_TRUE(media_folders_from_settings(app()).message().starts_with("settings unavailable: ")) ;
}

TEST_F(FolderSyncMedia, AdmitsAMediaFileOfAMediaFolderOfAChosenSyncFolder) {
  const fs::path sync = home_ / "Film";
  write_text(sync / "media" / "clip.MP4", "v");
  write_text(sync / "assets" / "look.cube", "lut");
  // Differs from the first file in the case of both folder and extension: the folder name must
  // match exactly, while the extension may be in capitals. The two folders stay apart only on a
  // case-sensitive file system.
  write_text(sync / "Media" / "clip.mp4", "v");
  write_text(sync / "media" / "sub" / "clip.mp4", "v");
  write_text(sync / "media" / "notes.txt", "t");
  write_text(sync / "media" / "noext", "t");
  fs::create_directories(sync / "media" / "dir.mp4");
  sync_folder(sync);

  // Not chosen in this application yet, though it is a Folder Sync folder.
  EXPECT_EQ(allow(sync / "media" / "clip.MP4").message(), "that folder was not chosen in this app; choose it again");
  choose(sync);

  ASSERT_TRUE(allow(sync / "media" / "clip.MP4"));
  // The ".." is resolved before the callback runs, so the path admitted is the plain
  // assets/look.cube.
  ASSERT_TRUE(allow(sync / "assets" / ".." / "assets" / "look.cube"));
  EXPECT_EQ(admitted_, (std::vector<fs::path>{sync / "media" / "clip.MP4", sync / "assets" / "look.cube"}));

  struct Case {
    fs::path file;
    std::string error;
  };
  // Each row fails for one reason. The last one lies outside the sync folder but is also absent,
  // and absence is what gets reported.
  const Case cases[] = {
      {sync / "Media" / "clip.mp4", "not in a media folder"},
      {sync / "media" / "sub" / "clip.mp4", "not in a media folder"},
      {sync / "media" / "notes.txt", "not a media file"},
      {sync / "media" / "noext", "not a media file"},
      {sync / "media" / "dir.mp4", "not a file"},
      {sync / "media" / "absent.mp4", "media file unavailable: No such file or directory"},
      {home_ / "other.mp4", "media file unavailable: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(allow(c.file).message(), c.error) << c.file;
  // A parent folder named "media" is not enough: this file exists, yet it lies beside the sync
  // folder, not in it.
  write_text(home_ / "media" / "outside.mp4", "v");
  EXPECT_EQ(allow(home_ / "media" / "outside.mp4").message(), "file is outside the sync folder");
  // Still the two admissions from above, so none of the refused files reached the callback.
  EXPECT_EQ(admitted_.size(), 2u);

  refuse_ = true;
  EXPECT_EQ(allow(sync / "media" / "clip.MP4").message(), "could not allow file: scope is full");
}

TEST_F(FolderSyncMedia, AFileReachedThroughALinkIsJudgedWhereItLies) {
  const fs::path sync = home_ / "Film";
  write_text(sync / "media" / "clip.webm", "v");
  // One link leads into the sync folder from outside, the other leads out of it from inside. The
  // first file is admitted under its real path, the second is refused although its written path
  // looks right.
  fs::create_directory_symlink(sync / "media", home_ / "shortcut");
  write_text(home_ / "elsewhere" / "media" / "x.png", "p");
  fs::create_symlink(home_ / "elsewhere" / "media" / "x.png", sync / "media" / "escape.png");
  sync_folder(sync);
  choose(sync);
  ASSERT_TRUE(allow(home_ / "shortcut" / "clip.webm"));
  EXPECT_EQ(admitted_, std::vector<fs::path>{sync / "media" / "clip.webm"});
  EXPECT_EQ(allow(sync / "media" / "escape.png").message(), "file is outside the sync folder");
}

TEST_F(FolderSyncMedia, TheLastFolderGivesTheReason) {
  const fs::path first = home_ / "First";
  const fs::path second = home_ / "Second";
  fs::create_directories(first);
  write_text(second / "media" / "doc.pdf", "d");
  // The global folder is tried first and the file is outside it; the project folder holds the file
  // but rejects its extension. The second reason is the one returned.
  settings(R"({"filesDestinationPath":{"path":")" + first.string() +
           R"("},"filesDestinationPathByProject":{"p":{"path":")" + second.string() + R"("}}})");
  choose(first);
  choose(second);
  EXPECT_EQ(allow(second / "media" / "doc.pdf").message(), "not a media file");
  // An empty global folder counts as a folder, and refuses for its own reason.
  settings(R"({"filesDestinationPath":{"path":""}})");
  EXPECT_EQ(allow(second / "media" / "doc.pdf").message(), "that folder was not chosen in this app; choose it again");
}

TEST(FolderSyncDisk, FreeBytesOfTheNearestExistingFolder) {
  test::TempDir tmp("qm-disk");
  write_text(tmp / "f.txt", "x");
  struct statvfs st {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &st), 0);
  // f_bavail counts blocks of f_frsize bytes, hence the product; the cast widens it to 64 bits
  // before multiplying.
  const uint64_t expected = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  // Other work on the machine may change the free space between two looks: compare the volume, not
  // the byte.
  for (const fs::path& p : {tmp.path(), tmp / "f.txt", tmp / "not" / "yet" / "there"}) {
    auto got = disk_free_bytes(p.string());
    ASSERT_TRUE(got) << p << ": " << got.message();
    // The tolerance is 64 MiB either way. A file and a path with three absent levels must both
    // give the figure of the temporary folder above them.
    EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(expected), 64.0 * 1024 * 1024) << p;
  }
  // With no existing folder to climb to, the call fails; a relative path does not fall back to the
  // working directory.
  EXPECT_EQ(disk_free_bytes("").message(), "no such folder");
  EXPECT_EQ(disk_free_bytes("no-such-relative/x").message(), "no such folder");
}

}  // namespace
}  // namespace qm::folder_sync
