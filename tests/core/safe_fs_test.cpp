// Resolving beneath a folder without following links, both by the kernel and one component at a
// time; and atomic writes racing, meeting planted links, and leaving nothing stale behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/safe_fs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::UniqueFd;
using qm::test::TempDir;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(qm::write_file_atomic(p, text));
}

class SafeFs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { qm::force_component_walk(GetParam()); }
  void TearDown() override { qm::force_component_walk(false); }
};

TEST_P(SafeFs, LinksAnywhereOnTheWayAreRefused) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_text(root / "a" / "b.txt", "b");
  write_text(dir / "outside" / "secret.txt", "secret");
  fs::create_directory_symlink(dir / "outside", root / "out");
  fs::create_symlink(dir / "outside" / "secret.txt", root / "a" / "file-link");
  fs::create_directory_symlink(root / "a", root / "inner-link");  // even one that stays inside
  fs::create_directory_symlink("/proc/self/root", root / "magic");
  UniqueFd r = qm::open_folder(root);
  ASSERT_TRUE(r);

  struct Case {
    const char* rel;
    int flags;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"a/b.txt", O_RDONLY, 0},
      {"a", O_RDONLY | O_DIRECTORY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"./a/./b.txt", O_RDONLY, 0},
      {"a/missing", O_RDONLY, ENOENT},
      {"out/secret.txt", O_RDONLY, ELOOP},
      {"out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"out", O_PATH, ELOOP},
      {"out", O_PATH | O_DIRECTORY, ELOOP},
      {"a/file-link", O_RDONLY, ELOOP},
      {"a/file-link", O_WRONLY | O_TRUNC, ELOOP},
      {"inner-link/b.txt", O_RDONLY, ELOOP},
      {"magic/etc/passwd", O_RDONLY, ELOOP},
      {"../root/a/b.txt", O_RDONLY, EXDEV},
      {"a/../a/b.txt", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"out/new.txt", O_WRONLY | O_CREAT, ELOOP},
  };
  for (const auto& c : cases) {
    errno = 0;
    UniqueFd fd = qm::open_beneath(r.get(), c.rel, c.flags, 0600);
    if (c.err == 0) {
      EXPECT_TRUE(fd) << c.rel << ": " << std::strerror(errno);
    } else {
      EXPECT_FALSE(fd) << c.rel;
      EXPECT_EQ(errno, c.err) << c.rel << ": " << std::strerror(errno);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));

  // The parent folder and the last name, for the *at calls.
  auto parent = qm::open_parent_beneath(r.get(), "a/file-link");
  ASSERT_TRUE(parent.folder);
  EXPECT_EQ(parent.name, "file-link");
  auto st = qm::own_metadata_at(parent.folder.get(), parent.name);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(qm::open_parent_beneath(r.get(), "out/secret.txt").folder);
  EXPECT_EQ(errno, ELOOP);

  // Creating folders: the missing ones are announced first, a link on the way stops it.
  std::vector<fs::path> announced;
  auto made = qm::make_parent_beneath(r.get(), "a/n1/n2/f.txt", [&](const std::vector<fs::path>& missing) {
    announced = missing;
    return qm::ok();
  });
  ASSERT_TRUE(made) << made.message();
  EXPECT_EQ(announced, (std::vector<fs::path>{"a/n1", "a/n1/n2"}));
  EXPECT_TRUE(fs::is_directory(root / "a" / "n1" / "n2"));
  auto refused = qm::make_parent_beneath(r.get(), "out/x/f.txt", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "create folder: Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(dir / "outside" / "x"));

  // Judged by the descriptor: where the opened file really is.
  UniqueFd b = qm::open_beneath(r.get(), "a/b.txt", O_RDONLY);
  ASSERT_TRUE(b);
  EXPECT_EQ(qm::real_path(b.get()), fs::canonical(root / "a" / "b.txt"));
  fs::rename(root / "a" / "b.txt", root / "a" / "moved.txt");
  EXPECT_EQ(qm::real_path(b.get()), fs::canonical(root / "a" / "moved.txt"));
}

// Files beneath a folder a page may name (settings stores, vault snapshots): a link planted at the
// name, on the way or at a would-be folder is never followed, for reading or writing, and a pipe
// planted at the name never holds the reader.
TEST_P(SafeFs, ReadsAndAtomicWritesBeneathAFolderNeverFollowALink) {
  TempDir dir;
  const fs::path data = dir / "data";
  write_text(dir / "outside" / "secret.json", "secret");
  write_text(data / "own.json", "own");
  fs::create_symlink(dir / "outside" / "secret.json", data / "planted.json");
  fs::create_symlink("own.json", data / "inner.json");  // even one that stays inside
  fs::create_directory_symlink(dir / "outside", data / "sub");
  ASSERT_EQ(::mkfifo((data / "pipe.json").c_str(), 0600), 0);

  EXPECT_EQ(qm::read_file_beneath(data, "own.json").value(), std::optional<std::string>("own"));
  EXPECT_EQ(qm::read_file_beneath(data, "missing.json").value(), std::nullopt);
  EXPECT_EQ(qm::read_file_beneath(dir / "no-folder", "x.json").value(), std::nullopt);
  const std::pair<const char*, const char*> refused_reads[] = {
      {"planted.json", "could not read planted.json: a link is in the way, and links are not followed here"},
      {"inner.json", "could not read inner.json: a link is in the way, and links are not followed here"},
      {"sub/secret.json", "could not read sub/secret.json: a link is in the way, and links are not followed here"},
      {"pipe.json", "could not read pipe.json: not a regular file"},
  };
  for (const auto& [rel, message] : refused_reads) {
    auto got = qm::read_file_beneath(data, rel);
    ASSERT_FALSE(got) << rel;
    EXPECT_EQ(got.message(), message);
  }

  // Written over a link at the name: the link is replaced, what it pointed at stays.
  ASSERT_TRUE(qm::write_file_atomic_beneath(data, "planted.json", "new", {.mode = 0600}));
  EXPECT_FALSE(fs::is_symlink(data / "planted.json"));
  EXPECT_EQ(qm::read_file(data / "planted.json").value(), "new");
  // A link on the way, with or without folders to make: refused, nothing made outside.
  for (bool make : {false, true}) {
    auto written = qm::write_file_atomic_beneath(data, "sub/x.json", "x", {.create_parents = make});
    ASSERT_FALSE(written) << make;
    EXPECT_TRUE(written.message().starts_with("could not write sub/x.json: ")) << written.message();
  }
  EXPECT_TRUE(qm::write_file_atomic_beneath(data, "made/y.json", "y"));
  EXPECT_EQ(qm::read_file(data / "made" / "y.json").value(), "y");
  EXPECT_EQ(qm::read_file(dir / "outside" / "secret.json").value(), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Resolve, SafeFs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneComponentAtATime" : "Kernel"; });

TEST(AtomicFile, TwoWritersOfOneFileLeaveOneWritersWholeContent) {
  TempDir dir;
  const fs::path target = dir / "shared.json";
  // Big enough that a shared temporary would mix the two writers' bytes.
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& bytes) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 40; ++i)
      if (!qm::write_file_atomic(target, bytes)) ++failures;
  };
  std::thread one(writer, a);
  std::thread two(writer, b);
  go = true;
  std::atomic<int> checks{0};
  std::atomic<bool> bad{false};
  for (int i = 0; i < 200; ++i) {
    auto now = qm::read_file(target);
    if (!now) continue;
    ++checks;
    if (*now != a && *now != b) bad = true;
  }
  one.join();
  two.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(bad);
  const std::string last = qm::read_file(target).value();
  EXPECT_TRUE(last == a || last == b);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, ALinkPlantedAtTheOldTemporaryNameIsNeverWrittenThrough) {
  TempDir dir;
  write_text(dir / "victim.txt", "precious");
  for (const char* planted : {"mcp.json.tmp", ".mcp.json.tmp", "mcp.json~"})
    fs::create_symlink(dir / "victim.txt", dir / planted);
  ASSERT_TRUE(qm::write_file_atomic(dir / "mcp.json", "{\"port\":1}", {.mode = 0600}));
  EXPECT_EQ(qm::read_file(dir / "victim.txt").value(), "precious");
  EXPECT_EQ(qm::read_file(dir / "mcp.json").value(), "{\"port\":1}");
  EXPECT_FALSE(fs::is_symlink(dir / "mcp.json"));
  // A folder that is itself a link is refused.
  fs::create_directory_symlink(dir.path(), dir / "linked");
  EXPECT_FALSE(qm::write_file_atomic(dir / "linked" / "x.json", "x", {.create_parents = false}));
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST(AtomicFile, StaleTemporariesOfDeadWritersAreRemovedAndNothingElse) {
  TempDir dir;
  // A writer that is gone: a child that exits at once.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getppid());
  const std::vector<std::string> stale = {".a.json.quillmoor-tmp-" + dead + "-0123abcd",
                                          ".b.quillmoor-tmp-" + dead + "-ffffffff"};
  const std::vector<std::string> kept = {".c.json.quillmoor-tmp-" + alive + "-0123abcd",  // still running
                                         ".d.quillmoor-tmp-" + dead + "-0123ABCD",        // not our naming
                                         ".e.quillmoor-tmp-" + dead + "-0123abc",
                                         "f.quillmoor-tmp-" + dead + "-0123abcd",
                                         "a.json.tmp",
                                         "a.json"};
  for (const auto& name : stale) write_text(dir / "deep" / name, "x");
  for (const auto& name : kept) write_text(dir / "deep" / name, "x");
  fs::create_directory_symlink(dir / "deep", dir / "link");
  EXPECT_EQ(qm::remove_stale_temporaries(dir.path()), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / "deep" / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / "deep" / name)) << name;
}

}  // namespace
