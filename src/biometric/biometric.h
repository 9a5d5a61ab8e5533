// The device's own user check (a biometric or system prompt) for the page, which unlocks locally
// held project keys with the answer. The check sits behind `UserVerifier`; this desktop's own is
// `SystemUserVerifier` (biometric/system_check.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::biometric {

// Reply of "biometric_available".
struct BiometricStatus {
  bool available = false;
  std::string kind;
  bool operator==(const BiometricStatus&) const = default;
};

// The negative answer, also given when the check itself fails.
inline BiometricStatus unavailable_status() { return {false, "platform"}; }

// Title handed to the prompt.
inline constexpr const char* kPromptTitle = "Quillmoor";
// Reasons longer than this (in bytes) are refused without a prompt.
inline constexpr size_t kMaxReasonBytes = 1024;

class UserVerifier {
 public:
  virtual ~UserVerifier() = default;
  virtual BiometricStatus status() = 0;
  // Shows the prompt and blocks until it is answered; true only when the user was verified.
  virtual bool verify(const std::string& title, const std::string& message) = 0;
};

// Asks the verifier on a thread of its own and waits, with no time limit, for its answer. A reason
// over the limit, a thread that cannot start, or a prompt thread that dies all give false.
bool authenticate_with_windows_hello(UserVerifier& verifier, std::string_view reason);

// Command "biometric_available". Blocking: run it on the blocking pool. Never fails.
BiometricStatus biometric_available(UserVerifier& verifier);
// Command "biometric_authenticate". Blocking: run it on the blocking pool. Never fails.
bool biometric_authenticate(UserVerifier& verifier, std::string_view reason);

// {"available":…,"kind":…}, compact, members in this order.
std::string write_biometric_status(const BiometricStatus& status);

}  // namespace qm::biometric
