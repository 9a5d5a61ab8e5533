// Which password the page gets, and what each store holds afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/atomic_file.h"
#include "core/log.h"
#include "vault_password/fallback_file.h"
#include "vault_password/records.h"
#include "vault_password/vault_password.h"
#include "vault_password/testing_fakes.h"

namespace qm::vault_password {
namespace {

using testing::FakeKeychain;
using testing::ReadBack;
using testing::TempDir;

constexpr const char* kFresh = "fresh-password-16";     // 17 bytes
constexpr const char* kFresh16 = "0123456789abcdef";    // exactly 16
constexpr const char* kFresh15 = "0123456789abcde";     // one short
// A null pointer rather than "", because a file that exists with blank content is a case of its
// own.
constexpr const char* kNoFile = nullptr;

// What the keychain holds before the call. unreadable and empty lead to different paths: an empty
// keychain may be written to, while the rows with an unreadable one all expect zero writes, even
// when a fresh password has to be stored.
enum class Keychain { unreadable, empty, holds_a, holds_empty };
// How the keychain treats a write. fails refuses it, so nothing is stored. reads_nothing and
// reads_different take it, as keychain_after shows, but do not give the same password back, so the
// resolver must not rely on them.
enum class Store { works, fails, reads_nothing, reads_different };

// One call of resolve_vault_password: the starting state and arguments first, then the expected
// outcome and what both stores hold. The rows fill the fields by position, so a field added or
// moved here has to be added or moved in each row.
struct Row {
  const char* name;
  Keychain keychain;
  Store store;
  const char* file_before;  // content of the fallback file, or no file
  // True when a vault already exists. A stored password is still returned then, but a fresh one is
  // refused.
  bool snapshot;
  // The candidate used only when neither store gives a password. Its length matters only then: at
  // least 16 bytes, while "" passes when the file holds "B".
  const char* fresh;
  // Expected outcome: an error beginning with this text, or a password and its source.
  const char* error;
  const char* password;
  // Not compared when error is set; the F in those rows only fills the place.
  VaultPasswordSource source;
  const char* file_after;                 // content afterwards, or no file
  // nullopt means no entry at all, which is not equal to an entry holding "".
  std::optional<std::string> keychain_after;
  // Counts attempts, so a refused write counts as 1 too.
  int keychain_sets;
};

constexpr auto K = VaultPasswordSource::keychain;
constexpr auto F = VaultPasswordSource::file;

// The rows follow an order of precedence. A file that is not a JSON object fails first, then a
// keychain password wins, then the file's, then the fresh one. A password counts as moved only
// after it is read back: with "B" in the file and a keychain that reads nothing back, the keychain
// ends up holding "B", yet the file keeps it and the source is F. The file loses its member only
// when the keychain gives the same password; a differing "B" beside a keychain "A" stays.
const Row kRows[] = {
    {"first_run_keychain_works", Keychain::empty, Store::works, kNoFile, false, kFresh,
     nullptr, kFresh, K, kNoFile, kFresh, 1},
    {"first_run_keychain_reads_back_nothing", Keychain::empty, Store::reads_nothing, kNoFile, false, kFresh,
     nullptr, kFresh, F, R"({"vault_pw":"fresh-password-16"})", kFresh, 1},
    {"first_run_keychain_reads_back_other_text", Keychain::empty, Store::reads_different, kNoFile, false, kFresh,
     nullptr, kFresh, F, R"({"vault_pw":"fresh-password-16"})", kFresh, 1},
    {"first_run_keychain_refuses_write", Keychain::empty, Store::fails, kNoFile, false, kFresh,
     nullptr, kFresh, F, R"({"vault_pw":"fresh-password-16"})", std::nullopt, 1},
    {"same_password_in_both_leaves_the_file", Keychain::holds_a, Store::works, R"({"vault_pw":"A"})", false, kFresh,
     nullptr, "A", K, kNoFile, "A", 0},
    {"same_password_in_both_keeps_other_members", Keychain::holds_a, Store::works,
     R"({"other":1,"vault_pw":"A"})", false, kFresh, nullptr, "A", K, R"({"other":1})", "A", 0},
    {"different_password_in_file_is_kept", Keychain::holds_a, Store::works, R"({"vault_pw":"B"})", false, kFresh,
     nullptr, "A", K, R"({"vault_pw":"B"})", "A", 0},
    {"file_password_moves_into_keychain", Keychain::empty, Store::works, R"({"vault_pw":"B"})", false, kFresh,
     nullptr, "B", K, kNoFile, "B", 1},
    {"file_password_stays_when_keychain_refuses", Keychain::empty, Store::fails, R"({"vault_pw":"B"})", false,
     kFresh, nullptr, "B", F, R"({"vault_pw":"B"})", std::nullopt, 1},
    {"file_password_stays_when_keychain_loses_it", Keychain::empty, Store::reads_nothing,
     R"({"a":true,"vault_pw":"B"})", false, kFresh, nullptr, "B", F, R"({"a":true,"vault_pw":"B"})", "B", 1},
    {"unreadable_keychain_uses_file_and_writes_nothing", Keychain::unreadable, Store::works,
     R"({"vault_pw":"B"})", true, kFresh, nullptr, "B", F, R"({"vault_pw":"B"})", std::nullopt, 0},
    {"unreadable_keychain_with_vault_refuses_fresh", Keychain::unreadable, Store::works, kNoFile, true,
     "a-very-long-fresh-password-indeed", "keychain-unreadable: no secret service", nullptr, F, kNoFile,
     std::nullopt, 0},
    {"unreadable_keychain_without_vault_writes_fresh_16", Keychain::unreadable, Store::works, kNoFile, false,
     kFresh16, nullptr, kFresh16, F, R"({"vault_pw":"0123456789abcdef"})", std::nullopt, 0},
    {"unreadable_keychain_fresh_15_is_too_short", Keychain::unreadable, Store::works, kNoFile, false, kFresh15,
     "fresh vault password is too short", nullptr, F, kNoFile, std::nullopt, 0},
    {"empty_keychain_fresh_15_is_too_short", Keychain::empty, Store::works, kNoFile, false, kFresh15,
     "fresh vault password is too short", nullptr, F, kNoFile, std::nullopt, 0},
    {"short_fresh_is_fine_with_keychain_password", Keychain::holds_a, Store::works, kNoFile, false, kFresh15,
     nullptr, "A", K, kNoFile, "A", 0},
    {"short_fresh_is_fine_with_file_password", Keychain::unreadable, Store::works, R"({"vault_pw":"B"})", false,
     "", nullptr, "B", F, R"({"vault_pw":"B"})", std::nullopt, 0},
    {"array_file_fails_before_empty_keychain", Keychain::empty, Store::works, "[1,2]", false, kFresh,
     "quillmoor-secret.json is not a JSON object", nullptr, F, "[1,2]", std::nullopt, 0},
    {"text_file_fails_with_unreadable_keychain", Keychain::unreadable, Store::works, "vault_pw=A", false, kFresh,
     "quillmoor-secret.json is not a JSON object", nullptr, F, "vault_pw=A", std::nullopt, 0},
    {"damaged_file_fails_though_keychain_holds_a_password", Keychain::holds_a, Store::works, "{\"vault_pw\":", false,
     kFresh, "quillmoor-secret.json is not a JSON object", nullptr, F, "{\"vault_pw\":", "A", 0},
    {"number_member_counts_as_none_and_is_replaced", Keychain::empty, Store::fails, R"({"vault_pw":5})", false,
     kFresh, nullptr, kFresh, F, R"({"vault_pw":"fresh-password-16"})", std::nullopt, 1},
    {"empty_member_counts_as_none", Keychain::empty, Store::works, R"({"vault_pw":""})", false, kFresh,
     nullptr, kFresh, K, R"({"vault_pw":""})", kFresh, 1},
    {"white_space_file_is_an_empty_object", Keychain::unreadable, Store::works, " \n\t ", false, kFresh,
     nullptr, kFresh, F, R"({"vault_pw":"fresh-password-16"})", std::nullopt, 0},
    {"write_keeps_other_members_sorted", Keychain::unreadable, Store::works, R"({"z":"x", "a":[1, 2]})", false,
     kFresh, nullptr, kFresh, F, R"({"a":[1,2],"vault_pw":"fresh-password-16","z":"x"})", std::nullopt, 0},
    {"empty_keychain_entry_counts_as_none", Keychain::holds_empty, Store::works, kNoFile, false, kFresh,
     nullptr, kFresh, K, kNoFile, kFresh, 1},
    // Nothing stored anywhere while the vault exists: a fresh password would orphan the vault.
    {"empty_stores_with_vault_refuse_fresh", Keychain::empty, Store::works, kNoFile, true, kFresh,
     "vault-password-missing: ", nullptr, F, kNoFile, std::nullopt, 0},
    {"empty_member_with_vault_refuses_fresh", Keychain::empty, Store::works, R"({"vault_pw":""})", true, kFresh,
     "vault-password-missing: ", nullptr, F, R"({"vault_pw":""})", std::nullopt, 0},
};

class Resolve : public ::testing::TestWithParam<Row> {};

// Checks the outcome and then both stores, so a right password with a wrong side effect fails as
// well. Each row gets its own folder and keychain, so rows do not depend on their order.
TEST_P(Resolve, GivesThePasswordAndLeavesTheStores) {
  const Row& row = GetParam();
  TempDir dir;
  const auto file_path = dir.path() / kFallbackFileName;
  if (row.file_before) {
    ASSERT_TRUE(write_file_atomic(file_path, row.file_before));
  }

  FakeKeychain keychain;
  switch (row.keychain) {
    // Only reading is made to fail. That nothing is written either is the resolver's choice,
    // checked through the count of sets.
    case Keychain::unreadable: keychain.read_error = "no secret service"; break;
    case Keychain::empty: break;
    case Keychain::holds_a: keychain.stored = "A"; break;
    // An entry that exists but is empty. It counts as no password, and the row expects it to be
    // overwritten with the fresh one.
    case Keychain::holds_empty: keychain.stored = ""; break;
  }
  switch (row.store) {
    case Store::works: break;
    case Store::fails: keychain.write_error = "the collection is locked"; break;
    case Store::reads_nothing: keychain.read_back = ReadBack::nothing; break;
    case Store::reads_different: keychain.read_back = ReadBack::different; break;
  }

  FallbackFile file(dir.path());
  auto result = resolve_vault_password(keychain, file, row.snapshot, row.fresh);

  if (row.error) {
    // The streamed text is evaluated only when the assertion fails, which is when result does hold
    // a value to read the source from.
    ASSERT_FALSE(result) << "got a password from " << source_name(result->source);
    // rfind with position 0 can match only at the start, so this is a prefix test. Rows can thus
    // give just "vault-password-missing: " and leave the rest of the text open.
    EXPECT_EQ(result.message().rfind(row.error, 0), 0u) << result.message();
  } else {
    ASSERT_TRUE(result) << result.message();
    // A row without an error must name a password, since null cannot be compared as text.
    EXPECT_EQ(result->password.view(), row.password);
    EXPECT_EQ(result->source, row.source);
  }
  if (row.file_after) {
    auto content = read_file(file_path);
    ASSERT_TRUE(content) << content.message();
    // The comparison is exact, so key order and spacing count: {"z":"x", "a":[1, 2]} has to come
    // back with a before z and no spaces.
    EXPECT_EQ(*content, row.file_after);
  } else {
    EXPECT_FALSE(std::filesystem::exists(file_path));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quillmoor-secret.json.tmp"));
  // Compares optionals, so this also catches an entry created where none should be.
  EXPECT_EQ(keychain.stored, row.keychain_after);
  EXPECT_EQ(keychain.sets, row.keychain_sets);
  // A damaged file ends it before the credential store is read.
  if (row.error && std::string_view(row.error).ends_with("is not a JSON object")) {
    EXPECT_EQ(keychain.gets, 0);
  }
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows one password through both stores: the first call puts it in the file because the
// keychain cannot be read, the second moves it into the keychain.
TEST(ResolveLog, WarnsWithoutTheSecret) {
  TempDir dir;
  FakeKeychain keychain;
  keychain.read_error = "no secret service";
  FallbackFile file(dir.path());
  // Has to exist before the first call, which is the one that warns.
  log::Capture capture;
  auto first = resolve_vault_password(keychain, file, false, "correct-horse-battery-staple");
  ASSERT_TRUE(first) << first.message();
  // The keychain is now readable and still empty, so the next call finds the first password in the
  // file and does not need its own candidate.
  keychain.read_error.reset();
  auto moved = resolve_vault_password(keychain, file, false, "another-candidate-password");
  ASSERT_TRUE(moved) << moved.message();
  EXPECT_EQ(moved->source, VaultPasswordSource::keychain);

  // Comparing the whole list also proves that the second call, with the keychain working again,
  // adds no warning.
  EXPECT_EQ(capture.messages(log::Level::warn, kLogTarget),
            std::vector<std::string>{"credential store unreadable: no secret service"});
  EXPECT_FALSE(capture.contains("correct-horse-battery-staple"));
  EXPECT_FALSE(capture.contains("another-candidate-password"));
}

TEST(ResolvedRecord, WritesPasswordThenLowerCaseSource) {
  // The quote inside the password must come out as a backslash and a quote, or the record would
  // not parse.
  EXPECT_EQ(write_resolved({Secret("p\"w"), VaultPasswordSource::keychain}),
            R"({"password":"p\"w","source":"keychain"})");
  EXPECT_EQ(write_resolved({Secret("pw"), VaultPasswordSource::file}), R"({"password":"pw","source":"file"})");
}

// True needs both a write that succeeds and a read that returns the same password; each fake below
// breaks one of these steps.
TEST(StoreVerified, NeedsTheSamePasswordBack) {
  FakeKeychain works;
  EXPECT_TRUE(store_in_keychain_verified(works, Secret("abc")));
  FakeKeychain refuses;
  refuses.write_error = "locked";
  EXPECT_FALSE(store_in_keychain_verified(refuses, Secret("abc")));
  FakeKeychain unreadable;
  // The write is not refused here, only the read afterwards fails, and that already counts as not
  // stored.
  unreadable.read_error = "gone";
  EXPECT_FALSE(store_in_keychain_verified(unreadable, Secret("abc")));
  FakeKeychain prefix;  // a shorter or longer text is not the same password
  prefix.read_back = ReadBack::different;
  EXPECT_FALSE(store_in_keychain_verified(prefix, Secret("something else")));
}

}  // namespace
}  // namespace qm::vault_password
