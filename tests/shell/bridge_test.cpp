// The page-side script and the messages the native side hands it.
#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/json_text.h"

namespace qm::shell {
namespace {

TEST(PageScript, PayloadsTravelAsStringLiteralsSoTheyCannotBecomeScript) {
  PageMessage event;
  event.event = "mcp://request";
  event.json = "1);alert(1);(\"";  // not even JSON: still only ever a string to the page
  EXPECT_EQ(page_script(event, "quillmoor-app://localhost"),
            "location.origin===\"quillmoor-app://localhost\"&&window.__QM_SHELL__&&window.__QM_SHELL__.deliver.event(\"mcp://request\",\"1);alert(1);(\\\"\");");

  PageMessage channel;
  channel.kind = PageMessage::Kind::channel;
  channel.channel_id = 4000000000u;
  channel.json = "{\"t\":\"</script>\\u2028\"}";
  EXPECT_EQ(page_script(channel, "quillmoor-app://localhost"),
            "location.origin===\"quillmoor-app://localhost\"&&window.__QM_SHELL__&&window.__QM_SHELL__.deliver.channel(4000000000,\"{\\\"t\\\":\\\"</script>\\\\u2028\\\"}\");");
}

TEST(PageScript, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(json_quote("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(json_quote("line\nbreak\x01"), "\"line\\nbreak\\u0001\"");
}

TEST(BridgeScript, DefinesTheGlobalOnceAndUsesTheIpcScheme) {
  std::string_view script = bridge_script();
  EXPECT_NE(script.find("if (window.__QM_SHELL__) return;"), std::string_view::npos);
  EXPECT_NE(script.find("'ipc://localhost/'"), std::string_view::npos);
  EXPECT_NE(script.find("'__CHANNEL__:'"), std::string_view::npos);
  // None of the globals the page reads from other host shells is set by this one.
  for (std::string_view global : {"__QUILLMOOR_NATIVE__", "__QUILLMOOR_SYSTEM_DARK__", "__QUILLMOOR_ON_SYSTEM_THEME__",
                                  "__QUILLMOOR_NATIVE_BACK__", "__QUILLMOOR_IOS_INSETS__"})
    EXPECT_EQ(script.find(global), std::string_view::npos) << global;
}

}  // namespace
}  // namespace qm::shell
