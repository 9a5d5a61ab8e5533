// The desktop's own user check, against stand-ins for the system: a fprintd on a private system
// bus, and PAM with the test's own services (pam_wrapper and its pam_matrix module) behind the real
// GTK prompt on a virtual display, answered with a person's keys.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <fstream>
#include <future>
#include <set>

#include "biometric/biometric.h"
#include "biometric/standin_fprintd.h"
#include "biometric/system_check.h"
#include "desktop/x11.h"
#include "support/temp_dir.h"

namespace qm::biometric {
namespace {

namespace fs = std::filesystem;
using testing::StandInFprintd;
using Status = StandInFprintd::Status;

std::string login() { return signed_in_user().value().login; }

// The user's name as the prompt shows it.
std::string shown_name() {
  const auto user = signed_in_user().value();
  return user.full_name.empty() ? user.login : user.full_name + " (" + user.login + ")";
}

// The lines a child prints, taken by their beginning in any order they came.
class Lines {
 public:
  explicit Lines(testing::Child& child) : child_(child) {}
  // The first line starting with `prefix`, waiting for it up to `timeout`; "" when none came.
  std::string take(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (!it->starts_with(prefix)) continue;
        std::string line = *it;
        seen_.erase(it);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string line = child_.read_line_starting("", left);
      if (line.empty()) return "";
      seen_.push_back(std::move(line));
    }
  }
  // Every line taken by no one so far.
  const std::deque<std::string>& rest() const { return seen_; }

 private:
  testing::Child& child_;
  std::deque<std::string> seen_;
};

// Each test has a private system bus; the process's checks look for fprintd there.
class Fingerprint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  test::TempDir tmp_{"qm-biometric"};
  testing::PrivateBus bus_{tmp_.path()};
};

TEST_F(Fingerprint, AnEnrolledFingerIsVerifiedThroughTheReader) {
  struct Row {
    std::vector<Status> statuses;
    bool verified;
  };
  const Row rows[] = {
      {{{"verify-match", true}}, true},
      {{{"verify-retry-scan", false}, {"verify-finger-not-centered", false}, {"verify-match", true}}, true},
      {{{"verify-no-match", true}}, false},
      {{{"verify-retry-scan", false}, {"verify-disconnected", true}}, false},
  };
  for (const auto& row : rows) {
    StandInFprintd fprintd(bus_.address(), {"right-index-finger"}, row.statuses);
    ASSERT_TRUE(fprintd.ok());
    SystemUserVerifier verifier(nullptr);  // no display: the reader alone
    EXPECT_EQ(biometric_available(verifier), (BiometricStatus{true, "fingerprint"}));
    EXPECT_EQ(biometric_authenticate(verifier, "unlock the project"), row.verified) << row.statuses.back().result;
    const std::vector<std::string> expected = {"GetDefaultDevice", "ListEnrolledFingers " + login(),
                                               "GetDefaultDevice", "ListEnrolledFingers " + login(),
                                               "GetDefaultDevice", "Claim " + login(),
                                               "VerifyStart any",  "VerifyStop",
                                               "Release"};
    EXPECT_EQ(fprintd.calls(), expected);
  }
}

TEST_F(Fingerprint, WithoutAnEnrolledFingerOrAReaderThereIsNoFingerprintCheck) {
  {
    StandInFprintd fprintd(bus_.address(), {}, {{"verify-match", true}});
    ASSERT_TRUE(fprintd.ok());
    SystemUserVerifier verifier(nullptr);
    EXPECT_EQ(biometric_available(verifier), (BiometricStatus{false, "platform"}));
    EXPECT_FALSE(biometric_authenticate(verifier, "unlock"));
    for (const auto& call : fprintd.calls()) EXPECT_NE(call, "Claim " + login());
  }
  // fprintd gone from the bus.
  SystemUserVerifier verifier(nullptr);
  EXPECT_EQ(biometric_available(verifier), (BiometricStatus{false, "platform"}));
  EXPECT_FALSE(biometric_authenticate(verifier, "unlock"));
}

TEST_F(Fingerprint, AReaderThatLeavesTheBusMeansNo) {
  auto fprintd = std::make_unique<StandInFprintd>(bus_.address(), std::vector<std::string>{"left-thumb"},
                                                  std::vector<Status>{});
  ASSERT_TRUE(fprintd->ok());
  SystemUserVerifier verifier(nullptr);
  auto answer = std::async(std::launch::async, [&] { return biometric_authenticate(verifier, "unlock"); });
  ASSERT_TRUE(fprintd->saw("VerifyStart any"));
  fprintd.reset();  // fprintd stops while the reader waits for a finger
  EXPECT_FALSE(answer.get());
}

// Any process on the system bus may broadcast a status on the reader's path: only fprintd's count.
TEST_F(Fingerprint, AMatchAnotherProcessBroadcastsIsNotBelieved) {
  auto fprintd = std::make_unique<StandInFprintd>(bus_.address(), std::vector<std::string>{"left-thumb"},
                                                  std::vector<Status>{});
  ASSERT_TRUE(fprintd->ok());
  SystemUserVerifier verifier(nullptr);
  auto answer = std::async(std::launch::async, [&] { return biometric_authenticate(verifier, "unlock"); });
  ASSERT_TRUE(fprintd->saw("VerifyStart any"));

  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(other, nullptr) << error->message;
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, nullptr, "/net/reactivated/Fprint/Device/0",
                                            "net.reactivated.Fprint.Device", "VerifyStatus",
                                            g_variant_new("(sb)", "verify-match", TRUE), &error));
  // A round trip through the bus: the broadcast has been routed before fprintd leaves below.
  GVariant* id = g_dbus_connection_call_sync(other, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(id, nullptr) << error->message;
  g_variant_unref(id);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  fprintd.reset();  // the reader goes without a finger: the only way this verification ends
  EXPECT_FALSE(answer.get());
}

TEST(PamService, TheVariableChoosesItElseTheSystemsOwn) {
  ::setenv(kPamServiceVariable, "quillmoor-check", 1);
  EXPECT_EQ(pam_service_name(), "quillmoor-check");
  ::unsetenv(kPamServiceVariable);
  const std::string fallback = pam_service_name();
  EXPECT_TRUE(fallback == "quillmoor" || fallback == "login") << fallback;
}

// The real prompt in a child process (pam_wrapper must be preloaded before PAM is loaded), on a
// virtual display, with PAM answering from the test's own password file.
class PasswordPrompt : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "right horse";

  void SetUp() override {
    if (!display().ok()) GTEST_SKIP() << "no virtual display (Xvfb) here";
    if (!fs::exists(QM_PAM_WRAPPER_LIBRARY)) GTEST_SKIP() << "pam_wrapper is not installed";
    fs::create_directories(tmp_ / "pam.d");
    std::ofstream(tmp_ / "passdb") << login() << ":" << kPassword << ":quillmoor-test\n";
    const std::string matrix = std::string(QM_PAM_WRAPPER_MODULES) + "/pam_matrix.so passdb=" + (tmp_ / "passdb").string();
    std::ofstream(tmp_ / "pam.d" / "quillmoor-test") << "auth required " << matrix << "\naccount required " << matrix
                                                     << "\n";
  }

  static const testing::VirtualDisplay& display() {
    static const auto* display = new testing::VirtualDisplay;
    return *display;
  }

  std::unique_ptr<testing::Child> probe(const std::vector<std::string>& reasons, std::string system_bus = "") {
    if (system_bus.empty()) system_bus = "unix:path=" + (tmp_ / "no-system-bus").string();  // no fprintd
    std::vector<std::string> argv = {QM_PROMPT_PROBE};
    argv.insert(argv.end(), reasons.begin(), reasons.end());
    const std::vector<std::string> env = {
        "DISPLAY=" + display().name(),
        "HOME=" + tmp_.path().string(),
        "LD_PRELOAD=" QM_PAM_WRAPPER_LIBRARY,
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + (tmp_ / "pam.d").string(),
        std::string(kPamServiceVariable) + "=quillmoor-test",
        "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus,
        // GTK cut off from the session's services.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "no-session-bus").string(),
        "GTK_USE_PORTAL=0",
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "GIO_USE_VFS=local",
    };
    return std::make_unique<testing::Child>(argv, env, tmp_ / "probe.log");
  }

  // Waits for the next prompt and gives it the keyboard focus, as a window manager would; returns
  // its "shown" line.
  std::string focused_prompt(Lines& lines) {
    std::string shown = lines.take("shown: ");
    if (shown.empty()) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& w : testing::top_windows(display().name()))
        if (w.mapped && w.name == kPromptTitle) (void)testing::focus_window(display().name(), w.id);
      if (!lines.take("active", std::chrono::milliseconds(200)).empty()) return shown;
    }
    return "";
  }

  std::string log() {
    std::ifstream in(tmp_ / "probe.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir tmp_{"qm-biometric"};
};

TEST_F(PasswordPrompt, OnlyTheSignedInUsersPasswordPasses) {
  std::string reason_1024;
  for (int i = 0; i < 512; ++i) reason_1024 += "\xc3\xa9";  // 512 characters, 1,024 bytes: still shown
  struct Row {
    std::string what, reason;
    std::function<bool()> answer;
    bool verified;
  };
  const std::string& d = display().name();
  const Row rows[] = {
      {"right password", "unlock \"Act One\"",
       [&] { return testing::type_text(d, kPassword) && testing::press_keys(d, {"Return"}); }, true},
      {"wrong password", "unlock",
       [&] { return testing::type_text(d, "wrong horse") && testing::press_keys(d, {"Return"}); }, false},
      {"cancelled", reason_1024,
       [&] { return testing::type_text(d, kPassword) && testing::press_keys(d, {"Escape"}); }, false},
  };
  for (const auto& row : rows) {
    auto child = probe({row.reason});
    Lines lines(*child);
    EXPECT_EQ(lines.take("status: "), R"(status: {"available":true,"kind":"password"})") << log();
    const std::string shown = focused_prompt(lines);
    ASSERT_FALSE(shown.empty()) << row.what << ": no prompt got the focus\n" << log();
    EXPECT_EQ(shown, "shown: 1|Quillmoor|" + row.reason + "|" + shown_name() + "|Cancel|OK") << row.what;
    ASSERT_TRUE(row.answer()) << row.what;
    EXPECT_EQ(lines.take("answer 1: "), std::string("answer 1: ") + (row.verified ? "true" : "false")) << row.what;
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0) << row.what;
  }
}

TEST_F(PasswordPrompt, AReasonOverTheLimitIsRefusedWithoutAPrompt) {
  auto child = probe({std::string(1025, 'r')});
  Lines lines(*child);
  EXPECT_EQ(lines.take("status: "), R"(status: {"available":true,"kind":"password"})");
  EXPECT_EQ(lines.take("answer 1: "), "answer 1: false");
  EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);
  // Nothing came but the answer: no prompt was shown.
  EXPECT_TRUE(lines.take("").empty() && lines.rest().empty());
}

// Two checks at once: the second prompt waits until the first is answered, then each gets its own.
TEST_F(PasswordPrompt, TwoChecksAtOnceTakeTurns) {
  auto child = probe({"first", "second"});
  Lines lines(*child);
  ASSERT_FALSE(lines.take("status: ").empty()) << log();
  std::vector<std::string> order;
  for (const char* typed : {kPassword, "wrong horse"}) {
    const std::string shown = focused_prompt(lines);
    ASSERT_TRUE(shown.starts_with("shown: 1|Quillmoor|")) << shown << "\n" << log();  // alone on the screen
    const std::string reason = shown.substr(19, shown.find('|', 19) - 19);
    order.push_back(reason);
    ASSERT_TRUE(testing::type_text(display().name(), typed) && testing::press_keys(display().name(), {"Return"}));
    const std::string index = reason == "first" ? "1" : "2";
    EXPECT_EQ(lines.take("answer " + index + ": "), "answer " + index + ": " + (typed == kPassword ? "true" : "false"));
  }
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);
}

// With an enrolled finger the prompt asks for the finger instead; cancelling it stops the reader.
TEST_F(PasswordPrompt, TheFingerprintPromptCanBeCancelled) {
  testing::PrivateBus bus(tmp_.path());
  ASSERT_TRUE(bus.ok());
  StandInFprintd fprintd(bus.address(), {"right-index-finger"}, {});  // no finger ever comes
  ASSERT_TRUE(fprintd.ok());
  auto child = probe({"unlock"}, bus.address());
  Lines lines(*child);
  EXPECT_EQ(lines.take("status: "), R"(status: {"available":true,"kind":"fingerprint"})") << log();
  const std::string shown = focused_prompt(lines);
  EXPECT_EQ(shown, "shown: 1|Quillmoor|unlock|" + shown_name() + "|Touch the fingerprint reader.|Cancel") << log();
  ASSERT_TRUE(fprintd.saw("VerifyStart any"));
  ASSERT_TRUE(testing::press_keys(display().name(), {"Escape"}));
  EXPECT_EQ(lines.take("answer 1: "), "answer 1: false");
  EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(fprintd.saw("VerifyStop"));
  EXPECT_TRUE(fprintd.saw("Release"));
}

}  // namespace
}  // namespace qm::biometric
