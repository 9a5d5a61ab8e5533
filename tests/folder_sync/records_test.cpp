// The records of a Folder Sync move as the page and the journal file see them.
#include <gtest/gtest.h>

#include "folder_sync/records.h"
#include "support/records_testing.h"

namespace qm::folder_sync {
namespace {

using namespace qm::rec_test;

TEST(FolderSyncRecords, CopyRequestDefaultsPruneDirsAndMeta) {
  CopyRequest want;
  want.project_id = "p1";
  want.from = "/old";
  want.to = "/new";
  want.items = {CopyItem{"a.png", OnConflict::skip, false, false}};
  // Leaves out removeAfter, disposable, pruneDirs and meta, which then take their defaults; items
  // has none and must be present, even if only as an empty list.
  expect_read(R"({"projectId":"p1","from":"/old","to":"/new","items":[{"rel":"a.png","onConflict":"skip"}]})", want);
  // The same record as an array, read by position. A short array is accepted when the fields
  // missing at its end have defaults: the item gives two of its four.
  expect_read(R"(["p1","/old","/new",[["a.png","skip"]]])", want);
  expect_read_error<CopyRequest>(R"({"projectId":"p1","from":"/old","to":"/new"})", "missing field `items`");
  expect_read_error<CopyRequest>(R"(7)", "invalid type: integer `7`, expected struct CopyRequest");
}

TEST(FolderSyncRecords, CopyItemReadsItsFlagsAndRefusesOtherSpellings) {
  expect_read(R"({"rel":"a","onConflict":"keep_both","removeAfter":true,"disposable":true})",
              CopyItem{"a", OnConflict::keep_both, true, true});
  // Variant names match exactly, with no folding of case and no camel case, although the field
  // names themselves are in camel case.
  for (const char* wrong : {"keepBoth", "Overwrite", "SKIP"}) {
    expect_read_error<CopyItem>(std::string(R"({"rel":"a","onConflict":")") + wrong + R"("})",
                                std::string("unknown variant `") + wrong +
                                    "`, expected one of `overwrite`, `skip`, `keep_both`");
  }
  // A repeated key is an error instead of the last value winning. Column 16 is the closing quote
  // of the second "rel": the brace is 1, the first key 2 to 6, its value 8 to 10, the second key
  // 12 to 16.
  expect_read_error<CopyItem>(R"({"rel":"a","rel":"b","onConflict":"skip"})",
                              "duplicate field `rel` at line 1 column 16", Source::text);
}

TEST(FolderSyncRecords, MarkerItemWritesAbsentValuesAsNull) {
  MarkerItem item;
  item.item = CopyItem{"a", OnConflict::overwrite, false, false};
  expect_read(R"({"item":{"rel":"a","onConflict":"overwrite"},"outcome":"pending","created":false,"size":0})", item);
  // Reading accepts the item without destRel, mtime and hash, but writing always spells them out
  // as null, and writes the two false flags as well.
  expect_write(item,
               R"({"item":{"rel":"a","onConflict":"overwrite","removeAfter":false,"disposable":false},)"
               R"("outcome":"pending","destRel":null,"created":false,"size":0,"mtime":null,"hash":null})");
  // A file time is written as an array of two numbers, and reading the written text must give back
  // an equal item.
  item.mtime = FileTime{1700000000, 5};
  item.outcome = ItemOutcome::copied;
  const std::string written = rec::write(item);
  EXPECT_NE(written.find(R"("mtime":[1700000000,5])"), std::string::npos) << written;
  expect_read(written, item);
  expect_read_error<MarkerItem>(
      R"({"item":{"rel":"a","onConflict":"skip"},"outcome":"done","created":false,"size":0})",
      "unknown variant `done`, expected one of `pending`, `copied`, `identical`, `skipped`, `missing`");
  // An absent time is fine, a partial one is not: one number of the two is refused rather than
  // filled up with zero.
  expect_read_error<MarkerItem>(
      R"({"item":{"rel":"a","onConflict":"skip"},"outcome":"copied","created":false,"size":0,"mtime":[1]})",
      "invalid length 1, expected a tuple of size 2");
}

TEST(FolderSyncRecords, MarkerNeedsCreatedDirsAndSortsMeta) {
  // Unlike a request's pruneDirs, a marker's createdDirs has no default, so a record without it is
  // refused instead of being read as a move that created no folders.
  expect_read_error<Marker>(
      R"({"version":1,"projectId":"p","from":"/a","to":"/b","phase":"copied","items":[],"pruneDirs":[]})",
      "missing field `createdDirs`");
  // Version 7 is read and kept as it stands; the reader itself does not reject an unfamiliar
  // number.
  auto m = rec::read_text<Marker>(
      R"({"version":7,"projectId":"p","from":"/a","to":"/b","phase":"removing","items":[],"createdDirs":[],)"
      R"("pruneDirs":["x"],"meta":{"b":{"z":1,"y":[2,{"d":1,"c":0}]},"a":true}})");
  ASSERT_TRUE(m) << m.message();
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->phase, MovePhase::removing);
  // Keys inside meta are sorted at every depth, while arrays keep their order: y still starts with
  // 2, and in the object after it "c" now precedes "d". The marker's own fields keep their fixed
  // order and are not sorted.
  expect_write(*m, R"({"version":7,"projectId":"p","from":"/a","to":"/b","phase":"removing","items":[],)"
                   R"("createdDirs":[],"pruneDirs":["x"],"meta":{"a":true,"b":{"y":[2,{"c":0,"d":1}],"z":1}}})");
}

TEST(FolderSyncRecords, RepliesAndProgress) {
  expect_write(CopyReport{}, R"({"copied":0,"identical":0,"skipped":0,"missing":0,"renamed":[],"bytes":0})");
  // A renamed file is written as a pair of old and new name, not as an object with keys.
  expect_write(CopyReport{1, 0, 0, 0, {Renamed{"a.png", "a (2).png"}}, 9},
               R"({"copied":1,"identical":0,"skipped":0,"missing":0,"renamed":[["a.png","a (2).png"]],"bytes":9})");
  expect_write(CommitReport{2, {"a"}, {"b"}}, R"({"removed":2,"changed":["a"],"kept":["b"]})");
  expect_write(folder_sync_migrate::Progress{1, 3, 10, "x/y"}, R"({"done":1,"total":3,"bytes":10,"rel":"x/y"})");
  expect_write(ListedFile{"A", 3, 1500}, R"({"rel":"A","size":3,"mtimeMs":1500})");
}

TEST(FolderSyncRecords, JournalIsIndentedByTwoSpaces) {
  // The fields left unset show a new marker's defaults: version 1, phase copying, empty lists and
  // a null meta. Empty lists stay on one line as [], and no newline follows the closing brace.
  Marker m;
  m.project_id = "p";
  m.from = "/a";
  m.to = "/b";
  expect_write_pretty(m, "{\n  \"version\": 1,\n  \"projectId\": \"p\",\n  \"from\": \"/a\",\n  \"to\": \"/b\",\n"
                         "  \"phase\": \"copying\",\n  \"items\": [],\n  \"createdDirs\": [],\n  \"pruneDirs\": [],\n"
                         "  \"meta\": null\n}");
}

}  // namespace
}  // namespace qm::folder_sync
