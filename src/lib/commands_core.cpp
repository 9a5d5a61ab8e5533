// Application-core commands: window theme and splash screen, vault password, biometric prompt and
// privacy cover.
#include "biometric/biometric.h"
#include "biometric/system_check.h"
#include "core/log.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "tray/windows.h"
#include "privacy_cover/privacy_cover.h"
#include "vault_password/records.h"
#include "vault_password/secret_service.h"
#include "vault_password/vault_password.h"

namespace qm::lib {

// Only a bad "dark" argument makes this fail. Having no window is accepted.
Result<shell::Reply> set_native_theme_command(Call& c) {
  QM_TRY(bool dark, c.value<bool>("dark"));
  if (auto window = c.window()) {
    // A theme that cannot be set is logged and the caller still gets the null reply, since the
    // command goes on to the same return.
    if (auto set = window->set_theme(dark ? shell::Theme::dark : shell::Theme::light); !set)
      log::warn(log::kLib, "set_native_theme failed: {}", set.message());
  }
  return null_reply();
}

Result<shell::Reply> close_splashscreen_command(Call& c) {
  tray::close_splashscreen(c.app());
  return null_reply();
}

// The window the prompt belongs to; none where the page has no toolkit window (no display).
biometric::SystemUserVerifier verifier_for(const Call& c) {
  // The handle may be null, so the verifier is built in either case and both biometric commands
  // share this path.
  auto window = c.window();
  return biometric::SystemUserVerifier(window ? window->native_window() : nullptr);
}

Result<shell::Reply> biometric_available_command(Call& c) {
  auto verifier = verifier_for(c);
  return shell::Reply::json(biometric::write_biometric_status(biometric::biometric_available(verifier)));
}

// A prompt that does not succeed answers "false" as a normal reply; an error comes only from
// reading "reason".
Result<shell::Reply> biometric_authenticate_command(Call& c) {
  QM_TRY(std::string reason, c.value<std::string>("reason"));
  auto verifier = verifier_for(c);
  return shell::Reply::json(biometric::biometric_authenticate(verifier, reason) ? "true" : "false");
}

Result<shell::Reply> privacy_cover_set_command(Call& c) {
  QM_TRY(bool enabled, c.value<bool>("enabled"));
  privacy_cover::privacy_cover_set(enabled);
  return null_reply();
}

// The argument is read before the keychain object is made, so a malformed request never gets that
// far.
Result<shell::Reply> vault_password_resolve_command(Call& c) {
  QM_TRY(std::string fresh, c.value<std::string>("fresh"));
  vault_password::SecretServiceKeychain keychain;
  // The keychain is a local object that lasts for this call only, and a failure to resolve is
  // returned instead of a reply.
  QM_TRY(auto resolved, vault_password::vault_password_resolve(c.app().path().app_data_dir(), keychain, fresh));
  return shell::Reply::json(vault_password::write_resolved(resolved));
}

}  // namespace qm::lib
