/*
 * Packs the templates and conversations into one JSON document, feeds it to a Python script on
 * standard input through a shell command, and parses each line the script prints as one JSON
 * result. The request goes through a file because popen gives a pipe in one direction only, and
 * here that pipe carries the output.
 */
#include "oracle_client.h"

#include "support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::test {

std::vector<nlohmann::json> run_oracle(const std::vector<OracleTemplate>& templates,
                                       const std::vector<OracleConversation>& conversations, int repeat) {
  namespace fs = std::filesystem;
  nlohmann::json input;
  input["bos"] = kOracleBos;
  input["eos"] = kOracleEos;
  input["templates"] = nlohmann::json::array();
  for (const auto& t : templates) input["templates"].push_back({{"name", t.name}, {"source", t.source}});
  input["conversations"] = nlohmann::json::array();
  for (const auto& c : conversations) {
    nlohmann::json msgs = nlohmann::json::array();
    for (const auto& [role, content] : c.messages) msgs.push_back({{"role", role}, {"content", content}});
    input["conversations"].push_back({{"name", c.name}, {"messages", msgs}});
  }
  if (repeat > 0) input["repeat"] = repeat;

  TempDir dir("qm-chat-template-oracle");
  const fs::path in_path = dir / "in.json";
  {
    // The inner scope closes the stream, so the whole request is on disk before the shell opens
    // it.
    std::ofstream in(in_path, std::ios::binary);
    in << input.dump();
  }
  // Debian's interpreter with its python3-jinja2 package is the reference; another python3 on the
  // PATH may carry a different jinja2.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " '" + std::string(QM_SOURCE_DIR) + "/tests/local_ai_chat_template/oracle.py' < '" +
                          in_path.string() + "'";
  std::string out;
  // Stays -1 when popen fails, so that case ends in the same empty list as a nonzero exit status.
  int rc = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    rc = ::pclose(p);
  }
  // Lines already read from a failed run are dropped too, so a caller gets no partial list.
  if (rc != 0) return {};
  std::vector<nlohmann::json> results;
  std::istringstream stream(out);
  std::string line;
  while (std::getline(stream, line)) results.push_back(nlohmann::json::parse(line));
  return results;
}

}  // namespace qm::test
