// The user check this desktop offers: the fingerprint reader through fprintd on the system bus when
// the signed-in user has an enrolled finger, otherwise a password prompt whose entry counts only
// when it passes PAM for that user, as a screen locker checks it. Only the signed-in user can pass.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "biometric/biometric.h"

namespace qm::biometric {

// Kinds of prompt "biometric_available" reports on this desktop.
inline constexpr const char* kFingerprintKind = "fingerprint";
inline constexpr const char* kPasswordKind = "password";

// The user this process runs as.
struct SignedInUser {
  std::string login;
  std::string full_name;  // from the account's comment field; may be empty
};
std::optional<SignedInUser> signed_in_user();

// The PAM service the password is checked with: $QUILLMOOR_PAM_SERVICE when set, else "quillmoor"
// when the system has such a service, else "login".
inline constexpr const char* kPamServiceVariable = "QUILLMOOR_PAM_SERVICE";
std::string pam_service_name();

// True when PAM can start a check of `user` with `service`.
bool pam_usable(const std::string& service, const std::string& user);
// Authenticates `user` with `password` and checks the account may be used now (pam_authenticate,
// then pam_acct_mgmt). Blocking: some modules delay a failure on purpose. The password is answered
// to PAM's questions and kept nowhere else.
bool pam_check_password(const std::string& service, const std::string& user, const std::string& password);

// fprintd's default reader, when it has a finger of `user` enrolled.
bool fingerprint_enrolled(const std::string& user);
// Claims the reader for `user`, verifies any enrolled finger and releases the reader. Blocks until
// fprintd reports the verification done (true only for "verify-match"), until fprintd leaves the
// bus, or until cancel() is called.
class FingerprintCheck {
 public:
  bool verify(const std::string& user);
  // Any thread: stops a verification that is running or about to run.
  void cancel();

 private:
  bool wait_for_outcome(const std::string& user);

  std::mutex mutex_;
  bool cancelled_ = false;
  void* context_ = nullptr;  // the verifying thread's GMainContext while it waits
};

// The verifier behind the page's commands. `parent` is the toolkit's window the prompt belongs to
// (a GtkWindow*), or null where no window can be shown (no display); it is only used on the main
// thread, and only while it is still a window there.
class SystemUserVerifier final : public UserVerifier {
 public:
  explicit SystemUserVerifier(void* parent) : parent_(parent) {}
  BiometricStatus status() override;
  // One check at a time in the process: a second call waits until the first is answered (one
  // reader can be claimed once, and two prompts for the same person at once would only confuse).
  bool verify(const std::string& title, const std::string& message) override;

 private:
  void* parent_;
};

}  // namespace qm::biometric
