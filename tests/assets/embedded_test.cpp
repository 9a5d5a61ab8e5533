// The store linked into the program holds the built front end, file for file.
#include <gtest/gtest.h>

#include <filesystem>

#include "assets/asset_store.h"
#include "core/atomic_file.h"

namespace qm::assets {
namespace {

namespace fs = std::filesystem;

// The loop proves that each file is in the store with the same bytes, and the counts after it
// prove that the store has nothing more.
TEST(EmbeddedStore, HoldsEveryFileOfTheFrontEnd) {
  const fs::path root = fs::path(QM_SOURCE_DIR) / "frontend";
  const auto& store = embedded_store();
  size_t files = 0;
  std::error_code ec;
  // Without a front-end directory, files stays 0 and the store has to be empty.
  if (fs::is_directory(root, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      // Store paths begin with a slash and use forward slashes: frontend/app/index.html is looked
      // up as "/app/index.html".
      auto path = "/" + fs::relative(entry.path(), root).generic_string();
      auto expected = read_file(entry.path());
      ASSERT_TRUE(expected);
      auto loaded = store.load_asset(path);
      ASSERT_TRUE(loaded) << path;
      EXPECT_EQ(*loaded, *expected) << path;
    }
  }
  EXPECT_EQ(store.size(), files);
  EXPECT_EQ(store.stored_entries().size(), files);
}

TEST(EmbeddedStore, ServesTheWindowsPages) {
  const fs::path root = fs::path(QM_SOURCE_DIR) / "frontend";
  for (const char* page : {"/app/index.html", "/app/splashscreen.html"}) {
    // The strings are joined because page begins with a slash; the path operator would take it as
    // absolute and drop root.
    if (!fs::exists(root.string() + page)) GTEST_SKIP() << "the front end has no " << page;
  }
  auto main = serve(embedded_store(), "/app/");
  EXPECT_EQ(main.status, 200);
  ASSERT_FALSE(main.headers.empty());
  EXPECT_EQ(main.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(serve(embedded_store(), "/app/splashscreen.html").status, 200);
}

}  // namespace
}  // namespace qm::assets
