// Renders every chat template that llama.cpp's release ships with a few conversations, both with
// our engine and with Python's jinja2 (oracle.py), and compares the outputs byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "local_ai/chat_template/chat_template.h"
#include "oracle_client.h"

namespace fs = std::filesystem;
using qm::local_ai::chat_template::MessageView;
using qm::local_ai::chat_template::render_jinja_chat;
using qm::local_ai::chat_template::rewrite_generation_tags;
using qm::test::OracleConversation;
using qm::test::OracleTemplate;

namespace {

// The order matters: results from the oracle carry no index and are matched by position, so the
// test must walk this same list in the same order. Each name becomes the second half of a
// "template/conversation" key.
const std::vector<OracleConversation>& conversations() {
  static const std::vector<OracleConversation> kConversations = {
      {"system_user", {{"system", "You are a helpful assistant."}, {"user", "Hello! How are you?"}}},
      {"multi_turn",
       {{"system", "You write short answers."},
        {"user", "What is 2+2?"},
        {"assistant", "2+2 equals 4."},
        {"user", "And 3+3?"}}},
      {"prefill", {{"user", "Write a haiku about rain."}, {"assistant", "Soft rain on the roof"}}},
      {"user_only_text",
       {{"user",
         "  \xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xC2\xABquotes\xC2\xBB 'single' \"double\" <tag> & amp \xE2\x80\x94 "
         "\xF0\x9F\x8E\xAC\n\tindented {{ braces }} {% not a tag %}\\n  "}}},
      {"tool_turn",
       {{"user", "What is the weather in Oslo?"},
        {"assistant", "Let me look that up."},
        {"tool", "{\"temperature\": 21, \"sky\": \"clear\"}"},
        {"user", "Thanks!"}}},
      {"long_chat",
       {{"system", "Be brief."},
        {"user", "One"},
        {"assistant", "1"},
        {"user", "Two"},
        {"assistant", "2"},
        {"user", "Three"},
        {"assistant", "3"},
        {"user", "Four"}}},
      {"thinking_history",
       {{"user", "Hi"},
        {"assistant", "<think>\nThe user greets me.\n</think>\n\nHello there!"},
        {"user", "Tell me a joke."}}},
  };
  return kConversations;
}

// Renderings ("template/conversation") where our output may differ from jinja2's, with the
// reason. Empty: every published template renders identically.
const std::map<std::string, std::string>& known_differences() {
  static const std::map<std::string, std::string> kKnown = {};
  return kKnown;
}

// Collects the .jinja files of the templates folder, named by file name without the extension.
// Rewriting happens here, before the text reaches either engine, so both work from identical
// source.
std::vector<OracleTemplate> published_templates() {
  std::vector<OracleTemplate> out;
  const fs::path dir = fs::path(QM_LLAMA_MODELS) / "templates";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".jinja") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // jinja2 does not know the generation tags; both engines get the rewritten text.
    out.push_back({entry.path().stem().string(), rewrite_generation_tags(ss.str())});
  }
  // A directory iterator gives entries in no specified order; sorting keeps the test's order and
  // its report the same from run to run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Describes a mismatch by the first differing byte and an excerpt of up to 160 bytes from each
// side, starting up to 60 bytes earlier for context. With a difference at byte 100 the excerpts
// start at byte 40; at byte 10 they start at 0.
std::string show_difference(const std::string& ours, const std::string& theirs) {
  // When one text is a prefix of the other, this stops at the shorter length.
  size_t at = 0;
  while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
  const size_t from = at > 60 ? at - 60 : 0;
  // Dumping as JSON escapes newlines, tabs and quotes, so differences in whitespace show up in the
  // failure message.
  auto excerpt = [&](const std::string& s) { return nlohmann::json(s.substr(std::min(from, s.size()), 160)).dump(); };
  return "first difference at byte " + std::to_string(at) + "\n  ours:   " + excerpt(ours) + "\n  jinja2: " +
         excerpt(theirs);
}

TEST(PublishedTemplates, RenderLikeJinja2) {
  const auto templates = published_templates();
  // Without this check an almost empty folder would let the loops below pass while comparing next
  // to nothing.
  ASSERT_GE(templates.size(), 60u) << "the release's templates folder looks incomplete";
  const auto results = qm::test::run_oracle(templates, conversations());
  // Expects one result per pair: 60 templates with the 7 conversations make 420. An empty list
  // from a failed run stops here, which also keeps the indexing by k below in range.
  ASSERT_EQ(results.size(), templates.size() * conversations().size()) << "oracle.py did not run";

  size_t identical = 0, raised = 0, skipped = 0, listed = 0, k = 0;
  for (const auto& t : templates) {
    for (const auto& conv : conversations()) {
      const auto& r = results[k++];
      const std::string key = t.name + "/" + conv.name;
      // Confirms that the results and the loops are in step. It is an ASSERT because after one
      // slip every later comparison would pair the wrong texts.
      ASSERT_EQ(r.at("template").get<std::string>() + "/" + r.at("conversation").get<std::string>(), key);
      std::vector<MessageView> messages;
      for (const auto& [role, content] : conv.messages) messages.push_back({role, content});
      // The begin and end markers must be the ones run_oracle sends, or templates that print them
      // would differ for no real reason.
      auto ours = render_jinja_chat(t.source, qm::test::kOracleBos, qm::test::kOracleEos, messages);

      if (r.at("ok").get<bool>()) {
        const std::string theirs = r.at("output").get<std::string>();
        if (ours && *ours == theirs) {
          ++identical;
          // A listed entry works both ways: it excuses a difference, and it fails the test once
          // the outputs agree, so the list cannot go stale.
          EXPECT_EQ(known_differences().count(key), 0u) << key << " renders identically now; drop it from the list";
        } else if (known_differences().count(key)) {
          // Reached both when our output differs and when we fail to render at all; a listed key
          // excuses either.
          ++listed;
        } else if (!ours) {
          ADD_FAILURE() << key << ": jinja2 renders it, we fail: " << ours.message();
        } else {
          ADD_FAILURE() << key << ": " << show_difference(*ours, theirs);
        }
      } else if (r.at("raised").get<bool>()) {
        // The template itself refused the conversation: we must refuse it with its own message.
        ++raised;
        const std::string message = r.at("error").get<std::string>();
        if (ours) {
          ADD_FAILURE() << key << ": jinja2 raised \"" << message << "\", we rendered";
        } else {
          // Looks for jinja2's message inside ours, so ours may add text around it. The list of
          // known differences is not consulted in this branch.
          EXPECT_NE(ours.message().find(message), std::string::npos) << key << ": " << ours.message();
        }
      } else {
        // jinja2 itself fails (the template needs variables a plain chat does not give): nothing to
        // compare, but we must not render what jinja2 refuses.
        ++skipped;
        std::printf("[ skipped  ] %s: jinja2 fails: %s; we %s\n", key.c_str(),
                    r.at("error").get<std::string>().c_str(), ours ? "render it" : ("fail: " + ours.message()).c_str());
        if (!known_differences().count(key)) {
          EXPECT_FALSE(ours.ok()) << key << ": jinja2 fails, we render";
        }
      }
    }
  }
  // A pair that fails in the first branch is in none of these counts, so they then add up to less
  // than templates times conversations.
  std::printf("[ compared ] %zu templates x %zu conversations: %zu identical, %zu raised alike, %zu listed, %zu "
              "failed in both\n",
              templates.size(), conversations().size(), identical, raised, listed, skipped);
}

}  // namespace
