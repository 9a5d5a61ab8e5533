/*
 * Serves the page's update commands by moving the work to the task pool and answering through a
 * shared resolver. A check walks the configured endpoints, compares the offered version with the
 * running one and leaves an Update in the calling window's resource table, where the later
 * commands find it by its handle. A download fills in that Update's verified bytes once the
 * signature holds, and an install writes them over the program file, so a download must succeed
 * before an install can. Both the manifest and the update come through fetch; a running check can
 * be stopped by the page or by its timer.
 */
#include "plugins/updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/task_pool.h"
#include "core/timer_service.h"
#include "curl_kit/curl_kit.h"
#include "plugins/call_args/call_args.h"
#include "plugins/http/transfer.h"
#include "plugins/updater/minisign.h"
#include "plugins/updater/version.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/resources.h"

namespace qm::plugins::updater {

namespace {

using nlohmann::json;

constexpr size_t kManifestLimit = 1 << 20;
// How long a check waits for the release server when the page names no `timeout`.
constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};
// The shift starts from a size_t because 2 << 30 does not fit in a 32-bit int.
constexpr size_t kUpdateLimit = size_t{2} << 30;

// One offered update; the verified bytes once downloaded.
struct Update final : shell::Resource {
  static constexpr std::string_view kKind = "update";
  std::string_view kind() const override { return kKind; }
  // version, url and signature are set before the update enters the table and not changed
  // afterwards, so they are read without the lock.
  std::string version;
  std::string url;
  std::string signature;  // the signature file's text
  // Guards verified, which pool tasks for the same handle may write and read at the same time.
  std::mutex mutex;
  std::optional<std::string> verified;
};

// A running check, in the calling window's table while it runs: the page closes it to cancel the
// check, and it stops itself once its time limit has passed. Either stops the request in flight.
class PendingCheck final : public shell::Resource {
 public:
  static constexpr std::string_view kKind = "update check";
  std::string_view kind() const override { return kKind; }

  // A check that stops itself after `limit`; its timer lets go of it once it has ended.
  static std::shared_ptr<PendingCheck> start(std::chrono::milliseconds limit) {
    auto check = std::make_shared<PendingCheck>();
    // The timer holds the check weakly, so a long limit does not keep an ended check alive. If an
    // ended check is still held when the timer fires, finish has already made the stop do nothing.
    TimerService::shared().after(limit, [weak = std::weak_ptr<PendingCheck>(check), limit] {
      if (auto c = weak.lock()) c->stop("the update server did not answer within " + std::to_string(limit.count()) + " ms");
    });
    return check;
  }

  void close() override { stop("the update check was cancelled"); }

  // The request now in flight (null: none); one begun after a stop is stopped at once.
  void track(http::Transfer* transfer) {
    // The pointer is not owned: fetch sets it before the request starts and clears it before the
    // request is released. Cancelling happens with the lock held, so the transfer cannot be freed
    // meanwhile; for the same reason cancel must not lead back into this object.
    std::lock_guard lock(mutex_);
    current_ = transfer;
    if (current_ && stopped_) current_->cancel();
  }

  // Why the check was stopped, if it was.
  std::optional<std::string> stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // The check has ended: a stop that comes later changes nothing.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    current_ = nullptr;
  }

 private:
  void stop(std::string why) {
    std::lock_guard lock(mutex_);
    // The first reason stays: a check that ran out of time and is closed afterwards still reports
    // the time limit.
    if (stopped_ || finished_) return;
    stopped_ = std::move(why);
    if (current_) current_->cancel();
  }

  // Guards the three fields below; the page's close, the timer and the pool task that runs the
  // check can meet here.
  std::mutex mutex_;
  http::Transfer* current_ = nullptr;
  std::optional<std::string> stopped_;
  bool finished_ = false;
};

struct Fetched {
  long status = 0;
  std::string body;
};

// GETs an https URL, answered 200 or (`no_content_ok`) 204; `on_chunk` sees each piece of the body.
// A `pending` check stops the request when it is cancelled or out of time.
Result<Fetched> fetch(const std::string& url, const std::string& ca_file, size_t limit, bool no_content_ok,
                      PendingCheck* pending = nullptr,
                      const std::function<void(std::optional<uint64_t> length)>& on_head = {},
                      const std::function<void(size_t)>& on_chunk = {}) {
  http::RequestSpec spec;
  spec.url = url;
  spec.max_redirections = 5;
  // Compares the first eight characters exactly, so a scheme in capitals is refused too.
  auto judge = [](std::string_view target) -> Status {
    if (target.substr(0, 8) != "https://") return fail("updates are fetched over https only: " + std::string(target));
    return ok();
  };
  http::TransferSettings settings;
  settings.ca_file = ca_file;
  auto transfer = std::make_shared<http::Transfer>(std::move(spec), judge, settings);
  // Tracked before it starts, so there is no moment at which a running request is unknown to a
  // stop.
  if (pending) pending->track(transfer.get());
  transfer->start();
  // However this ends, the request goes with it.
  struct Stop {
    http::Transfer& transfer;
    PendingCheck* pending;
    // The check forgets the transfer first, so a stop can no longer reach it. The cancel then
    // covers the early returns below as well as the normal end.
    ~Stop() {
      if (pending) pending->track(nullptr);
      transfer.cancel();
    }
  } stop{*transfer, pending};
  QM_TRY(const http::ResponseHead head, transfer->wait_head());
  Fetched fetched{head.status, {}};
  if (head.status == 204 && no_content_ok) return fetched;
  if (head.status != 200) return fail("the update server answered " + std::to_string(head.status) + " for " + url);
  // Stays empty when the server names no length; the size test at the end is then skipped.
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head.headers)
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
  if (on_head) on_head(length);
  for (;;) {
    QM_TRY(const std::string chunk, transfer->read_chunk());
    if (chunk.empty()) break;
    // Tested before appending, so the body never grows past the limit; a body of exactly limit
    // bytes is still accepted.
    if (fetched.body.size() + chunk.size() > limit) return fail("the download from " + url + " is too large");
    fetched.body += chunk;
    if (on_chunk) on_chunk(chunk.size());
  }
  if (length && fetched.body.size() != *length) return fail("the download from " + url + " ended early");
  return fetched;
}

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(Options options) : options_(std::move(options)) {}
  std::string name() const override { return std::string(kPluginName); }

  Status setup(shell::App& app, const json& settings) override {
    curl_kit::global_init();
    // Values already in the options win, and the settings fill in those left empty. Entries that
    // are not strings are skipped without an error.
    if (options_.endpoints.empty() && settings.is_object() && settings.contains("endpoints") && settings["endpoints"].is_array())
      for (const auto& e : settings["endpoints"])
        if (e.is_string()) options_.endpoints.push_back(e.get<std::string>());
    // The option holds the key file's text, while the setting holds that text in Base64. The key
    // line inside it is decoded again in verify_minisign.
    if (options_.pubkey.empty() && settings.is_object() && settings.contains("pubkey") && settings["pubkey"].is_string()) {
      // The setting is the key file in Base64.
      auto file = decode_base64(settings["pubkey"].get<std::string>());
      if (!file) return fail("the updater's public key setting is not base64");
      options_.pubkey = *file;
    }
    if (options_.current_version.empty()) options_.current_version = app.context().version;
    // Read once at the start, because after the file has been replaced Linux reports this link as
    // a deleted file. An error leaves the path empty, which replace_program refuses.
    if (options_.program.empty()) {
      std::error_code ec;
      options_.program = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return ok();
  }

  bool handle(std::string_view command, shell::Invoke& call) override {
    if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
      return false;
    auto args = call_args(call);
    if (!args) {
      call.resolver().reject(args.message());
      return true;
    }
    // The resolver leaves the call here: failures above answer through the call, those below
    // through this pointer, which the pool task shares.
    auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver()));
    shell::App* app = &call.app();
    const std::string label = call.caller().window_label;
    if (command == "check") {
      auto downgrades = bool_arg(*args, "allowDowngrades", false);
      // The comma joins the rejection and the result true: the command counts as handled although
      // it failed.
      if (!downgrades) return resolver->reject(downgrades.message()), true;
      auto limit = optional_u64_arg(*args, "timeout");
      if (!limit) return resolver->reject(limit.message()), true;
      // The page learns the running check's handle first, so it can cancel it.
      std::optional<shell::Channel> channel;
      if (auto on_event = args->find("onEvent"); on_event != args->end() && !on_event->is_null()) {
        auto made = call.channel(*on_event);
        if (!made) return resolver->reject(made.message()), true;
        channel = *made;
      }
      // Capped at 2147483647 ms, so a page that asks for 5000000000 gets about 24.8 days. A
      // timeout of 0 is taken as a limit of 0 ms, not as the default.
      auto pending = PendingCheck::start(
          limit->has_value() ? std::chrono::milliseconds(std::min<uint64_t>(**limit, INT32_MAX)) : kDefaultCheckTimeout);
      const shell::ResourceId pending_rid = app->resources().add(label, pending);
      if (channel) channel->send(json{{"event", "Pending"}, {"data", {{"rid", pending_rid}}}}.dump());
      // The task outlives this call, so it holds its own copy of the label and reaches the
      // application through the link instead of app.
      TaskPool::shared().submit([this, link = app->link(), label, resolver, downgrades = *downgrades, pending, pending_rid] {
        auto answer = check(*link, label, downgrades, *pending);
        // Ended first, so a timer or a close that arrives while the handle is being removed
        // changes nothing. The page is answered after the removal.
        pending->finish();
        link->with([&](shell::App& a) { (void)a.resources().take(label, pending_rid); });
        answer ? (void)resolver->resolve_json(answer->dump()) : (void)resolver->reject(answer.message());
      });
      return true;
    }
    auto rid = rid_arg(*args);
    if (!rid) return resolver->reject(rid.message()), true;
    std::optional<shell::Channel> channel;
    if (command != "install") {
      auto on_event = args->find("onEvent");
      if (on_event == args->end()) return resolver->reject("missing field `onEvent`"), true;
      auto made = call.channel(*on_event);
      if (!made) return resolver->reject(made.message()), true;
      channel = *made;
    }
    auto update = app->resources().get_as<Update>(label, *rid);
    if (!update) return resolver->reject(update.message()), true;
    const bool download_it = command != "install";
    const bool install_it = command != "download";
    // channel is empty for a plain install and is dereferenced only when download_it is set. When
    // both steps are asked for, a failed download skips the install.
    TaskPool::shared().submit([this, update = *update, channel, resolver, download_it, install_it] {
      Status done = ok();
      if (download_it) done = download(*update, *channel);
      if (done && install_it) done = install(*update);
      done ? (void)resolver->resolve_null() : (void)resolver->reject(done.message());
    });
    return true;
  }

 private:
  Result<json> check(shell::AppLink& app, const std::string& label, bool downgrades, PendingCheck& pending) {
    if (options_.endpoints.empty()) return fail("no update endpoint is configured");
    QM_TRY(auto current, parse_version(options_.current_version));
    std::string last_error;
    for (const auto& endpoint : options_.endpoints) {
      auto fetched = fetch(endpoint, options_.ca_file, kManifestLimit, true, &pending);
      // Only a failed request moves on to the next endpoint; once one has answered, its answer
      // decides the outcome. The stop is looked up first, because a cancelled request fails like
      // any other and would otherwise lead to the next endpoint.
      if (!fetched) {
        if (auto why = pending.stopped()) return fail(*why);
        last_error = fetched.message();
        continue;
      }
      // Many release servers answer "no content" when there is nothing newer.
      if (fetched->status == 204) return json(nullptr);
      json manifest = json::parse(fetched->body, nullptr, false);
      if (manifest.is_discarded() || !manifest.is_object()) return fail("the release manifest is not valid JSON");
      if (!manifest.contains("version") || !manifest["version"].is_string())
        return fail("the release manifest has no version");
      QM_TRY(auto offered, parse_version(manifest["version"].get<std::string>()));
      const int order = compare(offered, current);
      // With 1.2.0 running, an offered 1.3.0 goes on, 1.2.0 gives null, and 1.1.0 gives null
      // unless downgrades are allowed.
      if (order == 0 || (order < 0 && !downgrades)) return json(nullptr);
      // The url and signature may stand at the top level or under the platform's entry. Once there
      // is a platforms object, the top level is no fallback.
      const json* entry = &manifest;
      if (manifest.contains("platforms") && manifest["platforms"].is_object()) {
        auto platform = manifest["platforms"].find(std::string(kPlatform));
        if (platform == manifest["platforms"].end()) return fail("the release manifest has no entry for " + std::string(kPlatform));
        entry = &*platform;
      }
      if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() || !entry->contains("signature") ||
          !(*entry)["signature"].is_string())
        return fail("the release manifest has no download url or signature");
      // The signature field is the signature file in Base64.
      auto signature = decode_base64((*entry)["signature"].get<std::string>());
      if (!signature) return fail("the release manifest's signature is not base64");
      auto update = std::make_shared<Update>();
      update->version = manifest["version"].get<std::string>();
      update->url = (*entry)["url"].get<std::string>();
      update->signature = std::move(*signature);
      shell::ResourceId rid = 0;
      if (!app.with([&](shell::App& a) { rid = a.resources().add(label, update); }))
        return fail("the application has ended");
      return json{{"rid", rid},
                  {"currentVersion", options_.current_version},
                  {"version", update->version},
                  {"date", manifest.value("pub_date", json(nullptr))},
                  {"body", manifest.value("notes", json(nullptr))},
                  {"rawJson", manifest}};
    }
    return fail(last_error);
  }

  Status download(Update& update, const shell::Channel& channel) {
    QM_TRY(auto fetched, fetch(
                           update.url, options_.ca_file, kUpdateLimit, false, nullptr,
                           [&](std::optional<uint64_t> length) {
                             channel.send(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}}.dump());
                           },
                           [&](size_t n) { channel.send(json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}.dump()); }));
    // Nothing is kept, let alone installed, unless the release key signed exactly these bytes.
    std::string bytes = std::move(fetched.body);
    QM_TRY_VOID(verify_minisign(bytes, update.signature, options_.pubkey));
    channel.send(json{{"event", "Finished"}}.dump());
    // Locked just for the hand-over, not during the transfer. A repeated download that fails
    // leaves the bytes of an earlier one in place.
    std::lock_guard lock(update.mutex);
    update.verified = std::move(bytes);
    return ok();
  }

  Status install(Update& update) {
    // Held for the whole write, so a repeated download cannot swap the bytes under it. The bytes
    // are kept, so a failed install can be tried again.
    std::lock_guard lock(update.mutex);
    if (!update.verified) return fail("the update has not been downloaded");
    return replace_program(options_.program, *update.verified);
  }

  Options options_;
};

}  // namespace

Status replace_program(const std::filesystem::path& program, std::string_view bytes) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused by the regular-file test below.
  if (program.empty() || ::lstat(program.c_str(), &st) != 0) return fail("the program file could not be found");
  if (!S_ISREG(st.st_mode))
    return fail("the program is not a single file that can be replaced: " + program.string());
  // The folder counts because a rename changes the folder's entries. A bare file name has an empty
  // parent path and fails here.
  if (::access(program.parent_path().c_str(), W_OK) != 0 || ::access(program.c_str(), W_OK) != 0)
    return fail("the program file cannot be replaced (no write access): " + program.string());
  AtomicWriteOptions options;
  // Keeps the permission bits and drops the file type: 0100755 becomes 0755.
  options.mode = st.st_mode & 07777;
  options.create_parents = false;
  return write_file_atomic(program, bytes, options);
}

std::unique_ptr<shell::Plugin> make_plugin(Options options) { return std::make_unique<UpdaterPlugin>(std::move(options)); }

}  // namespace qm::plugins::updater
