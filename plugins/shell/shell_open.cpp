/*
 * Answers the "open" command by checking the page's arguments and passing the path to the desktop
 * opener, whose status becomes the reply.
 */
#include "plugins/shell/shell_open.h"

#include "plugins/call_args/call_args.h"
#include "plugins/opener/opener.h"
#include "shell/invoke.h"

namespace qm::plugins::shell_open {

namespace {

class ShellPlugin : public ::qm::shell::Plugin {
 public:
  std::string name() const override { return std::string(kPluginName); }

  bool handle(std::string_view command, ::qm::shell::Invoke& call) override {
    // False tells the caller that this plugin has no such command; the resolver is then left
    // untouched.
    if (command != "open") return false;
    answer(call.resolver(), open(call));
    return true;
  }

 private:
  static Status open(::qm::shell::Invoke& call) {
    QM_TRY(auto args, call_args(call));
    QM_TRY(auto path, string_arg(args, "path"));
    // A missing or null value is accepted and means the default handler.
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
      return fail("opening with a program the page names is not supported on this platform");
    return opener::open_with_desktop(path);
  }
};

}  // namespace

std::unique_ptr<::qm::shell::Plugin> make_plugin() { return std::make_unique<ShellPlugin>(); }

}  // namespace qm::plugins::shell_open
