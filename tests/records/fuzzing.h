// Random-input checks of the record readers, shared by the seeded gtest runs and the libFuzzer
// targets.
//
// Every input is read as each record type from every source. A read may fail (with a message), but
// must never crash, and a record that reads must write to text that reads back as the same record,
// compact and indented alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace qm::rec_fuzz {

namespace rec = qm::rec;

template <typename T>
std::string check_one(std::string_view input) {
  for (rec::Source source : {rec::Source::argument, rec::Source::buffered, rec::Source::text}) {
    auto read = rec::read_text<T>(input, source);
    if (!read) {
      if (read.message().empty()) return "empty error message";
      continue;
    }
    for (bool pretty : {false, true}) {
      const std::string written = pretty ? rec::write_pretty(read.value()) : rec::write(read.value());
      auto back = rec::read_text<T>(written, rec::Source::text);
      if (!back) return "written text does not read back: " + written + " -- " + back.message();
      if (!(back.value() == read.value())) return "written text reads as another value: " + written;
    }
  }
  return {};
}

// The first problem found for any of the types, or "".
template <typename... T>
std::string check_all(std::string_view input) {
  std::string problem;
  ((problem.empty() ? (void)(problem = check_one<T>(input)) : (void)0), ...);
  return problem;
}

// Makes inputs from a corpus of valid texts by flipping, inserting, deleting, repeating and splicing
// pieces, with a dictionary of JSON tokens and hostile values.
class Mutator {
 public:
  Mutator(std::vector<std::string> corpus, std::uint64_t seed) : corpus_(std::move(corpus)), rng_(seed) {}

  std::string next() {
    std::string s = pick(corpus_);
    const int ops = 1 + static_cast<int>(below(4));
    for (int i = 0; i < ops; ++i) mutate(s);
    return s;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

  void mutate(std::string& s) {
    static const std::vector<std::string> tokens = {
        "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "\n", "\r", "\t", "null", "true", "false", "0", "-0", "1",
        "-1", "1.0", "0.5", "1e3", "1e400", "-1e-400", "4294967295", "4294967296", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "3.4028236e38", "\"\"", "\"x\"",
        "\"\\ud800\"", "\"\\udc00\\ud800\"", "\"\\u0000\"", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xe2\x82", "\"op\"", "\"type\"", "\"load\"", "\"generate\"", "\"event\"", "\"token\"", "\"done\"",
        "\"modelFile\"", "{\"op\":\"cancel\",\"id\":1}", "{\"type\":1}", "[[[[[[[[", "]]]]]]]]", "{\"a\":",
        "\"copy\"", "{\"copy\":null}", "\"\\n\""};
    switch (below(8)) {
      case 0:  // flip a byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
        break;
      case 1:  // insert a token
        s.insert(below(s.size() + 1), pick(tokens));
        break;
      case 2: {  // delete a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
        break;
      }
      case 3: {  // repeat a range
        if (s.empty()) break;
        const std::size_t at = below(s.size());
        const std::string piece = s.substr(at, 1 + below(32));
        s.insert(below(s.size() + 1), piece);
        break;
      }
      case 4: {  // splice with another text
        const std::string& other = pick(corpus_);
        s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
        break;
      }
      case 5: {  // nest deeply
        const std::size_t depth = below(200);
        s = std::string(depth, '[') + s + std::string(below(depth + 1), ']');
        break;
      }
      case 6:  // replace a token with another
        if (!s.empty()) {
          const std::size_t at = below(s.size());
          s.replace(at, 1 + below(8), pick(tokens));
        }
        break;
      default: {  // truncate
        s.resize(below(s.size() + 1));
        break;
      }
    }
  }

  std::vector<std::string> corpus_;
  std::mt19937_64 rng_;
};

// Runs `iterations` inputs made from `corpus`; the first problem, with the input that showed it.
template <typename... T>
std::string run(const std::vector<std::string>& corpus, std::uint64_t seed, int iterations) {
  for (const auto& text : corpus) {
    if (auto problem = check_all<T...>(text); !problem.empty()) return problem + "\ninput: " + text;
  }
  Mutator mutator(corpus, seed);
  for (int i = 0; i < iterations; ++i) {
    const std::string input = mutator.next();
    if (auto problem = check_all<T...>(input); !problem.empty()) return problem + "\ninput: " + input;
  }
  return {};
}

// Iterations and seed of a seeded run: QM_RECORDS_FUZZ_ITERATIONS and QM_RECORDS_FUZZ_SEED override
// the defaults, for longer runs by hand.
inline int iterations(int fallback) {
  const char* text = std::getenv("QM_RECORDS_FUZZ_ITERATIONS");
  return text != nullptr ? std::atoi(text) : fallback;
}
inline std::uint64_t seed(std::uint64_t fallback) {
  const char* text = std::getenv("QM_RECORDS_FUZZ_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace qm::rec_fuzz
