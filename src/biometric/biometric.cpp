#include "biometric/biometric.h"

#include <future>
#include <memory>
#include <optional>

#include "core/panic.h"
#include "core/thread.h"

namespace qm::biometric {

bool authenticate_with_windows_hello(UserVerifier& verifier, std::string_view reason) {
  if (reason.size() > kMaxReasonBytes) return false;
  auto sender = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = sender->get_future();
  auto prompt = spawn_thread({"biometric-prompt"}, [&verifier, sender, title = std::string(kPromptTitle),
                                                    message = std::string(reason)] {
    // Taken into this frame so that a prompt that throws drops the sending end and the waiter
    // sees the channel close instead of waiting forever.
    std::promise<bool> out = std::move(*sender);
    out.set_value(verifier.verify(title, message));
  });
  if (!prompt) return false;
  bool verified = false;
  try {
    verified = answer.get();
  } catch (const std::future_error&) {
    verified = false;  // the prompt thread ended without answering
  }
  prompt->join();
  return verified;
}

BiometricStatus biometric_available(UserVerifier& verifier) {
  std::optional<BiometricStatus> status;
  if (guard_entry([&] { status = verifier.status(); })) return unavailable_status();
  return *status;
}

bool biometric_authenticate(UserVerifier& verifier, std::string_view reason) {
  bool verified = false;
  if (guard_entry([&] { verified = authenticate_with_windows_hello(verifier, reason); })) return false;
  return verified;
}

}  // namespace qm::biometric
