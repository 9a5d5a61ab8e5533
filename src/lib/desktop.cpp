#include "lib/desktop.h"

#include <cstdio>
#include <mutex>

#include "asset_protocol/asset_protocol.h"
#include "assets/asset_store.h"
#include "config/context.h"
#include "core/app_log.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/panic.h"
#include "deep_link/deep_link.h"
#include "file_scope/grants.h"
#include "file_scope/scope.h"
#include "lib/commands_pool.h"
#include "lib/config_thread.h"
#include "lib/dispatcher.h"
#include "lib/exit_cleanup.h"
#include "lib/exit_signals.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "local_ai/store/model_info.h"
#include "local_media/jobs.h"
#include "local_media/train/lora.h"
#include "mcp/commands.h"
#include "permissions/shell_acl.h"
#include "permissions/table.h"
#include "plugins/attribution/attribution.h"
#include "plugins/clipboard_manager/clipboard_manager.h"
#include "plugins/dialog/dialog.h"
#include "plugins/fs/fs.h"
#include "plugins/http/http.h"
#include "plugins/notification/notification.h"
#include "plugins/opener/opener.h"
#include "plugins/os/os.h"
#include "plugins/process/process.h"
#include "plugins/review/review.h"
#include "plugins/shell/shell_open.h"
#include "plugins/store/store.h"
#include "plugins/stronghold/stronghold.h"
#include "plugins/updater/updater.h"
#include "plugins/vivozoz_share/vivozoz_share.h"
#include "plugins/websocket/websocket.h"
#include "python_job/jobs.h"
#include "shell/gtk/backend.h"
#include "shell/paths.h"
#include "single_instance/single_instance.h"
#include "stream_protocol/stream.h"
#include "tavik_python/server.h"
#include "tray/windows.h"
#include "vault_password/vault_key.h"

namespace qm::lib {

Status setup_windows_and_tray(shell::App& app) {
  QM_TRY_VOID(tray::install_tray_menu(app));
  tray::intercept_main_close(app);
  QM_TRY_VOID(tray::install_empty_app_menu(app));
  QM_TRY(Thread fail_safe, tray::start_splash_fail_safe(app));
  fail_safe.detach();
  return ok();
}

void start_desktop_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool development = config::is_development_build();
    const auto folder = shell::PathResolver{}.app_log_dir();
    const log::ApplicationLog started =
        log::start_application_log(folder ? *folder : std::filesystem::path{}, development);
    if (!folder) log::warn(log::kLib, "no log file: {}", folder.message());
    log::info(log::kLib, "{} starting{}, logging at {} to {}", kProductName, development ? " (development build)" : "",
              log::level_name(started.level), started.file.empty() ? "standard error" : started.file.string());
  });
}

namespace {

void on_run_event(shell::App&, const shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::exit) run_exit_cleanup();
}

}  // namespace

int start_desktop(const std::vector<std::string>& args, DesktopOptions options) {
  // 1. The panic report, ahead of the runtime's own, and the log a person reads: the file in the
  // page's log folder, and standard error too in the development build.
  install_terminate_report();
  start_desktop_log();
  // SIGTERM, SIGINT and SIGHUP end the application through its own exit; one that comes during the
  // start is held until the loop runs.
  install_exit_signals();

  // 2. The builder.
  shell::Builder builder;

  // 3. The streamed-media state and its "quillstream" scheme.
  builder.manage(std::make_shared<stream_protocol::StreamState>());
  stream_protocol::register_stream_scheme(builder);
  // The files the page may load from disk through the "asset" scheme: none until admitted.
  builder.manage(std::make_shared<asset_protocol::AssetScope>());
  asset_protocol::register_asset_scheme(builder);

  // 4. The files named on the command line, not yet taken.
  builder.manage(std::make_shared<open_files::OpenedFiles>(open_files::opened_files_from_args(args, 1, std::nullopt)));

  // 5. Files dropped on a window are granted to the page for this run.
  builder.on_window_event(file_scope::grant_dropped_paths);

  // 6. The shell plugins, in their order. A later launch ends inside the first one's setup.
  single_instance::Options instance;
  instance.launch = {args, single_instance::this_launch().cwd};
  instance.on_second_instance = open_files::on_second_instance;
  const auto& global_scopes = permissions::compiled_table().global_scopes;
  const auto fs_scope = global_scopes.find("fs");
  builder.plugin(single_instance::make_plugin(std::move(instance)))
      .plugin(plugins::stronghold::make_plugin(vault_password::vault_key_from_password))
      .plugin(plugins::opener::make_plugin())
      .plugin(std::make_unique<deep_link::DeepLinkPlugin>(args))
      .plugin(plugins::attribution::make_plugin())
      .plugin(plugins::review::make_plugin())
      .plugin(plugins::websocket::make_plugin())
      .plugin(plugins::store::make_plugin())
      .plugin(plugins::shell_open::make_plugin())
      .plugin(plugins::fs::make_plugin(fs_scope == global_scopes.end() ? permissions::Scope{} : fs_scope->second))
      .plugin(plugins::dialog::make_plugin())
      .plugin(plugins::clipboard_manager::make_plugin())
      .plugin(plugins::vivozoz_share::make_plugin())
      .plugin(plugins::notification::make_plugin())
      .plugin(plugins::http::make_plugin())
      .plugin(plugins::os::make_plugin())
      .plugin(plugins::process::make_plugin())
      .plugin(plugins::updater::make_plugin());

  // 7. The engine and service states, in their order. They reach the application through the slot
  // once it is built. The text engine plans every load with the hardware module's header walk.
  local_ai::install_engine_services();
  auto app_slot = std::make_shared<AppSlot>();
  manage_engine_states(builder, app_slot);

  // A window never leaves the application's origin: a page elsewhere opens in the browser.
  builder.open_url_elsewhere(options.open_url ? options.open_url : plugins::opener::open_with_desktop);

  // 8. The one handler of the application's own commands.
  builder.invoke_handler(options.commands ? options.commands : dispatch);

  // 9. The set-up hook.
  builder.setup(setup_app);

  // 10. The front-end asset store.
  const assets::EmbeddedAssetStore& store = assets::embedded_store();
  store.start();

  // 11. The compiled-in configuration, on its own thread with an 8 MiB stack.
  auto context = build_on_config_thread<config::ShellContext>([&] { return config::generate_context(store); });
  if (options.assets) context.assets = options.assets;
  const permissions::ResolvedTable* table = context.permission_table;
  if (table) builder.acl(permissions::shell_acl(*table));

  // 12. The shell, with its windows, tray and set-up.
  auto app = std::move(builder).build(config::to_shell_context(std::move(context)),
                                      options.backend ? options.backend() : shell::gtk::make_backend());
  if (!app) {
    log::error(log::kLib, "error while running the application: {}", app.message());
    std::fprintf(stderr, "fatal: error while running the application: %s\n", app.message().c_str());
    std::fflush(stderr);
    return 1;
  }

  // 13. The event loop, for the rest of the process. The handle is never destroyed: the process
  // ends right after the loop, and threads that still hold it (the fail-safe, running tasks) must
  // not see it go away first.
  app_slot->app.store(app->get());
  if (auto* mcp = (*app)->state<mcp::McpState>())
    set_exit_step(ExitStep::remove_mcp_connection_file, [mcp] { mcp::remove_mcp_connection_file(*mcp); });
  if (auto* pool = (*app)->state<local_ai::pool::PoolState>()) install_pool_exit_steps(*pool);
  if (auto* decider = (*app)->state<tavik_python::TavikPythonState>())
    set_exit_step(ExitStep::stop_decision_server, [decider] { tavik_python::stop_tavik_at_exit(*decider); });
  if (auto* python = (*app)->state<python_job::PythonJobState>())
    set_exit_step(ExitStep::stop_python_job, [python] { python_job::stop_python_job_at_exit(*python); });
  if (auto* media = (*app)->state<local_media::LocalMediaState>())
    set_exit_step(ExitStep::stop_media_job, [media] { local_media::cancel_media_job(*media); });
  if (auto* training = (*app)->state<local_media::train::LoraTrainState>())
    set_exit_step(ExitStep::stop_lora_training, [training] { local_media::train::stop_lora_training(*training); });
  if (options.on_built) options.on_built(**app);
  exit_on_signals(**app);
  int code = (*app)->run(on_run_event);
  (void)app->release();
  return code;
}

}  // namespace qm::lib
