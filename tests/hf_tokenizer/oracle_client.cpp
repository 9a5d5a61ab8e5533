/*
 * Hands a job to a Node script and reads back its answer, both as JSON files in a temporary
 * directory, with stderr captured for the failure message.
 */
#include "hf_tokenizer/oracle_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qm::hf_tokenizer::oracle {

namespace {

const std::filesystem::path kSource = QM_SOURCE_DIR;
const std::filesystem::path kClients = kSource / "tests" / "clients";

// A quote inside the path closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened reads as empty, so run() reports a missing answer as not JSON.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool installed() { return std::filesystem::exists(kClients / "node_modules" / "tokenizers-linux-x64-gnu"); }

Result<nlohmann::json> run(const nlohmann::json& job) {
  test::TempDir dir("qm-tokenizer-oracle");
  // The unnamed stream closes when this statement ends, so the job is fully written before node
  // starts.
  std::ofstream(dir / "job.json", std::ios::binary) << job.dump();
  std::string command = "node " + quoted(kSource / "tests" / "hf_tokenizer" / "oracle.cjs") + " " + quoted(kClients) +
                        " " + quoted(dir / "job.json") + " " + quoted(dir / "answer.json") + " 2>" +
                        quoted(dir / "stderr.txt");
  int status = std::system(command.c_str());
  if (status != 0) return fail("the reference tokenizer failed: " + slurp(dir / "stderr.txt"));
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  auto answer = nlohmann::json::parse(slurp(dir / "answer.json"), nullptr, false);
  if (answer.is_discarded()) return fail("the reference tokenizer's answer is not JSON");
  return answer;
}

}  // namespace qm::hf_tokenizer::oracle
