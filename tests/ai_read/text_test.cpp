// The path checks, the quoted path the dialog shows and the dialog's texts per locale.
#include <gtest/gtest.h>

#include "ai_read/consent_texts.h"
#include "ai_read/paths.h"
#include "ai_read/text.h"

namespace qm::ai_read {
namespace {

TEST(AiReadText, QuotingEscapesQuotesAndCharactersThatHideOrReorderText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/ann/notes.txt", "\"/home/ann/notes.txt\""},
      {"/a \"b\".txt", "\"/a \\\"b\\\".txt\""},
      {"/x/evil\xE2\x80\xAEtxt.exe", "\"/x/evil\\u{202E}txt.exe\""},          // U+202E
      {"/x/\ttab\n", "\"/x/\\u{0009}tab\\u{000A}\""},
      {"/x/\x7F", "\"/x/\\u{007F}\""},
      {"/x/\xC2\x9F", "\"/x/\\u{009F}\""},                                     // U+009F
      {"/x/\xC2\xA0", "\"/x/\xC2\xA0\""},                                     // U+00A0 stays
      {"/x/\xE2\x80\x8B\xE2\x80\x8F", "\"/x/\\u{200B}\\u{200F}\""},
      {"/x/\xE2\x80\xA8", "\"/x/\\u{2028}\""},
      {"/x/\xE2\x81\xA0\xE2\x81\xA9", "\"/x/\\u{2060}\\u{2069}\""},
      {"/x/\xEF\xBB\xBF", "\"/x/\\u{FEFF}\""},
      {"/x/\xE2\x80\xAF", "\"/x/\xE2\x80\xAF\""},                             // U+202F stays
      {"/x/caf\xC3\xA9 \xF0\x9F\x93\x84", "\"/x/caf\xC3\xA9 \xF0\x9F\x93\x84\""},
      {"/x/\\back", "\"/x/\\back\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_for_dialog(c.in), c.out) << c.in;
}

// White space is stripped from both ends only, so the space inside "a b" survives, and text made
// of nothing else becomes empty.
TEST(AiReadText, TrimAndCountWorkOnCharacters) {
  EXPECT_EQ(trim("  /a b/c.txt \t\n"), "/a b/c.txt");
  EXPECT_EQ(trim("\xE3\x80\x80/a\xC2\xA0"), "/a");  // U+3000 and U+00A0
  EXPECT_EQ(trim(" \t "), "");
  // The bytes are 1 + 2 + 3 + 4 = 10, but they form four characters.
  EXPECT_EQ(char_count("/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x84"), 4u);
  // A byte that is not valid UTF-8 still counts as one character, so broken input cannot slip
  // under a length limit by counting as nothing.
  EXPECT_EQ(char_count("\xFF"), 1u);
}

// Valid text passes through unchanged. The stray FF byte becomes U+FFFD (EF BF BD), and the "x"
// after it is kept.
TEST(AiReadText, DisplayPathReplacesInvalidUtf8) {
  EXPECT_EQ(display_path("/home/ann/caf\xC3\xA9.txt"), "/home/ann/caf\xC3\xA9.txt");
  EXPECT_EQ(display_path("/home/ann/\xFFx.txt"), "/home/ann/\xEF\xBF\xBDx.txt");
}

TEST(AiReadText, NetworkForms) {
  struct Case {
    std::string text;
    bool network;
  } cases[] = {
      {"\\\\server\\share\\a.txt", true}, {"//server/share/a.txt", true},  {"  //server/a", true},
      {"\\\\?\\UNC\\server\\a", true},    {"\\\\?\\unc\\server\\a", true}, {"\\\\?\\Unc\\server\\a", false},
      {"\\\\?\\C:\\a.txt", false},        {"/home/a.txt", false},          {"/\\x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_network_path(c.text), c.network) << c.text;
}

TEST(AiReadText, NetworkFileSystems) {
  // The numbers are unsigned and 64 bits wide, so a value with its 32nd bit set, such as
  // 0xFF534D42, is not sign-extended into a different number before it is compared. Failures print
  // in hex to match this table.
  for (std::uint64_t type : {0x6969ull, 0x517Bull, 0xFF534D42ull, 0xFE534D42ull, 0x5346414Full, 0x6B414653ull,
                             0x73757245ull, 0x00C36400ull, 0x01021997ull, 0x564Cull})
    EXPECT_TRUE(is_network_file_system(type)) << std::hex << type;
  // ext4, tmpfs, btrfs, xfs, FUSE (local or not: it cannot be told).
  for (std::uint64_t type : {0xEF53ull, 0x01021994ull, 0x9123683Eull, 0x58465342ull, 0x65735546ull})
    EXPECT_FALSE(is_network_file_system(type)) << std::hex << type;
  // This check depends on the machine: it expects the temporary folder to be on a file system that
  // is not counted as a network one.
  EXPECT_FALSE(is_on_network_share(std::filesystem::temp_directory_path()));
}

// Inputs with two faults fix the order of the checks. The text is trimmed and tested for emptiness
// first, then for length, then for a network form, and last for being a full path. So "//" with
// 1030 letters is reported as too long, and "\\server\share\a.txt" as not on this computer.
TEST(AiReadText, PathChecksInOrder) {
  // The limit counts characters and includes 1024: this name passes although it has more bytes
  // than that, and one more "b" makes 1025 characters and is refused.
  const std::string long_name = "/" + std::string(1022, 'a') + "\xC3\xA9";  // 1024 characters, 1025 bytes
  struct Case {
    std::string path, error, accepted;
  } cases[] = {
      {"", "no path given", ""},
      {" \t\n", "no path given", ""},
      {"  /home/ann/a b.txt  ", "", "/home/ann/a b.txt"},
      {long_name, "", long_name},
      {long_name + "b", "that path is too long", ""},
      {"//" + std::string(1030, 'a'), "that path is too long", ""},
      {"\\\\server\\share\\a.txt", "only a file on this computer can be read", ""},
      {"//server/share/a.txt", "only a file on this computer can be read", ""},
      {"\\\\?\\UNC\\server\\share\\a.txt", "only a file on this computer can be read", ""},
      {"notes.txt", "give the file's full path", ""},
      {"./notes.txt", "give the file's full path", ""},
      {"C:notes.txt", "give the file's full path", ""},
      {"\\\\?\\C:\\notes.txt", "give the file's full path", ""},  // no drive paths on this system
  };
  for (const auto& c : cases) {
    auto checked = check_ai_read_path(c.path);
    // An empty error marks a case that must be accepted. The ASSERT guards the dereference after
    // it, and a failure there ends the whole test, so later cases do not run.
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.path << ": " << checked.message();
      EXPECT_EQ(checked->string(), c.accepted);
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.message(), c.error) << c.path;
    }
  }
}

// The tag is trimmed and underscores become hyphens. Then come the full tag, its first part alone
// and "en" as the last resort. Middle forms are not tried: "zh-Hant-TW" goes straight to "zh",
// without "zh-Hant".
TEST(AiReadText, LocalesTriedInOrder) {
  EXPECT_EQ(consent_locales(std::nullopt), std::vector<std::string>{"en"});
  EXPECT_EQ(consent_locales(" "), std::vector<std::string>{"en"});
  EXPECT_EQ(consent_locales(" pt_BR "), (std::vector<std::string>{"pt-BR", "pt", "en"}));
  EXPECT_EQ(consent_locales("zh-Hant-TW"), (std::vector<std::string>{"zh-Hant-TW", "zh", "en"}));
}

TEST(AiReadText, ConsentTextsPerLocale) {
  const ConsentTexts english{"Let the AI read this file?",
                             "The AI asked to read this file on your computer and use it in your project:", "Allow",
                             "Don't allow"};
  const ConsentTexts german{"KI diese Datei lesen lassen?",
                            "Die KI möchte diese Datei auf Ihrem Computer lesen und in Ihrem Projekt verwenden:",
                            "Erlauben", "Nicht erlauben"};
  const ConsentTexts brazilian{"Permitir que a IA leia este arquivo?",
                               "A IA pediu para ler este arquivo no seu computador e usá-lo no seu projeto:",
                               "Permitir", "Não permitir"};
  const ConsentTexts japanese{"AI にこのファイルの読み取りを許可しますか？",
                              "AI が、このコンピューター上の次のファイルを読み取り、プロジェクトで使用することを求めています：",
                              "許可", "許可しない"};
  const ConsentTexts hant{"要允許 AI 讀取這個檔案嗎？", "AI 要求讀取你電腦上的這個檔案，並在你的專案中使用它：",
                          "允許", "不允許"};
  struct Case {
    std::optional<std::string> locale;
    // A reference to one of the texts above, which must therefore outlive the table.
    const ConsentTexts& texts;
  } cases[] = {
      {std::nullopt, english}, {"", english},       {"en", english},       {"de", german},
      {"de-AT", german},       {" de_CH ", german}, {"pt-BR", brazilian},  {"pt_BR", brazilian},
      {"pt-br", english},      {"pt", english},     {"zh-CN", english},    {"DE", english},
      {"ja", japanese},        {"zh-Hant", hant},   {"zh-Hant-HK", english},
  };
  // Tags match with exact case, and the fallback steps explain the English rows: "pt-br" is not
  // "pt-BR" and "pt" has no texts, while "zh-Hant-HK" is followed by "zh" and never reaches
  // "zh-Hant".
  for (const auto& c : cases) {
    const ConsentTexts got = consent_texts(c.locale);
    const std::string name = c.locale.value_or("(none)");
    EXPECT_EQ(got.title, c.texts.title) << name;
    EXPECT_EQ(got.body, c.texts.body) << name;
    EXPECT_EQ(got.allow, c.texts.allow) << name;
    EXPECT_EQ(got.deny, c.texts.deny) << name;
  }
  // Every listed language has its own four texts.
  for (const char* locale : {"ar", "da", "de", "el", "es", "fr", "he", "hi", "id", "it", "ja", "ko", "nl", "no", "pl",
                             "pt-BR", "ru", "sv", "ta", "te", "th", "tl", "tr", "uk", "ur", "vi", "zh-Hans", "zh-Hant"}) {
    // A language without texts would fall back to English, so differing from English shows that it
    // was found. Each of the four fields is compared by itself to catch a single one left in
    // English.
    const ConsentTexts got = consent_texts(std::string(locale));
    EXPECT_NE(got.title, english.title) << locale;
    EXPECT_NE(got.body, english.body) << locale;
    EXPECT_NE(got.allow, english.allow) << locale;
    EXPECT_NE(got.deny, english.deny) << locale;
  }
}

}  // namespace
}  // namespace qm::ai_read
