// The password check through PAM, for the signed-in user, as a screen locker makes it.
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "biometric/system_check.h"

namespace qm::biometric {

namespace {

// Answers PAM's hidden questions with the password; shows nothing of its messages. A question to
// be answered in the clear has no answer here: the user is already named.
int converse(int count, const struct pam_message** messages, struct pam_response** replies, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  const auto* password = static_cast<const std::string*>(data);
  // PAM releases the array and its replies with free, so both must come from the C allocator.
  // Zeroing also leaves resp null for messages that need no reply.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
    if (style == PAM_PROMPT_ECHO_OFF) out[i].resp = ::strdup(password->c_str());
    // Null here means the prompt style is unsupported or strdup failed. Either ends the
    // conversation, and PAM takes nothing from a failed one, so the replies made so far are wiped
    // and released here.
    if (!out[i].resp) {
      for (int j = 0; j < i; ++j) {
        if (!out[j].resp) continue;
        ::explicit_bzero(out[j].resp, std::strlen(out[j].resp));
        std::free(out[j].resp);
      }
      std::free(out);
      return PAM_CONV_ERR;
    }
  }
  *replies = out;
  return PAM_SUCCESS;
}

}  // namespace

std::optional<SignedInUser> signed_in_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and 16384 bytes are used then. The strings of
  // the entry point into this buffer, so they are copied into the result before it goes.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves found null,
  // hence both tests.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return std::nullopt;
  SignedInUser user{found->pw_name, found->pw_gecos ? found->pw_gecos : ""};
  // The comment field is "full name,room,phone,...".
  user.full_name = user.full_name.substr(0, user.full_name.find(','));
  return user;
}

std::string pam_service_name() {
  const char* chosen = std::getenv(kPamServiceVariable);
  // A variable set to nothing counts as unset.
  if (chosen && *chosen) return chosen;
  std::error_code ec;
  for (const char* dir : {"/etc/pam.d", "/usr/lib/pam.d"})
    if (std::filesystem::exists(std::filesystem::path(dir) / "quillmoor", ec)) return "quillmoor";
  return "login";
}

bool pam_usable(const std::string& service, const std::string& user) {
  std::string none;
  // Only opens and closes a PAM transaction, so true says nothing about the password or the state
  // of the account.
  pam_conv conversation{converse, &none};
  pam_handle_t* handle = nullptr;
  const int started = ::pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  if (handle) ::pam_end(handle, started);
  return started == PAM_SUCCESS;
}

bool pam_check_password(const std::string& service, const std::string& user, const std::string& password) {
  pam_conv conversation{converse, const_cast<std::string*>(&password)};
  pam_handle_t* handle = nullptr;
  int status = ::pam_start(service.c_str(), user.c_str(), &conversation, &handle);
  // Each step runs only after the one before succeeded, so status keeps the first failure. The
  // flag refuses accounts that have an empty password.
  if (status == PAM_SUCCESS) status = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (handle) ::pam_end(handle, status);
  return status == PAM_SUCCESS;
}

}  // namespace qm::biometric
