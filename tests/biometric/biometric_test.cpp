/*
 * Checks how the biometric calls turn a UserVerifier's behaviour into a plain answer. Most tests
 * pass in a fake verifier that can answer, refuse or throw, and then read back the prompts it
 * recorded. A request first has its reason measured; if that fits, the prompt runs on a thread of
 * its own while the caller waits for the result. Failures of any kind tried here come back as a
 * negative answer and not as an exception. One test uses the system verifier with nothing
 * available to ask.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "biometric/biometric.h"
#include "biometric/system_check.h"

namespace qm::biometric {
namespace {

// A verifier that answers as told and remembers what it was shown and on which thread.
class FakeVerifier final : public UserVerifier {
 public:
  // The defaults describe a working verifier that agrees, so a test sets only what it wants to go
  // wrong.
  BiometricStatus reported{true, "windowshello"};
  bool answer = true;
  bool throw_on_status = false;
  bool throw_on_verify = false;

  BiometricStatus status() override {
    if (throw_on_status) throw std::runtime_error("status check failed");
    return reported;
  }
  bool verify(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mutex);
    // The prompt is recorded before the possible throw, so a prompt that crashes still counts as
    // shown.
    prompts.push_back({title, message, std::this_thread::get_id()});
    if (throw_on_verify) throw std::runtime_error("prompt crashed");
    return answer;
  }

  struct Prompt {
    std::string title;
    std::string message;
    std::thread::id thread;
  };
  // Guards prompts while verify runs on a prompt thread. The tests read the list after their call
  // has returned.
  std::mutex mutex;
  std::vector<Prompt> prompts;
};

// No display to show a prompt on and no fingerprint reader on the system bus: nothing to ask.
TEST(BiometricAvailable, NoPromptWithoutADisplayOrAReader) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillmoor-test-bus", 1);
  // The bus address is replaced before the verifier exists, so a fingerprint reader on the test
  // machine cannot change the result.
  SystemUserVerifier verifier(nullptr);
  EXPECT_EQ(biometric_available(verifier), (BiometricStatus{false, "platform"}));
  EXPECT_FALSE(biometric_authenticate(verifier, "unlock the project"));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(BiometricAvailable, ReportsTheVerifierOrTheNegativeAnswerWhenItFails) {
  FakeVerifier verifier;
  EXPECT_EQ(biometric_available(verifier), (BiometricStatus{true, "windowshello"}));
  verifier.throw_on_status = true;
  // The exception is swallowed, and the answer is the same one as when no verifier is available.
  EXPECT_EQ(biometric_available(verifier), (BiometricStatus{false, "platform"}));
}

TEST(BiometricStatusRecord, WritesAvailableThenKind) {
  // The text is compared exactly, so the order of the fields and the absence of spaces are part of
  // the format.
  EXPECT_EQ(write_biometric_status({true, "windowshello"}), R"({"available":true,"kind":"windowshello"})");
  EXPECT_EQ(write_biometric_status({false, "platform"}), R"({"available":false,"kind":"platform"})");
}

TEST(BiometricAuthenticate, PromptsOnItsOwnThreadWithTheProductTitle) {
  FakeVerifier verifier;
  EXPECT_TRUE(biometric_authenticate(verifier, "unlock \"Act One\""));
  verifier.answer = false;
  EXPECT_FALSE(biometric_authenticate(verifier, "again"));
  ASSERT_EQ(verifier.prompts.size(), 2u);
  EXPECT_EQ(verifier.prompts[0].title, "Quillmoor");
  // The quotation marks in the reason reach the prompt unchanged, with no escaping.
  EXPECT_EQ(verifier.prompts[0].message, "unlock \"Act One\"");
  // The calling thread is still alive, so its id cannot have been reused for the prompt thread.
  EXPECT_NE(verifier.prompts[0].thread, std::this_thread::get_id());
}

// The limit of 1,024 is inclusive and counts bytes: 512 two-byte characters just fit, and one more
// letter makes 1,025. An empty reason is accepted.
TEST(BiometricAuthenticate, MeasuresTheReasonInBytes) {
  struct Row {
    std::string reason;
    bool prompted;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  std::string multibyte_1024;
  for (int i = 0; i < 512; ++i) multibyte_1024 += e_acute;
  const Row rows[] = {
      {std::string(1024, 'r'), true},
      {std::string(1025, 'r'), false},
      {multibyte_1024, true},                 // 512 characters, 1,024 bytes
      {multibyte_1024 + "r", false},          // 513 characters, 1,025 bytes
      {"", true},
  };
  for (const auto& row : rows) {
    // A new verifier for each row keeps the prompt count to that row alone.
    FakeVerifier verifier;
    EXPECT_EQ(biometric_authenticate(verifier, row.reason), row.prompted) << row.reason.size();
    // A reason that is too long is refused before anything is shown, so this "no" differs from a
    // user's refusal.
    EXPECT_EQ(verifier.prompts.size(), row.prompted ? 1u : 0u) << row.reason.size();
    if (row.prompted) {
      EXPECT_EQ(verifier.prompts[0].message, row.reason);
    }
  }
}

TEST(BiometricAuthenticate, APromptThreadThatDiesMeansNo) {
  FakeVerifier verifier;
  verifier.throw_on_verify = true;
  EXPECT_FALSE(authenticate_with_windows_hello(verifier, "unlock"));
  EXPECT_FALSE(biometric_authenticate(verifier, "unlock"));
  // Both calls got as far as the prompt, so their negative answers come from the crash and not
  // from an earlier check.
  EXPECT_EQ(verifier.prompts.size(), 2u);
}

// Two prompts at once: each call has its own thread and answer.
TEST(BiometricAuthenticate, ConcurrentCallsGetTheirOwnAnswers) {
  class Gate final : public UserVerifier {
   public:
    BiometricStatus status() override { return {true, "windowshello"}; }
    bool verify(const std::string&, const std::string& message) override {
      // Counted before the wait, so the test can tell that both prompts have started while neither
      // has an answer.
      arrived.fetch_add(1);
      std::unique_lock lock(mutex);
      // Holds each prompt until the test opens the gate. If the calls were run one after the
      // other, the second would never arrive and the test would hang.
      cv.wait(lock, [&] { return open; });
      return message == "yes";
    }
    std::atomic<int> arrived{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  } gate;
  // launch::async is needed: a deferred call would start only at get(), and the loop waiting for
  // two arrivals would not end.
  auto yes = std::async(std::launch::async, [&] { return biometric_authenticate(gate, "yes"); });
  auto no = std::async(std::launch::async, [&] { return biometric_authenticate(gate, "no"); });
  while (gate.arrived.load() < 2) std::this_thread::yield();  // both prompts are showing at once
  {
    // open is changed under the mutex, so a prompt between its check and its wait cannot miss the
    // notification.
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  // Both prompts wait on the same condition variable, so waking one would not be enough.
  gate.cv.notify_all();
  EXPECT_TRUE(yes.get());
  EXPECT_FALSE(no.get());
}

}  // namespace
}  // namespace qm::biometric
