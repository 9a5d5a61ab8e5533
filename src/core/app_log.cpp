/*
 * Connects the log facade to spdlog and brings the desktop application's log up. Each sink made
 * here wraps one spdlog sink and turns a facade record into one spdlog call. The start settles the
 * level, tries the file, adds standard error where asked for or needed, registers the sinks with
 * the facade and then sets the level. Problems met on the way are kept and logged last, because
 * the facade drops records until it has a sink and a level.
 */
#include "core/app_log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace qm::log {

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // std::tolower is undefined for a negative value other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},   {"warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"off", Level::off}};
  for (const auto& [name, l] : names)
    if (lower == name) return l;
  return std::nullopt;
}

namespace {
// Both sinks write "<time> <LEVEL> <target> <message>" through an spdlog logger of their own, whose
// own level stays at trace: the facade's level is the only filter.
class SpdlogSink final : public Sink {
 public:
  explicit SpdlogSink(spdlog::sink_ptr sink) : logger_(std::make_shared<spdlog::logger>("quillmoor", std::move(sink))) {
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
    // A person reads the file while the application runs: every record at info and above is on
    // disk when its call returns; chattier levels are flushed with them.
    logger_->flush_on(spdlog::level::info);
  }
  void write(const Record& r) override {
    // Indexed by the number of the facade's level, so the order must follow Level from trace = 0
    // to off = 5; warn, 3, picks the fourth entry.
    static constexpr spdlog::level::level_enum map[] = {spdlog::level::trace, spdlog::level::debug,
                                                        spdlog::level::info,  spdlog::level::warn,
                                                        spdlog::level::err,   spdlog::level::off};
    logger_->log(map[static_cast<int>(r.level)], "{} {} {}", level_name(r.level), r.target, r.message);
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};
}  // namespace

std::shared_ptr<Sink> make_rotating_file_sink(const std::filesystem::path& path, std::size_t max_bytes, std::size_t keep) {
  return std::make_shared<SpdlogSink>(
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, keep));
}

std::shared_ptr<Sink> make_stderr_sink() {
  return std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

ApplicationLog start_application_log(const std::filesystem::path& folder, bool to_stderr) {
  ApplicationLog out;
  const char* asked = std::getenv(kLevelVariable);
  // An unset or empty variable counts as info; parsed stays empty only for a text parse_level
  // refuses, which the warning at the end relies on.
  const std::optional<Level> parsed = asked && *asked ? parse_level(asked) : std::optional<Level>(Level::info);
  out.level = parsed.value_or(Level::info);

  std::string file_error;
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      file_error = ec.message();
    } else {
      try {
        // spdlog throws when it cannot open the file, so out.file is set only once the sink exists
        // and stays empty otherwise, which then brings in standard error.
        out.sinks.push_back(make_rotating_file_sink(folder / kLogFileName));
        out.file = folder / kLogFileName;
      } catch (const std::exception& e) {
        file_error = e.what();
      }
    }
  }
  if (to_stderr || out.file.empty()) out.sinks.push_back(make_stderr_sink());
  for (const auto& sink : out.sinks) add_sink(sink);
  set_level(out.level);
  if (!file_error.empty())
    error(kLib, "the log file cannot be written in {}: {}", folder.string(), file_error);
  if (!parsed)
    warn(kLib, "{}={} is not a log level (trace, debug, info, warn, error, off): logging at info", kLevelVariable,
         asked);
  return out;
}

}  // namespace qm::log
