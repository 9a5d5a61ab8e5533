// The file-system plugin as the page uses it: bytes as raw bodies, handles, folders, and every
// path judged where it really is: a table of escapes for every command (nothing outside touched),
// refused writes that never open their target (a pipe's reader and a watcher see nothing), a link
// swapped while the page reads, a request too large to bring into memory, and a flood of open
// files stopped at the window's cap while the settings store and the vault still save.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/unique_fd.h"
#include "file_scope/scope.h"
#include "plugins/fs/fs.h"
#include "plugins/store/store.h"
#include "plugins/stronghold/stronghold.h"
#include "vault_password/vault_key.h"
#include "support/plugin_app.h"
#include "support/process_counts.h"

namespace qm::plugins::fs {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Names and contents of everything below `root`, links as their targets.
std::string tree_digest(const stdfs::path& root) {
  std::string out;
  if (!stdfs::exists(root)) return "<none>";
  std::vector<std::string> lines;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().string();
    if (it->is_symlink()) {
      line += " -> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class FsTest : public test::PluginAppTest {
 protected:
  void SetUp() override {
    PluginAppTest::SetUp();
    allowed_ = data() / "assets";
    outside_ = tmp_ / "outside";
    write_text(outside_ / "secret.txt", "secret");
    write_text(outside_ / "deep" / "more.txt", "more");
    write_text(allowed_ / "inner.txt", "inner");
    write_text(allowed_ / "denied.txt", "denied");
    stdfs::create_directories(allowed_ / "sub");
    stdfs::create_directory_symlink(outside_, allowed_ / "link_out");
    stdfs::create_symlink(outside_ / "secret.txt", allowed_ / "file_link_out");
    stdfs::create_directory_symlink(outside_, allowed_ / "sub" / "link_out");
  }

  shell::testing::Harness start(bool open_acl = false) {
    shell::Builder b;
    b.plugin(make_plugin(permissions::compiled_table().global_scopes.at("fs")));
    auto h = build(std::move(b), open_acl);
    EXPECT_TRUE(file_scope::scope_of(*h.app)->forbid_file(allowed_ / "denied.txt"));
    return h;
  }

  shell::headless::CallPtr fs(shell::testing::Harness& h, std::string_view command, const json& args,
                              std::string_view window = "main") {
    return call(h, "plugin:fs|" + std::string(command), args, window);
  }
  shell::headless::CallPtr fs_raw(shell::testing::Harness& h, std::string_view command, const json& args,
                                  std::string bytes) {
    return call_with_bytes(h, "plugin:fs|" + std::string(command), args, std::move(bytes));
  }

  stdfs::path allowed_, outside_;
};

TEST_F(FsTest, FilesHandlesAndFoldersInsideTheScope) {
  auto h = start();
  const std::string bytes("a\0b\xff", 4);
  auto c = fs_raw(h, "write_file", {{"path", (allowed_ / "new.bin").string()}}, bytes);
  ASSERT_TRUE(c->ok()) << c->error();
  c = fs(h, "read_file", {{"path", "assets/new.bin"}, {"options", {{"baseDir", 14}}}});
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(c->body, bytes);
  EXPECT_EQ(c->mime, "application/octet-stream");
  c = fs_raw(h, "write_text_file", {{"path", (allowed_ / "new.bin").string()}, {"options", {{"append", true}}}}, "+text");
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(fs(h, "read_text_file", {{"path", (allowed_ / "new.bin").string()}})->body, bytes + "+text");

  // A handle: write, seek, read, fstat.
  c = fs(h, "create", {{"path", (allowed_ / "h.txt").string()}});
  ASSERT_TRUE(c->ok()) << c->error();
  const auto created = c->json().get<uint64_t>();
  auto w = fs_raw(h, "write", {{"rid", created}}, "hello world");
  EXPECT_EQ(w->json(), 11);
  c = fs(h, "open", {{"path", (allowed_ / "h.txt").string()}, {"options", {{"read", true}}}});
  ASSERT_TRUE(c->ok()) << c->error();
  const auto rid = c->json().get<uint64_t>();
  EXPECT_EQ(fs(h, "seek", {{"rid", rid}, {"offset", 6}, {"whence", 0}})->json(), 6);
  EXPECT_EQ(fs(h, "read", {{"rid", rid}, {"len", 100}})->body, "world");
  EXPECT_EQ(fs(h, "read", {{"rid", rid}, {"len", 100}})->body, "") << "the end of the file";
  EXPECT_EQ(fs(h, "fstat", {{"rid", rid}})->json()["size"], 11);
  EXPECT_EQ(fs(h, "stat", {{"path", (allowed_ / "h.txt").string()}})->json()["isFile"], true);

  // Folders.
  ASSERT_TRUE(fs(h, "mkdir", {{"path", (allowed_ / "a" / "b" / "c").string()}, {"options", {{"recursive", true}}}})->ok());
  EXPECT_TRUE(stdfs::is_directory(allowed_ / "a" / "b" / "c"));
  EXPECT_EQ(fs(h, "exists", {{"path", (allowed_ / "a" / "b").string()}})->json(), true);
  EXPECT_EQ(fs(h, "exists", {{"path", (allowed_ / "nope").string()}})->json(), false);
  auto listing = fs(h, "read_dir", {{"path", (allowed_ / "a").string()}})->json();
  EXPECT_EQ(listing, json::parse(R"([{"name":"b","isDirectory":true,"isFile":false,"isSymlink":false}])"));
  ASSERT_TRUE(fs(h, "rename", {{"oldPath", (allowed_ / "a").string()}, {"newPath", (allowed_ / "z").string()}})->ok());
  EXPECT_TRUE(stdfs::is_directory(allowed_ / "z" / "b" / "c"));
  c = fs(h, "remove", {{"path", (allowed_ / "z").string()}});
  EXPECT_FALSE(c->ok()) << "a folder with content goes only when asked to go recursively";
  ASSERT_TRUE(fs(h, "remove", {{"path", (allowed_ / "z").string()}, {"options", {{"recursive", true}}}})->ok());
  EXPECT_FALSE(stdfs::exists(allowed_ / "z"));
  // Bytes as JSON are refused: they travel as the body.
  EXPECT_EQ(fs(h, "write_file", {{"path", (allowed_ / "x").string()}, {"data", {1, 2}}})->error(),
            "the bytes must be sent as the request body");
}

TEST_F(FsTest, EveryEscapeIsRefusedAndNothingOutsideIsTouched) {
  auto h = start();
  const std::string before = tree_digest(outside_) + tree_digest(data()) ;
  const std::vector<stdfs::path> escapes = {
      allowed_ / ".." / ".." / ".." / "outside" / "secret.txt",  // dot segments
      allowed_ / "link_out" / "secret.txt",                      // a folder link out
      allowed_ / "file_link_out",                                // a file link out
      allowed_ / "sub" / "link_out" / "deep",                    // a deeper link out, to a folder
      allowed_ / "denied.txt",                                   // denied under an allowed folder
      data(),                                                    // the data folder itself
      outside_ / "secret.txt",                                   // plainly outside
      allowed_ / "link_out" / "fresh.txt",                       // a new file through a link out
  };
  for (const auto& escape : escapes) {
    const std::string p = escape.string();
    const std::vector<std::pair<std::string, shell::headless::CallPtr>> calls = {
        {"read_file", fs(h, "read_file", {{"path", p}})},
        {"read_text_file", fs(h, "read_text_file", {{"path", p}})},
        {"write_file", fs_raw(h, "write_file", {{"path", p}}, "x")},
        {"write_text_file", fs_raw(h, "write_text_file", {{"path", p}, {"options", {{"append", true}}}}, "x")},
        {"open", fs(h, "open", {{"path", p}, {"options", {{"read", true}, {"write", true}}}})},
        {"create", fs(h, "create", {{"path", p}})},
        {"stat", fs(h, "stat", {{"path", p}})},
        {"exists", fs(h, "exists", {{"path", p}})},
        {"read_dir", fs(h, "read_dir", {{"path", p}})},
        {"mkdir", fs(h, "mkdir", {{"path", p}})},
        {"mkdir -p", fs(h, "mkdir", {{"path", (escape / "x" / "y").string()}, {"options", {{"recursive", true}}}})},
        {"remove", fs(h, "remove", {{"path", p}, {"options", {{"recursive", true}}}})},
        {"rename from", fs(h, "rename", {{"oldPath", p}, {"newPath", (allowed_ / "moved").string()}})},
        {"rename to", fs(h, "rename", {{"oldPath", (allowed_ / "inner.txt").string()}, {"newPath", p}})},
    };
    for (const auto& [name, c] : calls) {
      EXPECT_FALSE(c->ok()) << name << " " << p;
      // (Below a denied file, "x/y" is in the scope itself: refused because a file is in the way.)
      const bool through_denied_file = name == "mkdir -p" && escape.filename() == "denied.txt";
      EXPECT_TRUE(c->error().starts_with("forbidden path: ") || (through_denied_file && c->error().ends_with("not a directory")))
          << name << " " << p << ": " << c->error();
    }
  }
  // A folder holding a denied file, or a link out, is neither removed nor moved as a whole.
  for (const char* folder : {"sub", ""}) {
    const auto c = fs(h, "remove", {{"path", (allowed_ / folder).string()}, {"options", {{"recursive", true}}}});
    EXPECT_TRUE(c->error().starts_with("forbidden path: ")) << folder << ": " << c->error();
  }
  EXPECT_TRUE(fs(h, "rename", {{"oldPath", allowed_.string()}, {"newPath", (data() / "x").string()}})
                  ->error()
                  .starts_with("forbidden path: "));
  EXPECT_EQ(tree_digest(outside_) + tree_digest(data()), before);
}

TEST_F(FsTest, ALinkSwappedInBetweenNeverLeadsOut) {
  auto h = start();
  const stdfs::path flip = allowed_ / "flip";
  write_text(allowed_ / "inside.txt", "inside");
  stdfs::create_symlink(allowed_ / "inside.txt", flip);
  // A handle opened before the swap keeps the file it was judged for.
  auto c = fs(h, "open", {{"path", flip.string()}});
  ASSERT_TRUE(c->ok()) << c->error();
  const auto rid = c->json().get<uint64_t>();
  stdfs::remove(flip);
  stdfs::create_symlink(outside_ / "secret.txt", flip);
  EXPECT_EQ(fs(h, "read", {{"rid", rid}, {"len", 64}})->body, "inside");
  EXPECT_TRUE(fs(h, "read_file", {{"path", flip.string()}})->error().starts_with("forbidden path: "));

  // Swapped over and over while the page reads: inside content or a refusal, never the secret.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const stdfs::path tmp_link = allowed_ / "flip.new";
    for (int i = 0; !stop; ++i) {
      std::error_code ec;
      stdfs::remove(tmp_link, ec);
      stdfs::create_symlink(i % 2 ? outside_ / "secret.txt" : allowed_ / "inside.txt", tmp_link, ec);
      stdfs::rename(tmp_link, flip, ec);
    }
  });
  int inside = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = fs(h, "read_file", {{"path", flip.string()}});
    if (r->ok()) {
      EXPECT_EQ(r->body, "inside");
      ++inside;
    } else {
      EXPECT_TRUE(r->error().starts_with("forbidden path: ")) << r->error();
      ++refused;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(inside + refused, 300);
}

TEST_F(FsTest, TooLargeReadsAndOtherWindowsHandlesAreRefused) {
  auto h = start(/*open_acl=*/true);
  const stdfs::path huge = allowed_ / "huge.bin";
  {
    std::ofstream(huge).close();
    stdfs::resize_file(huge, (uint64_t{2} << 30));  // 2 GiB, sparse
  }
  auto c = fs(h, "read_file", {{"path", huge.string()}});
  EXPECT_EQ(c->error(), "the file is too large to read at once (2147483648 bytes; at most 268435456): open it and read it in parts");
  c = fs(h, "open", {{"path", huge.string()}});
  ASSERT_TRUE(c->ok());
  const auto rid = c->json().get<uint64_t>();
  EXPECT_TRUE(fs(h, "read", {{"rid", rid}, {"len", uint64_t{2} << 30}})->error().starts_with("a read of 2147483648 bytes is too large"));
  EXPECT_EQ(fs(h, "read", {{"rid", rid}, {"len", 4}})->body, std::string(4, '\0'));
  EXPECT_EQ(fs(h, "read", {{"rid", rid}, {"len", 4}}, "splashscreen")->error(), "resource id " + std::to_string(rid) + " is invalid");
  EXPECT_EQ(fs(h, "read_file", {{"path", "relative.txt"}})->error(), "the path must be absolute or have a base folder: relative.txt");
}

// A write refused through a planted link never opens its target: a pipe's reader sees no writer
// come and go, a watcher of a file sees no open, write or close, and a file a dangling link names
// is not made.
TEST_F(FsTest, ARefusedWriteNeverOpensItsTarget) {
  auto h = start();
  const stdfs::path fifo = outside_ / "pipe";
  const stdfs::path watched = outside_ / "watched.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_text(watched, "watched");
  stdfs::create_symlink(fifo, allowed_ / "to-pipe");
  stdfs::create_symlink(watched, allowed_ / "to-watched");
  stdfs::create_symlink(outside_ / "ghost.txt", allowed_ / "to-ghost");
  // The reader is open before any writer: a writer that opens and closes leaves it a hang-up.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), watched.c_str(), IN_ALL_EVENTS), 0);
  auto hung_up = [&] {
    pollfd p{reader.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
  };
  auto watcher_saw = [&] {
    alignas(inotify_event) char buffer[4096];
    return ::read(watch.get(), buffer, sizeof buffer) > 0;
  };

  for (const char* link : {"to-pipe", "to-watched", "to-ghost"}) {
    const std::string p = (allowed_ / link).string();
    const std::vector<std::pair<std::string, shell::headless::CallPtr>> calls = {
        {"write_file", fs_raw(h, "write_file", {{"path", p}}, "x")},
        {"write_text_file append", fs_raw(h, "write_text_file", {{"path", p}, {"options", {{"append", true}}}}, "x")},
        {"open write", fs(h, "open", {{"path", p}, {"options", {{"write", true}}}})},
        {"open append", fs(h, "open", {{"path", p}, {"options", {{"append", true}}}})},
        {"open truncate", fs(h, "open", {{"path", p}, {"options", {{"write", true}, {"truncate", true}}}})},
        {"open create", fs(h, "open", {{"path", p}, {"options", {{"write", true}, {"create", true}}}})},
        {"create", fs(h, "create", {{"path", p}})},
        {"read_file", fs(h, "read_file", {{"path", p}})},
    };
    for (const auto& [name, c] : calls) {
      EXPECT_EQ(c->error(), "forbidden path: " + p) << name;
      EXPECT_FALSE(hung_up()) << name << " through " << link << " opened the pipe";
      EXPECT_FALSE(watcher_saw()) << name << " through " << link << " reached the watched file";
    }
  }
  EXPECT_FALSE(stdfs::exists(outside_ / "ghost.txt"));
  EXPECT_EQ(read_text(watched), "watched");
  // The two witnesses do see an open: a writer of the pipe, a reader of the file.
  { UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }
  EXPECT_TRUE(hung_up());
  EXPECT_EQ(read_text(watched), "watched");
  EXPECT_TRUE(watcher_saw());
}

// Writes inside the scope still follow a link that stays inside it, and make a file a dangling link
// inside it names.
TEST_F(FsTest, WritesThroughALinkThatStaysInsideTheScope) {
  auto h = start();
  stdfs::create_symlink("inner.txt", allowed_ / "to-inner");
  stdfs::create_symlink(allowed_ / "sub" / "made.txt", allowed_ / "to-made");
  ASSERT_TRUE(fs_raw(h, "write_file", {{"path", (allowed_ / "to-inner").string()}}, "changed")->ok());
  EXPECT_EQ(read_text(allowed_ / "inner.txt"), "changed");
  EXPECT_TRUE(stdfs::is_symlink(allowed_ / "to-inner"));
  auto c = fs_raw(h, "write_file", {{"path", (allowed_ / "to-made").string()}}, "made");
  ASSERT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(read_text(allowed_ / "sub" / "made.txt"), "made");
  c = fs(h, "open", {{"path", (allowed_ / "to-inner").string()}, {"options", {{"write", true}, {"createNew", true}}}});
  EXPECT_EQ(c->error(), "cannot create " + (allowed_ / "to-inner").string() + ": file exists");
}

using test::open_descriptors;

// A page that opens files and never closes them stops at the window's cap with a clear message; the
// settings store and the vault still save meanwhile, under a descriptor limit the flood alone would
// have reached, and everything opens again once the page closes its files.
TEST_F(FsTest, AFloodOfOpenFilesStopsAtTheCapAndSavesStillAnswer) {
  shell::Builder b;
  b.plugin(make_plugin(permissions::compiled_table().global_scopes.at("fs")));
  b.plugin(store::make_plugin());
  b.plugin(stronghold::make_plugin(vault_password::vault_key_from_password));
  auto h = build(std::move(b));
  auto c = call(h, "plugin:store|load", {{"path", "quillmoor-settings.bin"}, {"options", {{"autoSave", false}}}});
  ASSERT_TRUE(c->ok()) << c->error();
  const auto store_rid = c->json().get<uint64_t>();
  const json vault = {{"snapshotPath", (data() / "quillmoor-vault.hold").string()}};
  json init = vault;
  init["password"] = "flood-test-password-000001";
  ASSERT_TRUE(call(h, "plugin:stronghold|initialize", init)->ok());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const size_t base = open_descriptors();
  constexpr size_t kFlood = kMaxOpenFilesPerWindow + 200;
  rlimit low = saved;
  low.rlim_cur = base + kMaxOpenFilesPerWindow + 64;  // the flood alone would pass it
  ASSERT_LT(low.rlim_cur, base + kFlood);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<uint64_t> rids;
  size_t refused = 0, peak = 0;
  for (size_t i = 0; i < kFlood; ++i) {
    c = fs(h, "open", {{"path", (allowed_ / "inner.txt").string()}});
    if (c->ok()) {
      rids.push_back(c->json().get<uint64_t>());
    } else {
      EXPECT_EQ(c->error(), "too many open files: close some before opening more");
      ++refused;
    }
    peak = std::max(peak, open_descriptors());
  }
  EXPECT_EQ(rids.size(), kMaxOpenFilesPerWindow);
  EXPECT_EQ(refused, kFlood - kMaxOpenFilesPerWindow);

  // At the cap, every other command still answers, and the saves reach the disk.
  c = call(h, "plugin:store|set", {{"rid", store_rid}, {"key", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(c->ok()) << c->error();
  c = call(h, "plugin:store|save", {{"rid", store_rid}});
  EXPECT_TRUE(c->ok()) << c->error();
  EXPECT_EQ(json::parse(read_text(data() / "quillmoor-settings.bin")), json({{"theme", "dark"}}));
  c = call(h, "plugin:stronghold|save", vault);
  EXPECT_TRUE(c->ok()) << c->error();
  EXPECT_TRUE(stdfs::exists(data() / "quillmoor-vault.hold"));
  c = fs(h, "read_file", {{"path", (allowed_ / "inner.txt").string()}});
  EXPECT_EQ(c->body, "inner");
  peak = std::max(peak, open_descriptors());
  std::cout << "[ figures  ] open descriptors: " << base << " before the flood, " << peak << " at its peak ("
            << kFlood << " opens asked, limit " << low.rlim_cur << ")\n";
  EXPECT_LE(peak, base + kMaxOpenFilesPerWindow + 16);

  // Closed again, the page opens files as before.
  for (auto rid : rids) ASSERT_TRUE(call(h, "plugin:resources|close", {{"rid", rid}})->ok());
  c = fs(h, "open", {{"path", (allowed_ / "inner.txt").string()}});
  EXPECT_TRUE(c->ok()) << c->error();
  EXPECT_LE(open_descriptors(), base + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace qm::plugins::fs
