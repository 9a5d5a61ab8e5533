// Every catalogue carried in config/permissions has the number of permissions, sets and
// default-set members the page and the access table rely on (the table below).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "permissions/resolve.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::permissions;

// Holds the expected counts for each plugin and compares them with the catalogues parsed from the
// JSON files in the configuration folder. The files are read into a map keyed by the plugin name
// they state, not by file name; the test then looks up each row and adds up the totals. The number
// of catalogues is compared with the number of rows first, so once each row is found, no catalogue
// is left without one.
struct Row {
  const char* plugin;
  size_t permissions;
  size_t sets;
  size_t default_members;
};

constexpr Row kRows[] = {
    {"attribution", 4, 0, 2},     {"clipboard-manager", 14, 0, 0}, {"core", 0, 0, 9},
    {"core:app", 32, 0, 8},       {"core:event", 8, 0, 4},         {"core:image", 10, 0, 5},
    {"core:menu", 44, 0, 22},     {"core:path", 16, 0, 8},         {"core:resources", 2, 0, 1},
    {"core:tray", 24, 0, 12},     {"core:webview", 36, 0, 4},      {"core:window", 158, 0, 28},
    {"deep-link", 8, 0, 1},       {"device-vault", 8, 0, 4},       {"dialog", 10, 0, 3},
    {"fs", 136, 155, 3},          {"global-shortcut", 10, 0, 0},   {"http", 10, 0, 5},
    {"log", 2, 0, 1},             {"notification", 34, 0, 17},     {"opener", 7, 0, 3},
    {"os", 16, 0, 7},             {"process", 4, 0, 2},            {"review", 2, 0, 1},
    {"shell", 10, 0, 1},          {"store", 28, 0, 14},            {"stronghold", 22, 0, 8},
    {"updater", 8, 0, 4},         {"vivozoz-share", 6, 0, 3},      {"websocket", 4, 0, 2},
};

std::map<std::string, Catalogue> carried() {
  std::map<std::string, Catalogue> out;
  for (const auto& e : fs::directory_iterator(fs::path(QM_CONFIG_DIR) / "permissions")) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    auto c = catalogue_from_json(nlohmann::json::parse(in));
    EXPECT_TRUE(c) << e.path() << ": " << c.message();
    // A second file stating the same plugin would replace the first, and the map would then come
    // out short of the row count.
    if (c) out[c->plugin] = *c;
  }
  return out;
}

TEST(CatalogueSizes, EveryCatalogueMatchesItsRow) {
  auto catalogues = carried();
  ASSERT_EQ(catalogues.size(), std::size(kRows));
  size_t permissions = 0, sets = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.plugin);
    auto it = catalogues.find(row.plugin);
    ASSERT_NE(it, catalogues.end());
    EXPECT_EQ(it->second.permissions.size(), row.permissions);
    EXPECT_EQ(it->second.sets.size(), row.sets);
    // Stops before the set is dereferenced. A default set does not depend on own permissions: core
    // has 0 of them and 9 default members.
    ASSERT_TRUE(it->second.default_set);
    EXPECT_EQ(it->second.default_set->members.size(), row.default_members);
    permissions += it->second.permissions.size();
    sets += it->second.sets.size();
  }
  EXPECT_EQ(permissions, 673u);
  // All of these come from fs; the other rows have no sets.
  EXPECT_EQ(sets, 155u);
}

}  // namespace
