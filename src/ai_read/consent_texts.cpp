/*
 * Picks the wording for the consent dialog from a JSON table embedded in the program. A request's
 * locale becomes a short list of codes to try, and each of the dialog's texts is then looked up
 * along that list on its own. The table is parsed on the first lookup and shared, unchanged, by
 * later ones. A table that does not parse, or has the wrong shape, counts as empty, and the
 * English strings compiled in beside it are used, so the dialog still has its wording.
 */
#include "ai_read/consent_texts.h"

#include <array>
#include <map>

#include "ai_read/text.h"
#include "records/value.h"

namespace qm::ai_read {

namespace {

// Every language the page can be shown in; "en" is also the fallback for a missing text.
constexpr std::string_view kConsentTable = R"json(
{
  "en": {"title": "Let the AI read this file?", "body": "The AI asked to read this file on your computer and use it in your project:", "allow": "Allow", "deny": "Don't allow"},
  "ar": {"title": "هل تسمح للذكاء الاصطناعي بقراءة هذا الملف؟", "body": "طلب الذكاء الاصطناعي قراءة هذا الملف على جهازك واستخدامه في مشروعك:", "allow": "سماح", "deny": "عدم السماح"},
  "da": {"title": "Lade AI'en læse denne fil?", "body": "AI'en bad om at læse denne fil på din computer og bruge den i dit projekt:", "allow": "Tillad", "deny": "Tillad ikke"},
  "de": {"title": "KI diese Datei lesen lassen?", "body": "Die KI möchte diese Datei auf Ihrem Computer lesen und in Ihrem Projekt verwenden:", "allow": "Erlauben", "deny": "Nicht erlauben"},
  "el": {"title": "Να διαβάσει το AI αυτό το αρχείο;", "body": "Το AI ζήτησε να διαβάσει αυτό το αρχείο στον υπολογιστή σας και να το χρησιμοποιήσει στο έργο σας:", "allow": "Να επιτρέπεται", "deny": "Να μην επιτρέπεται"},
  "es": {"title": "¿Permitir que la IA lea este archivo?", "body": "La IA ha pedido leer este archivo de tu ordenador y usarlo en tu proyecto:", "allow": "Permitir", "deny": "No permitir"},
  "fr": {"title": "Laisser l'IA lire ce fichier ?", "body": "L'IA demande à lire ce fichier sur votre ordinateur et à l'utiliser dans votre projet :", "allow": "Autoriser", "deny": "Ne pas autoriser"},
  "he": {"title": "לאפשר ל-AI לקרוא את הקובץ הזה?", "body": "ה-AI ביקש לקרוא את הקובץ הזה במחשב שלך ולהשתמש בו בפרויקט שלך:", "allow": "אישור", "deny": "לא לאשר"},
  "hi": {"title": "क्या AI को यह फ़ाइल पढ़ने दें?", "body": "AI ने आपके कंप्यूटर पर यह फ़ाइल पढ़ने और इसे आपके प्रोजेक्ट में इस्तेमाल करने का अनुरोध किया है:", "allow": "अनुमति दें", "deny": "अनुमति न दें"},
  "id": {"title": "Izinkan AI membaca berkas ini?", "body": "AI meminta untuk membaca berkas ini di komputer Anda dan menggunakannya di proyek Anda:", "allow": "Izinkan", "deny": "Jangan izinkan"},
  "it": {"title": "Permettere all'IA di leggere questo file?", "body": "L'IA ha chiesto di leggere questo file sul tuo computer e di usarlo nel tuo progetto:", "allow": "Consenti", "deny": "Non consentire"},
  "ja": {"title": "AI にこのファイルの読み取りを許可しますか？", "body": "AI が、このコンピューター上の次のファイルを読み取り、プロジェクトで使用することを求めています：", "allow": "許可", "deny": "許可しない"},
  "ko": {"title": "AI가 이 파일을 읽도록 허용할까요?", "body": "AI가 이 컴퓨터의 다음 파일을 읽고 프로젝트에 사용하려고 합니다:", "allow": "허용", "deny": "허용 안 함"},
  "nl": {"title": "De AI dit bestand laten lezen?", "body": "De AI wil dit bestand op je computer lezen en in je project gebruiken:", "allow": "Toestaan", "deny": "Niet toestaan"},
  "no": {"title": "La AI lese denne filen?", "body": "AI-en ba om å lese denne filen på datamaskinen din og bruke den i prosjektet ditt:", "allow": "Tillat", "deny": "Ikke tillat"},
  "pl": {"title": "Zezwolić AI na odczyt tego pliku?", "body": "AI prosi o odczytanie tego pliku na Twoim komputerze i użycie go w Twoim projekcie:", "allow": "Zezwól", "deny": "Nie zezwalaj"},
  "pt-BR": {"title": "Permitir que a IA leia este arquivo?", "body": "A IA pediu para ler este arquivo no seu computador e usá-lo no seu projeto:", "allow": "Permitir", "deny": "Não permitir"},
  "ru": {"title": "Разрешить ИИ прочитать этот файл?", "body": "ИИ просит прочитать этот файл на вашем компьютере и использовать его в вашем проекте:", "allow": "Разрешить", "deny": "Не разрешать"},
  "sv": {"title": "Låta AI läsa den här filen?", "body": "AI:n vill läsa den här filen på din dator och använda den i ditt projekt:", "allow": "Tillåt", "deny": "Tillåt inte"},
  "ta": {"title": "இந்தக் கோப்பை AI படிக்க அனுமதிக்கவா?", "body": "உங்கள் கணினியில் உள்ள இந்தக் கோப்பைப் படித்து, உங்கள் திட்டத்தில் பயன்படுத்த AI கேட்டுள்ளது:", "allow": "அனுமதி", "deny": "அனுமதிக்க வேண்டாம்"},
  "te": {"title": "ఈ ఫైల్ను AI చదవడానికి అనుమతించాలా?", "body": "మీ కంప్యూటర్లోని ఈ ఫైల్ను చదివి, మీ ప్రాజెక్ట్లో ఉపయోగించడానికి AI అడిగింది:", "allow": "అనుమతించు", "deny": "అనుమతించవద్దు"},
  "th": {"title": "อนุญาตให้ AI อ่านไฟล์นี้หรือไม่", "body": "AI ขออ่านไฟล์นี้บนคอมพิวเตอร์ของคุณและนำไปใช้ในโปรเจกต์ของคุณ:", "allow": "อนุญาต", "deny": "ไม่อนุญาต"},
  "tl": {"title": "Payagan ang AI na basahin ang file na ito?", "body": "Humiling ang AI na basahin ang file na ito sa computer mo at gamitin ito sa proyekto mo:", "allow": "Payagan", "deny": "Huwag payagan"},
  "tr": {"title": "Yapay zekâ bu dosyayı okusun mu?", "body": "Yapay zekâ, bilgisayarınızdaki bu dosyayı okumak ve projenizde kullanmak istiyor:", "allow": "İzin ver", "deny": "İzin verme"},
  "uk": {"title": "Дозволити ШІ прочитати цей файл?", "body": "ШІ просить прочитати цей файл на вашому комп'ютері й використати його у вашому проєкті:", "allow": "Дозволити", "deny": "Не дозволяти"},
  "ur": {"title": "کیا AI کو یہ فائل پڑھنے دیں؟", "body": "AI نے آپ کے کمپیوٹر پر یہ فائل پڑھنے اور اسے آپ کے پروجیکٹ میں استعمال کرنے کی درخواست کی ہے:", "allow": "اجازت دیں", "deny": "اجازت نہ دیں"},
  "vi": {"title": "Cho phép AI đọc tệp này?", "body": "AI muốn đọc tệp này trên máy tính của bạn và dùng nó trong dự án của bạn:", "allow": "Cho phép", "deny": "Không cho phép"},
  "zh-Hans": {"title": "允许 AI 读取此文件吗？", "body": "AI 请求读取你电脑上的此文件，并在你的项目中使用它：", "allow": "允许", "deny": "不允许"},
  "zh-Hant": {"title": "要允許 AI 讀取這個檔案嗎？", "body": "AI 要求讀取你電腦上的這個檔案，並在你的專案中使用它：", "allow": "允許", "deny": "不允許"}
}
)json";

// The order here is a contract: index k names the same text in this array, in kEnglish and in the
// fields of ConsentTexts, which are filled by position.
constexpr std::array<std::string_view, 4> kKeys = {"title", "body", "allow", "deny"};
// Last resort, needed when the table came out empty or no tried row has the key. While the table
// parses, its "en" row wins over these strings, so a change to the English wording belongs in both
// places.
const std::array<std::string, 4> kEnglish = {"Let the AI read this file?",
                                             "The AI asked to read this file on your computer and use it in your project:",
                                             "Allow", "Don't allow"};

using Table = std::map<std::string, std::map<std::string, std::string>>;

// All or nothing: one entry of the wrong kind discards the rows already gathered, so a lookup
// never works from a half-read table.
Table parse_table() {
  Table table;
  auto value = rec::parse(kConsentTable);
  if (!value || !value->is_object()) return {};
  for (const auto& [locale, texts] : value->items()) {
    if (!texts.is_object()) return {};
    // Creates the row even if the language has no texts; such a row then yields nothing and the
    // lookup moves on to the next code.
    auto& row = table[locale];
    for (const auto& [key, text] : texts.items()) {
      if (!text.is_string()) return {};
      row[key] = text.get<std::string>();
    }
  }
  return table;
}

const Table& table() {
  // A function-local static is initialised once, and a second thread arriving meanwhile waits for
  // it. An empty result is kept too: a failed parse is not tried again.
  static const Table parsed = parse_table();
  return parsed;
}

}  // namespace

// "pt_BR" gives "pt-BR", "pt", "en"; "de" gives "de", "en"; a missing or blank locale gives just
// "en". Letter case is left as given, and "en" may appear twice, which only repeats a lookup.
std::vector<std::string> consent_locales(const std::optional<std::string>& locale) {
  std::vector<std::string> out;
  if (locale) {
    std::string given = trim(*locale);
    if (!given.empty()) {
      for (char& c : given)
        if (c == '_') c = '-';
      out.push_back(given);
      // Cuts at the first dash, so a code of three parts such as "zh-Hant-TW" is tried whole and
      // then as "zh", not as "zh-Hant".
      if (auto dash = given.find('-'); dash != std::string::npos) out.push_back(given.substr(0, dash));
    }
  }
  out.emplace_back("en");
  return out;
}

// For "de_AT" the codes are "de-AT", "de", "en": the first has no row, so all four texts come from
// "de". Were "deny" absent there, that one text would come from "en" and the others would stay
// German.
ConsentTexts consent_texts(const std::optional<std::string>& locale) {
  const std::vector<std::string> candidates = consent_locales(locale);
  // Starting from English means a key that no candidate supplies needs no handling after the loop.
  std::array<std::string, 4> chosen = kEnglish;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    for (const auto& candidate : candidates) {
      auto row = table().find(candidate);
      if (row == table().end()) continue;
      // The map is keyed by std::string with the default comparison, which takes no string_view,
      // hence the conversion.
      auto text = row->second.find(std::string(kKeys[k]));
      // Only a missing key moves on to the next code; an empty string in the table would count as
      // found.
      if (text == row->second.end()) continue;
      chosen[k] = text->second;
      // Leaves the candidate loop only; without it a later code, in the end "en", would overwrite
      // the better match.
      break;
    }
  }
  return {chosen[0], chosen[1], chosen[2], chosen[3]};
}

}  // namespace qm::ai_read
