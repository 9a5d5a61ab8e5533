// The downloader against a real HTTPS server on 127.0.0.1 with a certificate made for the test.
// Test host names ("hub.test", "cdn.hub.test", ...) resolve through the policy's lookup table; the
// policy allows 127.0.0.0/8 and refuses every other special address, as the real one does.
#include "local_ai/download/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/ids.h"
#include "local_ai_download/https_server.h"
#include "local_ai_download/loopback_settings.h"
#include "records/records.h"
#include "support/kill_child.h"
#include "support/scoped_env.h"

namespace qm::local_ai::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::qm::test::ScopedEnv;

// A file that cannot be opened reads as an empty string here, so a test that has to tell a missing
// file from an empty one needs fs::exists as well.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file but makes no folders, so the folder must already exist. The tests
// use it to plant the part, validator and destination files that an earlier run would have left.
void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Collects the records a download sends on its channel.
class Events {
 public:
  // The returned channel holds a plain pointer to this object, so the Events must outlive the
  // download that uses it. Records may arrive on another thread than the test's, hence the lock;
  // the notify wakes wait_for_received.
  DlChannel channel() {
    return [this](const DlEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
      return true;
    };
  }
  // Hands out a copy taken under the lock, so callers can walk the records while a download on
  // another thread is still adding to them.
  std::vector<DlEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Compares records in their written form, so the tests that use it pin the exact field names and
  // order as well as the values.
  std::vector<std::string> json() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(rec::write(e));
    return out;
  }
  std::vector<DlEvent::Progress> progress() {
    std::vector<DlEvent::Progress> out;
    for (const auto& e : all())
      if (auto* p = std::get_if<DlEvent::Progress>(&e.kind)) out.push_back(*p);
    return out;
  }
  // Works by leaving out the two running kinds, progress and checking. A new kind of record would
  // therefore turn up here, and in the tests that expect one single end, until it is excluded too.
  std::vector<std::string> ends() {  // the done, cancelled and error records
    std::vector<std::string> out;
    for (const auto& e : all())
      if (!std::holds_alternative<DlEvent::Progress>(e.kind) && !std::holds_alternative<DlEvent::Checking>(e.kind))
        out.push_back(rec::write(e));
    return out;
  }
  // Waits until a progress record reports at least `bytes` received.
  bool wait_for_received(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // The predicate looks through the whole history and is tried before the first wait, so a
    // record that arrived before the call counts as well. After 20 seconds without a match the
    // result is false, which callers turn into a failed assertion instead of a hanging test.
    return changed_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_)
        if (auto* p = std::get_if<DlEvent::Progress>(&e.kind); p && p->received >= bytes) return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DlEvent> events_;
};

// A forward proxy on 127.0.0.1 that tunnels every CONNECT to the test server, whatever name it asks
// for (it stands in for the proxy the system's settings name).
class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t target_port) : target_port_(target_port) {
    namespace asio = boost::asio;
    // Port 0 lets the system choose a free port, which port() reads back from the bound socket.
    // The socket already listens before the accepting thread starts, so a client may connect as
    // soon as the constructor returns.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accepting_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket client(io_);
        boost::system::error_code ec;
        acceptor_.accept(client, ec);
        // The lock is taken after accept returns, and stopping_ is looked at before the result of
        // the accept. That way the wake-up caused by the destructor ends the loop, while an
        // ordinary accept error just leads to another round.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!ec) tunnels_.emplace_back([this, c = std::move(client)]() mutable { tunnel(std::move(c)); });
      }
    });
  }
  ~ConnectProxy() {
    {
      // stopping_ is set in the same locked block as the shutdown that wakes the blocked accept,
      // so the accepting thread finds the flag set when it gets the lock. The block ends before
      // the joins because the threads being joined need this mutex themselves.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accepting thread is joined first because it is the one that adds to tunnels_. Once it
    // has ended, the vector can be walked without the lock.
    accepting_.join();
    for (auto& t : tunnels_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Serves one client on its own thread: reads the request up to the blank line, connects to the
  // test server whatever name was asked for, answers 200 and then copies bytes both ways until one
  // side ends or an error occurs. The copied bytes stay encrypted, so the client's TLS session is
  // with the test server itself.
  void tunnel(boost::asio::ip::tcp::socket client) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n", ec);
    if (ec) return;
    std::string line;
    std::istream in(&head);
    std::getline(in, line);
    asio::ip::tcp::socket server(io_);
    server.connect({asio::ip::make_address("127.0.0.1"), target_port_}, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      // getline stops at the line feed and leaves the carriage return, which is cut off here. The
      // line is recorded before the 200 answer goes out, so a test whose download has succeeded is
      // certain to find it in request_lines().
      lines_.push_back(line.substr(0, line.find('\r')));
      fds_.push_back(client.native_handle());
      fds_.push_back(server.native_handle());
    }
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {server.native_handle(), POLLIN, 0}};
    char buffer[65536];
    // The 30000 is in milliseconds: a tunnel with no traffic in either direction for 30 seconds
    // ends. A set ec means the 200 answer could not be sent, and the loop is then skipped.
    while (!ec && ::poll(fds, 2, 30000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors also set revents, not just readable data. The read below then
        // returns 0 or less and closes the tunnel, so there is no need to test for POLLIN.
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        // send may take fewer bytes than offered, so the rest is offered again until the whole
        // read is passed on. fds[1 - i] is the opposite side: data read from the client (0) goes
        // to the server (1) and the other way round. MSG_NOSIGNAL turns a closed peer into an
        // error result instead of a SIGPIPE that would end the test program.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::send(fds[1 - i].fd, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  uint16_t target_port_;
  // Must stay declared before acceptor_, which is built from it; members are constructed in
  // declaration order and destroyed in reverse.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread accepting_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::thread> tunnels_;
  std::vector<int> fds_;
  std::vector<std::string> lines_;
};

// The names the test certificate is valid for. A wildcard does not cover the bare domain, so
// hub.test and maker.test are listed beside their wildcards. A new test host has to be matched
// here and also be known to the lookup in loopback_policy().
const std::vector<std::string> kNames = {"hub.test", "*.hub.test", "maker.test", "*.maker.test", "files.custom.test"};

// Gives each test its own folder, certificate, HTTPS server, registry and record collector, so
// nothing carries over between tests. run() drives the registered download with these, and a test
// changes settings_ or plants files before calling it.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps test processes that run at the same time apart. The
    // killed-child test depends on this, as the child builds this same fixture while its parent's
    // is still in use.
    dir_ = fs::temp_directory_path() / ("qm-download-test-" + uuid_v4());
    fs::create_directories(dir_ / "models");
    // The certificate comes first because the server is started with it and the client is told to
    // trust it through ca_file.
    cert_ = test::make_test_cert(dir_ / "tls", kNames);
    server_ = std::make_unique<test::HttpsServer>(cert_);
    settings_.client.ca_file = cert_.cert.string();
    // Keeps proxy variables of the computer running the tests from diverting the requests; the
    // proxy test turns it back on after setting its own.
    settings_.client.system_proxy = false;
    settings_.client.policy = loopback_policy();
    settings_.stall_limit = 5s;
    // The old value is copied into a string because the setenv that follows may invalidate the
    // pointer getenv returned. An unset variable is remembered as nullopt, so TearDown can unset
    // it again rather than leave it empty.
    old_data_home_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    // The server is stopped before its folder, which holds the certificate files, is removed.
    server_->stop();
    if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }

  // The test hub: hub.test, its sub-domains and the maker's domain on 127.0.0.1; "private.hub.test"
  // on a private address; loopback allowed, every other special address refused.
  HostPolicy loopback_policy() {
    HostPolicy policy;
    policy.hub_host = "hub.test";
    policy.maker_domain = "maker.test";
    policy.lookup = [](const std::string& name) -> Result<std::vector<IpAddress>> {
      // Has to come before the suffix test below, since private.hub.test also ends in .hub.test
      // and would otherwise resolve to 127.0.0.1.
      if (name == "private.hub.test") return std::vector<IpAddress>{boost::asio::ip::make_address("10.0.0.5")};
      // files.custom.test is neither a hub nor a maker name; it resolves so that custom downloads
      // can be tried. Names outside this list fail like an unknown host.
      if (name == "hub.test" || name.ends_with(".hub.test") || name == "maker.test" || name == "files.custom.test")
        return std::vector<IpAddress>{boost::asio::ip::make_address("127.0.0.1")};
      return fail("Name or service not known");
    };
    policy.refused = test::refused_except_loopback;
    return policy;
  }

  // The server's port is chosen at run time, so URLs and expected messages are built through this
  // function instead of being written out.
  std::string url(const std::string& path, const std::string& host = "hub.test") {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }
  DownloadSpec spec(const std::string& path, const std::string& file = "model.gguf") {
    DownloadSpec s;
    s.url = url(path);
    s.file = file;
    return s;
  }
  fs::path dest(const std::string& name = "model.gguf") { return dir_ / "models" / name; }
  // The bytes received so far are kept beside the destination: model.gguf is collected in
  // model.gguf.part, with its validator in model.gguf.part.validator. The tests plant and inspect
  // these exact names, so a changed naming rule has to be followed here.
  fs::path part(const std::string& name = "model.gguf") { return dir_ / "models" / (name + ".part"); }
  fs::path validator(const std::string& name = "model.gguf") { return validator_path(part(name)); }

  // Registers the download under the bare file name of the destination. The records go to events_,
  // which collects across calls, so a test that runs twice sees the records of both runs together.
  Status run(const DownloadSpec& s, const fs::path& destination) {
    return download_registered(registry_, destination.filename().string(), s, destination, events_.channel(), settings_);
  }
  Status run(const DownloadSpec& s) { return run(s, dest()); }

  fs::path dir_;
  test::TestCert cert_;
  std::unique_ptr<test::HttpsServer> server_;
  DownloadSettings settings_;
  DownloadRegistry registry_{"download registry"};
  Events events_;
  std::optional<std::string> old_data_home_;
};

// --- The pure decisions --------------------------------------------------------------------

TEST(DownloadRules, ResumePlan) {
  // The arguments are the bytes held, whether a digest is expected, and the stored validator. With
  // nothing held there is nothing to continue, even when a digest and a validator are both there.
  EXPECT_EQ(resume_plan(0, true, "v"), std::nullopt);
  // With a digest the finished file is verified anyway, so the plan carries the offset alone and
  // leaves the validator out. Without a digest the validator must go along, and with neither of
  // them the download starts over.
  EXPECT_EQ(resume_plan(10, true, "\"v\""), (ResumePlan{10, std::nullopt}));
  EXPECT_EQ(resume_plan(10, false, "\"v\""), (ResumePlan{10, "\"v\""}));
  EXPECT_EQ(resume_plan(10, false, std::nullopt), std::nullopt);
}

// With bytes held, a 206 is accepted when its range begins at the held count: with 100 held,
// "bytes 100-199/200" proceeds, while "bytes 0-199/200" or an unreadable range needs a new
// request. Another 2xx answer already carries a whole body, so that response is used from byte
// zero. Statuses such as 301, 404 and 500 are errors.
TEST(DownloadRules, ResumeDecision) {
  using D = ResumeDecision;
  struct Case {
    long status;
    std::optional<std::string> range;
    // Size of the part file in bytes. Zero means no range was asked for, so a 206 proceeds
    // whatever range it names and a 416 is a plain HTTP error.
    uint64_t held;
    bool digest;
    D want;
  };
  const Case cases[] = {
      {416, "bytes */100", 100, true, D::complete},
      {416, " bytes */ 100 ", 100, true, D::complete},
      {416, "bytes */100", 100, false, D::restart_new_request},
      {416, "bytes */99", 100, true, D::restart_new_request},
      {416, std::nullopt, 100, true, D::restart_new_request},
      {200, std::nullopt, 0, false, D::proceed},
      {206, "bytes 5-9/10", 0, false, D::proceed},
      {404, std::nullopt, 0, true, D::http_error},
      {416, "bytes */0", 0, true, D::http_error},
      {206, "bytes 100-199/200", 100, false, D::proceed},
      {206, "bytes +100 -199/200", 100, false, D::proceed},
      {206, "bytes 0-199/200", 100, false, D::restart_new_request},
      {206, "100-199/200", 100, false, D::restart_new_request},
      {206, std::nullopt, 100, false, D::restart_new_request},
      {206, "bytes x-199/200", 100, true, D::restart_new_request},
      {200, std::nullopt, 100, false, D::restart_with_response},
      {204, std::nullopt, 100, false, D::restart_with_response},
      {500, std::nullopt, 100, false, D::http_error},
      {301, std::nullopt, 100, true, D::http_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.range.value_or("-") + " held " + std::to_string(c.held));
    EXPECT_EQ(resume_decision(c.status, c.range ? std::optional<std::string_view>(*c.range) : std::nullopt, c.held, c.digest),
              c.want);
  }
}

// A strong ETag wins and is trimmed of blanks. A weak one (W/ prefix) or one with bytes outside
// ASCII is passed over for Last-Modified, and if that is absent too there is no validator.
// If-Range needs a strong validator, because a weak tag does not promise identical bytes.
TEST(DownloadRules, PickValidator) {
  auto head = [](std::vector<std::pair<std::string, std::string>> headers) {
    ResponseHead h;
    h.status = 200;
    h.headers = std::move(headers);
    return h;
  };
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  EXPECT_EQ(pick_validator(head({{"etag", " \"abc\" "}, {"last-modified", date}})), "\"abc\"");
  EXPECT_EQ(pick_validator(head({{"etag", "W/\"abc\""}, {"last-modified", date}})), date);
  EXPECT_EQ(pick_validator(head({{"etag", "W/\"abc\""}})), std::nullopt);
  EXPECT_EQ(pick_validator(head({{"etag", "\"caf\xc3\xa9\""}, {"last-modified", date}})), date);
  EXPECT_EQ(pick_validator(head({})), std::nullopt);
}

TEST(DownloadRules, TokenGoesOnlyToTheHub) {
  const HostPolicy& policy = strict_host_policy();
  DownloadSpec s;
  s.token = "hf_secret";
  // Captures s by reference, so the empty token set further down applies to the calls after it.
  // The host rule is tested on the built request alone, with no network involved.
  auto for_url = [&](const std::string& text) {
    return build_download_request(s, parse_url(text).value(), std::nullopt, policy).authorization;
  };
  EXPECT_EQ(for_url("https://huggingface.co/a"), "Bearer hf_secret");
  EXPECT_EQ(for_url("https://cdn-lfs.huggingface.co/a"), "Bearer hf_secret");
  EXPECT_EQ(for_url("https://quillmoor.app/a"), std::nullopt);
  EXPECT_EQ(for_url("https://files.example.org/a"), std::nullopt);
  // An empty token counts as no token: the header is left out instead of being sent as "Bearer "
  // with nothing behind it.
  s.token = "";
  EXPECT_EQ(for_url("https://huggingface.co/a"), std::nullopt);

  DownloadSpec plain;
  auto request = build_download_request(plain, parse_url("https://huggingface.co/a").value(), ResumePlan{42, "\"v\""}, policy);
  // ElementsAre also fixes the order and the absence of further headers: a plan of 42 held bytes
  // asks for everything from offset 42, the 43rd byte, to the end.
  EXPECT_THAT(request.headers, ElementsAre(std::pair<std::string, std::string>("Range", "bytes=42-"),
                                           std::pair<std::string, std::string>("If-Range", "\"v\"")));
}

TEST(DownloadRules, CustomDownloadNeedsAUserModel) {
  // The returned value repeats whether another host may be used: true for a user's model that asks
  // for it, false for a listed model that does not ask. A listed model that asks is an error, not
  // a silent false.
  EXPECT_EQ(check_custom_download("custom-mine", true).value(), true);
  EXPECT_EQ(check_custom_download("whisper-small", false).value(), false);
  auto refused = check_custom_download("whisper-small", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "only a model you added can download from another host: whisper-small");
}

TEST(DownloadRules, ValidatorPath) {
  EXPECT_EQ(validator_path("/m/a.gguf.part"), fs::path("/m/a.gguf.part.validator"));
}

// --- Whole downloads -----------------------------------------------------------------------

TEST_F(Download, FreshDownloadLandsUnderItsNameAndReportsProgress) {
  // The odd 123 bytes keep the size off a 1 MiB boundary, so the last record cannot come from the
  // regular spacing alone. 5 * 1048576 + 123 is the 5243003 expected further down.
  const auto content = test::Content::pattern(5 * kMiB + 123);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  ASSERT_TRUE(run(spec("/m")));

  EXPECT_EQ(read_all(dest()), content.all());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(validator()));

  const auto progress = events_.progress();
  ASSERT_GE(progress.size(), 2u);
  // The first record is sent before body bytes are counted, yet it already knows the total from
  // the announced length.
  EXPECT_EQ(progress.front().received, 0u);
  EXPECT_EQ(progress.front().total, content.size);
  // Records are spaced by at least 1 MiB unless 250 ms passed; the last one is complete.
  EXPECT_LE(progress.size(), 5u + 2u + 10u);
  EXPECT_EQ(progress.back().received, content.size);
  EXPECT_EQ(progress.back().total, content.size);
  EXPECT_THAT(events_.ends(), ElementsAre(R"({"type":"done","file":"model.gguf"})"));
  // The record just before the end must be the complete progress record, so a listener reaches 100
  // percent before it is told the download is done. The assertion on at least two progress records
  // keeps this index in range.
  EXPECT_EQ(rec::write(events_.all()[events_.all().size() - 2]),
            R"({"type":"progress","received":5243003,"total":5243003})");

  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), "Quillmoor-LocalAI");
  EXPECT_EQ(requests[0].header("range"), std::nullopt);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  // The entry is removed once the download ends; if it stayed, the next download under the same
  // name would be refused as already in progress.
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(Download, ProgressOfALengthlessBodyHasNoTotal) {
  const auto content = test::Content::pattern(300000);
  // A chunked body announces no length, so the total is null at the start. When the body has ended
  // its size is known, and the last record gives the received count as the total as well.
  server_->serve_file("/m", content, test::FileOptions().chunked());
  ASSERT_TRUE(run(spec("/m")));
  const auto progress = events_.progress();
  EXPECT_EQ(rec::write(DlEvent{progress.front()}), R"({"type":"progress","received":0,"total":null})");
  EXPECT_EQ(progress.back().received, content.size);
  EXPECT_EQ(progress.back().total, content.size);
  EXPECT_EQ(read_all(dest()), content.all());
}

TEST_F(Download, ExistingDestinationIsDoneWithoutTouchingTheNetwork) {
  // The content differs from anything the server could send, and /m is not even set up there. An
  // existing destination is taken as finished, without a request or a progress record.
  write_all(dest(), "already here");
  ASSERT_TRUE(run(spec("/m")));
  EXPECT_THAT(events_.json(), ElementsAre(R"({"type":"done","file":"model.gguf"})"));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(read_all(dest()), "already here");
}

TEST_F(Download, DigestIsCheckedInAnyCaseAndWithBlanks) {
  const auto content = test::Content::pattern(2 * kMiB);
  server_->serve_file("/m", content);
  auto s = spec("/m");
  std::string upper = content.sha256();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Digests pasted from elsewhere may be in capitals or carry blanks and a line end, so the
  // comparison has to ignore both. The content itself is unchanged, so this run must succeed.
  s.sha256 = "  " + upper + "\n";
  ASSERT_TRUE(run(s));
  EXPECT_EQ(read_all(dest()), content.all());
}

TEST_F(Download, DigestMismatchRemovesThePartAndTheNextAttemptStartsOver) {
  const auto content = test::Content::pattern(kMiB + 7);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  auto s = spec("/m");
  // Well formed, with 64 hex digits, but not the digest of this content. The download itself
  // succeeds and the final check fails.
  s.sha256 = std::string(64, 'a');
  auto failed = run(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "checksum mismatch for model.gguf: expected " + std::string(64, 'a') + ", got " +
                                  content.sha256());
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(validator()));
  EXPECT_THAT(events_.ends(), ElementsAre(rec::write(DlEvent{DlEvent::Error{failed.message()}})));

  s.sha256 = content.sha256();
  ASSERT_TRUE(run(s));
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  // No range the second time: the bytes of the failed attempt were removed with their validator.
  // Had they stayed, the second run would have resumed from content already found wrong and failed
  // in the same way.
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
}

TEST_F(Download, ResumesWithRangeAndValidatorAfterTheStreamBroke) {
  const auto content = test::Content::pattern(4 * kMiB + 11);
  // times(1) limits the break to the first request, so the second run gets a normal answer from
  // the same path.
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\"").drop_after(2 * kMiB + 5).times(1));
  auto broken = run(spec("/m"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.message(), StartsWith("download stream: error reading response body for url (" + url("/m") + "): "));
  EXPECT_FALSE(fs::exists(dest()));
  // Read before the second run, which appends to the part and then moves it away. The exact count
  // is left open because it depends on how much arrived before the connection broke; the test asks
  // that the kept bytes are a true beginning of the file.
  const uint64_t kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(read_all(part()), content.bytes(0, kept));
  EXPECT_EQ(read_all(validator()), "\"v1\"");

  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), content.all());
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(validator()));
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
  // No digest is set here, so If-Range is what protects the join: the server continues with a 206
  // if the file is still the same version, and otherwise sends the whole new file.
  EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
  // The continued download counts the kept bytes as received.
  const auto progress = events_.progress();
  const auto first_of_second = std::find_if(progress.begin(), progress.end(),
                                            [&](const DlEvent::Progress& p) { return p.received == kept; });
  ASSERT_NE(first_of_second, progress.end());
  EXPECT_EQ(first_of_second->total, content.size);
}

TEST_F(Download, ChangedFileOnTheServerReplacesThePartFromByteZero) {
  const auto old_content = test::Content::pattern(3 * kMiB, 7);
  const auto new_content = test::Content::pattern(2 * kMiB + 1, 8);
  write_all(part(), old_content.bytes(0, kMiB));
  // The stored validator ends in a line feed here, while the If-Range header checked below does
  // not: blanks around it are trimmed on reading, since a line feed inside a header value would be
  // invalid.
  write_all(validator(), "\"old\"\n");
  // The cut leaves at most half a MiB of the new file where 1 MiB of the old one was. If the part
  // were not emptied before writing, the old tail would remain and the comparison with the new
  // content would fail.
  server_->serve_file("/m", new_content, test::FileOptions().etag("\"new\"").drop_after(kMiB / 2).times(1));

  // The server answers the whole new file (200), cut short: the part file now holds the new
  // version's beginning and the validator names it.
  ASSERT_FALSE(run(spec("/m")));
  EXPECT_EQ(read_all(validator()), "\"new\"");
  EXPECT_EQ(read_all(part()), new_content.bytes(0, fs::file_size(part())));

  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), new_content.all());
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(kMiB) + "-");
  EXPECT_EQ(requests[0].header("if-range"), "\"old\"");
}

TEST_F(Download, RangeAnsweredFromAnotherStartAsksAgainWithoutRange) {
  const auto content = test::Content::pattern(2 * kMiB);
  write_all(part(), content.bytes(0, 1000));
  write_all(validator(), "\"v1\"");
  // The server claims the range starts at 0 although byte 1000 was asked for. Appending that body
  // would put the bytes in the wrong place, so the same run drops its range and asks once more,
  // which makes two requests.
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\"").claim_start(0));
  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), content.all());
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=1000-");
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
  EXPECT_EQ(requests[1].header("if-range"), std::nullopt);
}

TEST_F(Download, CompletePartWithDigestFinishesOnA416WithoutABody) {
  const auto content = test::Content::pattern(3 * kMiB + 1);
  // The part already holds the whole file, so the request asks for a range starting at its end and
  // the server answers 416 with the full size. Size and digest both match, so one request finishes
  // the download without a body.
  write_all(part(), content.all());
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  auto s = spec("/m");
  s.sha256 = content.sha256();
  ASSERT_TRUE(run(s));
  EXPECT_EQ(read_all(dest()), content.all());
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(content.size) + "-");
  EXPECT_EQ(requests[0].header("if-range"), std::nullopt);
  EXPECT_EQ(rec::write(DlEvent{events_.progress().back()}),
            R"({"type":"progress","received":3145729,"total":3145729})");
}

TEST_F(Download, CompletePartWithoutDigestStartsOverOnA416) {
  const auto content = test::Content::pattern(kMiB);
  write_all(part(), content.all());
  // Even a matching validator is not enough for a full part: a 416 gives no confirmation that the
  // held bytes are right, and there is no digest to check them with. The run therefore asks again
  // without a range and downloads everything.
  write_all(validator(), "\"v1\"");
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), content.all());
  const auto requests = server_->requests_for("/m");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), std::nullopt);
}

TEST_F(Download, PartWithoutDigestOrValidatorIsOverwritten) {
  const auto content = test::Content::pattern(kMiB + 3);
  // These bytes cannot be tied to any version of the file, so they must not be continued. The
  // plain request and the equal content show that all 5000 of them are gone.
  write_all(part(), std::string(5000, 'z'));
  server_->serve_file("/m", content);
  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), content.all());
  EXPECT_EQ(server_->requests_for("/m")[0].header("range"), std::nullopt);
}

TEST_F(Download, ReadingBackAPartSendsCheckingRecords) {
  settings_.progress_interval = 0ms;  // a record after every read
  const auto content = test::Content::pattern(3 * kMiB + 5);
  write_all(part(), content.bytes(0, 2 * kMiB + 1));
  // With a digest, the kept part is read back first, because the hash has to cover the bytes from
  // earlier runs too. The part has 2 * 1048576 + 1 = 2097153 bytes and is read 1 MiB at a time,
  // hence three records, the last one for a single byte.
  server_->serve_file("/m", content);
  auto s = spec("/m");
  s.sha256 = content.sha256();
  ASSERT_TRUE(run(s));
  std::vector<std::string> checking;
  for (const auto& e : events_.all())
    if (std::holds_alternative<DlEvent::Checking>(e.kind)) checking.push_back(rec::write(e));
  EXPECT_THAT(checking, ElementsAre(R"({"type":"checking","received":1048576,"total":2097153})",
                                    R"({"type":"checking","received":2097152,"total":2097153})",
                                    R"({"type":"checking","received":2097153,"total":2097153})"));
  EXPECT_EQ(read_all(dest()), content.all());
}

TEST_F(Download, WeakEtagKeepsLastModifiedOrNothing) {
  const auto content = test::Content::pattern(2 * kMiB);
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  server_->serve_file("/weak-dated", content, test::FileOptions().etag("W/\"v1\"").last_modified(date).drop_after(kMiB).times(1));
  server_->serve_file("/weak", content, test::FileOptions().etag("W/\"v1\"").drop_after(kMiB).times(1));
  ASSERT_FALSE(run(spec("/weak-dated")));
  EXPECT_EQ(read_all(validator()), date);
  // Both paths are downloaded to the same destination, so the part and validator of the first run
  // must go; otherwise the second would not be a fresh start.
  fs::remove(part());
  fs::remove(validator());

  write_all(validator(), "\"stale\"");
  ASSERT_FALSE(run(spec("/weak")));  // a fresh start without a validator removes the stale one
  EXPECT_FALSE(fs::exists(validator()));
  EXPECT_TRUE(fs::exists(part()));
}

TEST_F(Download, StalledBodyFailsAndKeepsThePart) {
  settings_.stall_limit = 1s;
  const auto content = test::Content::pattern(3 * kMiB);
  // The server sends 1 MiB and then goes silent with the connection open, so the end comes from
  // the stall limit and not from a broken stream. The first MiB must be in the part file, ready
  // for a later resume.
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\"").stall_after(kMiB));
  auto stalled = run(spec("/m"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.message(), "download stalled: no data for 1s");
  EXPECT_EQ(read_all(part()), content.bytes(0, kMiB));
  EXPECT_EQ(read_all(validator()), "\"v1\"");
  EXPECT_THAT(events_.ends(), ElementsAre(R"({"type":"error","message":"download stalled: no data for 1s"})"));
}

TEST_F(Download, ShorterBodyThanAnnouncedIsAStreamError) {
  const auto content = test::Content::pattern(kMiB);
  server_->serve_file("/m", content, test::FileOptions().drop_after(4000).announce(2 * kMiB));
  auto cut = run(spec("/m"));
  ASSERT_FALSE(cut);
  // Just the prefix is compared, as the rest of the text comes from the layers below. The 4000
  // bytes that did arrive are kept, like after any other broken stream.
  EXPECT_THAT(cut.message(), StartsWith("download stream: "));
  EXPECT_EQ(read_all(part()), content.bytes(0, 4000));
}

// HTTP framing ends the body at the announced length: what comes after it is not part of the file.
TEST_F(Download, BytesBeyondTheAnnouncedLengthNeverReachTheFile) {
  const auto content = test::Content::pattern(1000);
  server_->serve_file("/m", content, test::FileOptions().extra_bytes(1));
  auto s = spec("/m");
  // The digest makes the test strict: one byte too many in the file would change the hash and fail
  // the run.
  s.sha256 = content.sha256();
  ASSERT_TRUE(run(s));
  EXPECT_EQ(read_all(dest()), content.all());
}

TEST_F(Download, HttpStatusErrorsNameTheStatus) {
  server_->answer("/missing", 404);
  server_->answer("/broken", 503);
  auto missing = run(spec("/missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "download failed: HTTP 404 Not Found");
  // An error status is handled before the part file is opened, so the server's error page cannot
  // end up in it and be mistaken for the beginning of the model.
  EXPECT_FALSE(fs::exists(part()));
  auto broken = run(spec("/broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.message(), "download failed: HTTP 503 Service Unavailable");
}

TEST_F(Download, AnnouncedSizeAbove256GiBIsRefusedBeforeTheBody) {
  // Just the announced length is too large, by the smallest possible amount of one byte; the real
  // content is 4096 bytes. The refusal therefore has to come from the header.
  server_->serve_file("/huge", test::Content::pattern(4096), test::FileOptions().announce(kMaxFileBytes + 1));
  auto refused = run(spec("/huge"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "download refused: the file is larger than 256 GiB");
  EXPECT_FALSE(fs::exists(part()));
}

// A body without a length that grows past the largest file allowed. The limit is lowered to 1 GiB
// so the test stays quick; the rule is the same.
TEST_F(Download, BodyGrowingPastTheLimitIsRefusedAndRemoved) {
  settings_.max_file_bytes = 1ull << 30;
  // Chunked, so no length is known in advance and the limit can be applied only while bytes
  // arrive. The body is exactly one byte past the lowered limit. A refused file can never become
  // valid, so the part and its validator are removed instead of being kept for a resume.
  server_->serve_file("/endless", test::Content::pattern((1ull << 30) + 1), test::FileOptions().etag("\"v\"").chunked());
  auto refused = run(spec("/endless"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "download refused: the server sent more than 1 GiB");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(validator()));
}

TEST_F(Download, FilesNeverSeenFailTheRequest) {
  // Nothing listens there any more.
  const std::string gone = url("/m");
  // TearDown stops the server a second time, so stop() has to accept repeated calls.
  server_->stop();
  auto refused = run(spec("/m"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), StartsWith("download failed: error sending request for url (" + gone + "): "));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, UntrustedCertificateFailsTheRequest) {
  server_->serve_file("/m", test::Content::pattern(100));
  settings_.client.ca_file = (dir_ / "nothing-trusted.pem").string();
  // An empty file contains no certificate authority, so the server's certificate cannot be
  // verified and the handshake fails before a request is sent.
  write_all(settings_.client.ca_file, "");
  auto refused = run(spec("/m"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), StartsWith("download failed: error sending request for url ("));
}

TEST_F(Download, ConnectTimeoutEndsTheRequest) {
  // A listener that never accepts, with its queue already full: the handshake gets no answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 0 the queue holds next to nothing, and the connections opened below fill it.
  // Linux then leaves further connection attempts unanswered, which looks to the client like a
  // host that does not respond.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  // Gives the filling connections time to take their places in the queue before the download tries
  // to connect.
  std::this_thread::sleep_for(100ms);
  settings_.client.connect_timeout = 1s;
  auto s = spec("/m");
  s.url = "https://hub.test:" + std::to_string(ntohs(addr.sin_port)) + "/m";
  const auto started = std::chrono::steady_clock::now();
  auto refused = run(s);
  const auto took = std::chrono::steady_clock::now() - started;
  // The sockets are closed before the first assertion about the result, because a failing ASSERT
  // returns from the test at once and would leave them open.
  for (int f : fillers) ::close(f);
  ::close(listener);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), StartsWith("download failed: error sending request for url ("));
  EXPECT_LT(took, 10s);
}

TEST_F(Download, PartFileThatCannotBeOpenedOrValidatorThatCannotBeKept) {
  server_->serve_file("/m", test::Content::pattern(1000), test::FileOptions().etag("\"v1\""));
  auto no_folder = run(spec("/m"), dir_ / "missing" / "model.gguf");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.message(), "open partial file: No such file or directory");

  // A folder occupies the temporary name that the validator is written under, so writing it fails.
  // The download must then end with an error, since a part kept without its validator could not be
  // resumed without a digest.
  fs::create_directories(dir_ / "models" / "model.gguf.part.validator.tmp");
  auto no_validator = run(spec("/m"));
  ASSERT_FALSE(no_validator);
  EXPECT_EQ(no_validator.message(), "keep the download's validator: Is a directory");
  EXPECT_FALSE(fs::exists(dest()));
}

// The disk refuses more bytes (the file-size limit stands in for a full disk).
TEST_F(Download, WriteFailureKeepsWhatWasWritten) {
  const auto content = test::Content::pattern(3 * kMiB);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  struct sigaction ignore{}, old_action{};
  // Going past the file-size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an ordinary error, and that is what the download has to handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, to 1.5 MiB; the hard limit stays, so an unprivileged process
  // may raise it again afterwards. Limit and signal handling are restored right after the run,
  // before an assertion can leave the test.
  small.rlim_cur = kMiB + kMiB / 2;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = run(spec("/m"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "write failed: File too large");
  // Exactly 1.5 MiB must remain: the write that hit the limit still stored its first bytes, and
  // these count as kept.
  EXPECT_EQ(read_all(part()), content.bytes(0, kMiB + kMiB / 2));
  EXPECT_EQ(read_all(validator()), "\"v1\"");
}

TEST_F(Download, FailedRenameKeepsTheCompletePart) {
  const auto content = test::Content::pattern(1000);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  fs::create_directories(dest() / "occupied");  // the destination is a folder that is not empty
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto s = spec("/m");
  // Calls the inner function directly, past the registry, so the test has to supply the cancel
  // flag itself.
  auto failed = download_file(parse_url(s.url).value(), part(), dest(), s, cancel, events_.channel(), settings_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.message(), StartsWith("finalize download: "));
  // All bytes arrived and just the move into place failed. Part and validator stay, so a later run
  // does not have to fetch everything again.
  EXPECT_EQ(read_all(part()), content.all());
  EXPECT_EQ(read_all(validator()), "\"v1\"");
}

TEST_F(Download, NameWithoutFinalComponent) {
  // A path ending in ".." names no file, so neither a part file nor a registry key can be derived
  // from it. The refusal comes before the first record.
  auto refused = run(spec("/m"), dir_ / "models" / "absent" / "..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "no file name");
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(Download, RefusedUrlFailsBeforeAnythingIsRegistered) {
  auto s = spec("/m");
  s.url = url("/m", "elsewhere.example");
  auto refused = run(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "model downloads are restricted to hub.test (got elsewhere.example)");
  // Refusals that come before registration are reported through the returned status alone; the
  // channel stays silent.
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(server_->requests().empty());

  // The program's own policy refuses the loopback name outright.
  auto strict = check_download_url(url("/m"), false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.message(), "model downloads are restricted to huggingface.co (got hub.test)");
}

TEST_F(Download, HubNameOnThisComputerIsRefusedByTheStrictResolver) {
  settings_.client.policy.refused = is_special_address;  // the program's rule: loopback refused too
  server_->serve_file("/m", test::Content::pattern(100));
  auto s = spec("/m");
  // The name lies under the hub's domain, so the check of the URL lets it through, and the lookup
  // then gives 127.0.0.1. The refusal has to come from the check of the resolved address, before
  // any connection is made.
  s.url = url("/m", "local.hub.test");
  auto refused = run(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "download failed: error sending request for url (" + s.url +
                                   "): local.hub.test is on this computer or a private network, which model "
                                   "downloads may not use");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(validator()));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Download, RedirectsAreFollowedAndTheTokenStaysOnTheHub) {
  const auto content = test::Content::pattern(kMiB + 17);
  server_->redirect("/start", url("/next", "cdn.hub.test"));
  server_->redirect("/next", "/file", 307);  // relative to the redirecting URL
  server_->serve_file("/file", content);
  auto s = spec("/start");
  s.token = "hf_secret";
  ASSERT_TRUE(run(s));
  EXPECT_EQ(read_all(dest()), content.all());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer hf_secret");
  EXPECT_EQ(requests[0].header("host"), "hub.test:" + std::to_string(server_->port()));
  // The redirect leads to another host, so the token is dropped even though cdn.hub.test belongs
  // to the hub's domain. The next hop stays on that host and does not get the token back.
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("host"), "cdn.hub.test:" + std::to_string(server_->port()));
  EXPECT_EQ(requests[2].header("authorization"), std::nullopt);
}

TEST_F(Download, TokenIsNeverSentToTheMakerOrACustomHost) {
  server_->serve_file("/m", test::Content::pattern(100));
  server_->serve_file("/c", test::Content::pattern(100));
  auto maker = spec("/m");
  maker.url = url("/m", "maker.test");
  maker.token = "hf_secret";
  ASSERT_TRUE(run(maker));
  auto custom = spec("/c", "other.gguf");
  custom.url = url("/c", "files.custom.test");
  custom.token = "hf_secret";
  // Allows a host that belongs to neither the hub nor the maker. The token must stay out of the
  // request in this case too.
  custom.custom = true;
  ASSERT_TRUE(run(custom, dest("other.gguf")));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST_F(Download, TokenThatWouldBreakTheHeaderIsRefused) {
  server_->serve_file("/m", test::Content::pattern(100));
  auto s = spec("/m");
  // The line break would start a header of its own if the token were sent as it stands. The
  // request is refused while it is being built, and the message names the URL but not the token.
  s.token = "abc\r\nX-Injected: 1";
  auto refused = run(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(),
            "download failed: error building request for url (" + s.url + "): invalid header value");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Download, RedirectToAPrivateAddressIsStopped) {
  // A literal address needs no name lookup, so the redirect rule itself has to recognise it; the
  // message speaks of following a redirect.
  server_->redirect("/m", "https://192.168.0.1/model.gguf");
  auto stopped = run(spec("/m"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.message(),
            "download failed: error following redirect for url (https://192.168.0.1/model.gguf): redirected to a "
            "host model downloads may not use (192.168.0.1)");
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, RedirectToANameOnAPrivateNetworkIsRefusedByTheResolver) {
  // This target has a permitted name, so the redirect is followed, and the refusal comes when the
  // name resolves to 10.0.0.5. That is why the message speaks of sending a request, unlike the one
  // for a literal address.
  server_->redirect("/m", url("/m", "private.hub.test"));
  auto refused = run(spec("/m"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "download failed: error sending request for url (" + url("/m", "private.hub.test") +
                                   "): private.hub.test is on this computer or a private network, which model "
                                   "downloads may not use");
}

TEST_F(Download, RedirectToPlainHttpIsStopped) {
  // The host alone would be permitted; it is the step from https to http that stops the redirect.
  // The message still names the host.
  server_->redirect("/m", "http://cdn.hub.test/model.gguf");
  auto stopped = run(spec("/m"));
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.message(), HasSubstr("redirected to a host model downloads may not use (cdn.hub.test)"));
}

TEST_F(Download, NineRedirectsAreFollowedTheTenthIsNot) {
  const auto content = test::Content::pattern(100);
  // Builds the chain /hop0 to /hop10, where each of the ten links is one redirect and /hop10 is
  // the file.
  for (int i = 0; i < 10; ++i) server_->redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1));
  server_->serve_file("/hop10", content);
  server_->redirect("/nine", "/hop2");  // /hop2 ... /hop10: 8 more, 9 in all
  ASSERT_TRUE(run(spec("/nine")));
  EXPECT_EQ(read_all(dest()), content.all());

  // Without this the second run would find the destination in place and report done without
  // following a single redirect.
  fs::remove(dest());
  auto stopped = run(spec("/hop0"));  // 10 redirects
  ASSERT_FALSE(stopped);
  // The message names the target of the redirect that was one too many: nine hops lead to /hop9,
  // and the tenth would lead to /hop10.
  EXPECT_EQ(stopped.message(),
            "download failed: error following redirect for url (" + url("/hop10") + "): too many redirects");
}

TEST_F(Download, SystemProxySettingsCarryTheDownload) {
  const auto content = test::Content::pattern(kMiB + 1);
  server_->serve_file("/m", content);
  ConnectProxy proxy(server_->port());
  ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Either spelling of this variable could exempt the test host from the proxy, so both are
  // cleared for the length of the test.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  settings_.client.system_proxy = true;
  ASSERT_TRUE(run(spec("/m")));
  EXPECT_EQ(read_all(dest()), content.all());
  // The single CONNECT line carries the host name and not an address, so it is the proxy that
  // chooses where to connect.
  EXPECT_THAT(proxy.request_lines(),
              ElementsAre("CONNECT hub.test:" + std::to_string(server_->port()) + " HTTP/1.1"));

  // The guard still judges the names the download uses.
  auto s = spec("/m", "other.gguf");
  s.url = url("/m", "private.hub.test");
  auto refused = run(s, dest("other.gguf"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), HasSubstr("private.hub.test is on this computer or a private network"));
  // Still the one line from the first download: the private name is refused before the proxy is
  // asked to connect.
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

// --- The two commands ----------------------------------------------------------------------

class Commands : public Download {
 protected:
  // Lies below the XDG_DATA_HOME that SetUp points into the test's folder, so the commands do not
  // touch the user's own models. SetUp does not create it; the command has to.
  fs::path models() { return dir_ / "data" / "com.quillmoor.quillmoor" / "local-models"; }
};

TEST_F(Commands, DownloadModelPutsTheFileIntoTheModelsFolder) {
  const auto content = test::Content::pattern(kMiB);
  server_->serve_file("/a", content);
  auto s = spec("/a", "tiny.gguf");
  auto outcome = local_ai_download_model(registry_, s, events_.channel(), settings_);
  ASSERT_TRUE(outcome) << outcome.message();
  // The value tells whether the download was cancelled: false here, true in the cancel test.
  // Failures are reported as an error instead.
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(read_all(models() / "tiny.gguf"), content.all());
  EXPECT_THAT(events_.ends(), ElementsAre(R"({"type":"done","file":"tiny.gguf"})"));

  // Again: already there, one done record and no request.
  Events again;
  auto repeat = local_ai_download_model(registry_, s, again.channel(), settings_);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
  EXPECT_THAT(again.json(), ElementsAre(R"({"type":"done","file":"tiny.gguf"})"));
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Commands, RefusalsBeforeRegistrationSendNothing) {
  auto bad_name = spec("/a", "../evil.gguf");
  auto refused = local_ai_download_model(registry_, bad_name, events_.channel(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "invalid model file name: ../evil.gguf");
  auto bad_url = spec("/a", "ok.gguf");
  // The host is right and the scheme is wrong, which is why the message names hub.test twice.
  bad_url.url = "http://hub.test/a";
  refused = local_ai_download_model(registry_, bad_url, events_.channel(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "model downloads are restricted to hub.test (got hub.test)");
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(Commands, ModelsFolderThatCannotBeMade) {
  write_all(dir_ / "not-a-folder", "x");
  // Points the data folder at a regular file, below which no folder can be created. The error
  // comes before the download is registered, so no record is sent.
  ScopedEnv data_home("XDG_DATA_HOME", (dir_ / "not-a-folder").string());
  server_->serve_file("/a", test::Content::pattern(100));
  auto refused = local_ai_download_model(registry_, spec("/a", "a.gguf"), events_.channel(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), StartsWith("create models dir: "));
  EXPECT_TRUE(events_.all().empty());
}

TEST_F(Commands, CancelStopsARunningDownloadAndKeepsThePart) {
  const auto content = test::Content::pattern(4 * kMiB);
  server_->serve_file("/slow", content, test::FileOptions().etag("\"v1\"").stall_after(kMiB));
  // Well above the time the test needs, so the silent server does not trip the stall limit and the
  // run ends through the cancel.
  settings_.stall_limit = 30s;
  auto s = spec("/slow", "slow.gguf");
  auto running = std::async(std::launch::async, [&] { return local_ai_download_model(registry_, s, events_.channel(), settings_); });
  // Waiting for the full first MiB puts the download at a known point: it is registered,
  // everything the server will send has arrived, and the exact size of the part can be checked
  // below.
  ASSERT_TRUE(events_.wait_for_received(kMiB));

  // A second download of the same file is refused while the first runs, and sends nothing.
  Events second;
  auto busy = local_ai_download_model(registry_, s, second.channel(), settings_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.message(), "download already in progress: slow.gguf");
  EXPECT_TRUE(second.all().empty());

  // Cancelling a name that is not running succeeds and does nothing, so a caller need not know
  // whether the download has just ended.
  ASSERT_TRUE(local_ai_cancel_download(registry_, "not-running.gguf"));
  ASSERT_TRUE(local_ai_cancel_download(registry_, "slow.gguf"));
  auto outcome = running.get();
  ASSERT_TRUE(outcome) << outcome.message();
  EXPECT_TRUE(*outcome);
  EXPECT_THAT(events_.ends(), ElementsAre(R"({"type":"cancelled","file":"slow.gguf"})"));
  EXPECT_EQ(read_all(models() / "slow.gguf.part"), content.bytes(0, kMiB));
  EXPECT_FALSE(fs::exists(models() / "slow.gguf"));
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(Commands, EngineDownloadsAreKeyedByTheirDestination) {
  const auto content = test::Content::pattern(kMiB);
  server_->serve_file("/w", content, test::FileOptions().stall_after(kMiB / 2));
  settings_.stall_limit = 30s;
  const fs::path folder = dir_ / "models" / "stt" / "whisper";
  fs::create_directories(folder);
  auto s = spec("/w", "model.safetensors");
  auto running = std::async(std::launch::async, [&] { return download_model_file(registry_, folder, s, events_.channel(), settings_); });
  // Any progress record satisfies a count of 0, so this waits for the first one. It shows that the
  // download has started and is therefore registered.
  ASSERT_TRUE(events_.wait_for_received(0));
  // Keyed by the full path instead of the file name, so files that share the name
  // model.safetensors in different folders can be downloaded at the same time.
  const std::string key = (folder / "model.safetensors").string();
  // Checked before cancelling because a cancel with a wrong key also succeeds; without this a
  // changed key would show up only as a download that does not stop.
  ASSERT_EQ(registry_.lock().value()->count(key), 1u);
  ASSERT_TRUE(local_ai_cancel_download(registry_, key));
  ASSERT_TRUE(running.get());
  EXPECT_THAT(events_.ends(), ElementsAre(R"({"type":"cancelled","file":"model.safetensors"})"));

  auto refused = download_model_file(registry_, folder, spec("/w", "model.exe"), events_.channel(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "invalid model file name: model.exe");
}

TEST_F(Commands, PoisonedRegistry) {
  server_->serve_file("/a", test::Content::pattern(100));
  // From here on, taking the registry's lock yields an error. A download must report it and send
  // nothing, while a cancel still returns success.
  registry_.poison();
  auto refused = local_ai_download_model(registry_, spec("/a", "a.gguf"), events_.channel(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "download registry poisoned");
  EXPECT_TRUE(local_ai_cancel_download(registry_, "a.gguf"));  // does nothing, never fails
  EXPECT_TRUE(events_.all().empty());
  EXPECT_TRUE(server_->requests().empty());
}

// --- A download killed at a random moment ---------------------------------------------------
//
// The child is this test binary running Download.DISABLED_KilledChild against the parent's server
// (its port and certificate in the environment); the parent kills it with SIGKILL anywhere in the
// download and runs the same download again at once.

constexpr const char* kKillFolderVariable = "QM_DOWNLOAD_KILL_FOLDER";
constexpr const char* kKillPortVariable = "QM_DOWNLOAD_KILL_PORT";
constexpr const char* kKillCertVariable = "QM_DOWNLOAD_KILL_CERT";
// An empty value tells the child to run without a digest, as the child sets sha256 only when there
// is at least one character.
constexpr const char* kKillDigestVariable = "QM_DOWNLOAD_KILL_DIGEST";

// The DISABLED_ prefix keeps GoogleTest from running this on its own, where the variables would be
// missing. The child still builds its own fixture with a server it does not use; folder, port and
// certificate are taken from the parent.
TEST_F(Download, DISABLED_KilledChild) {
  const char* folder = std::getenv(kKillFolderVariable);
  const char* port = std::getenv(kKillPortVariable);
  const char* cert = std::getenv(kKillCertVariable);
  const char* digest = std::getenv(kKillDigestVariable);
  ASSERT_TRUE(folder && port && cert && digest);
  settings_.client.ca_file = cert;
  DownloadSpec s;
  // Written out instead of using url(), which would insert the port of the child's own server.
  s.url = std::string("https://hub.test:") + port + "/m";
  s.file = "model.gguf";
  if (*digest) s.sha256 = digest;
  write_all(fs::path(folder).parent_path() / "ready", "");  // the parent's clock starts here
  (void)run(s, fs::path(folder) / "model.gguf");
}

TEST_F(Download, WhatAKilledRunLeavesIsResumedOrCleanedByTheNextOne) {
  const auto content = test::Content::pattern(3 * kMiB + 5);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  // The validator is written under this name first, so a kill in between can leave the temporary
  // file behind.
  const fs::path validator_temp = validator().string() + ".tmp";
  struct Case {
    std::string name;
    bool digest;
    std::function<void()> leave;
    // How many requests the next run may make: 0 when the destination is already complete, 1 when
    // a part is resumed or confirmed. A value above 1 would mean that the run gave up the kept
    // bytes and started over.
    size_t requests;
  };
  // Each case plants the files that a kill at one particular moment leaves behind. The truncated
  // temporary validators must be ignored and removed; where there is no digest, the run has to
  // rely on the complete validator beside them.
  const Case cases[] = {
      {"killed after the file was put in place, before its validator was removed", false,
       [&] {
         write_all(dest(), content.all());
         write_all(validator(), "\"v1\"");
       },
       0},
      {"the same, with a stray part and a validator's temporary file", true,
       [&] {
         write_all(dest(), content.all());
         write_all(part(), content.bytes(0, 100));
         write_all(validator(), "\"v1\"");
         write_all(validator_temp, "\"v");
       },
       0},
      {"killed while the validator was replaced, with a digest to resume by", true,
       [&] {
         write_all(part(), content.bytes(0, kMiB));
         write_all(validator(), "\"v1\"");
         write_all(validator_temp, "\"v");
       },
       1},
      {"killed while the validator was replaced, without a digest", false,
       [&] {
         write_all(part(), content.bytes(0, kMiB));
         write_all(validator(), "\"v1\"");
         write_all(validator_temp, "\"v1");
       },
       1},
      {"killed before the whole part was put in place", true,
       [&] {
         write_all(part(), content.all());
         write_all(validator(), "\"v1\"");
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_ / "models")) fs::remove(entry.path());
    // The server's record of requests grows over all cases, so each case is measured by the
    // difference.
    const size_t before = server_->requests_for("/m").size();
    c.leave();
    DownloadSpec s = spec("/m");
    if (c.digest) s.sha256 = content.sha256();
    auto done = run(s);
    ASSERT_TRUE(done) << done.message();
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of file content.
    EXPECT_TRUE(read_all(dest()) == content.all());
    EXPECT_EQ(server_->requests_for("/m").size() - before, c.requests);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_ / "models")) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"model.gguf"});
  }
}

TEST_F(Download, KilledAtARandomMomentThenRunAgainEndsWholeWithNothingLeftOver) {
  const auto content = test::Content::pattern(24 * kMiB + 7);
  server_->serve_file("/m", content, test::FileOptions().etag("\"v1\""));
  const std::string whole = content.all();
  const std::string digest = content.sha256();
  const auto left_in_models = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "models")) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
  };

  // How long one download takes here, to spread the kills over it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(spec("/m")));
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  fs::remove(dest());

  std::mt19937 random(std::random_device{}());
  int killed = 0;
  for (int round = 0; round < 16; ++round) {
    // Half the rounds check a digest (a kept part is read back); the others rely on the validator.
    const bool with_digest = round % 2 == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (with_digest ? " with a digest" : " without a digest"));
    // The variables are set in the parent, from which the child inherits them, and go back to
    // their old values at the end of each round.
    const std::string port = std::to_string(server_->port());
    ScopedEnv folder_env(kKillFolderVariable, (dir_ / "models").string());
    ScopedEnv port_env(kKillPortVariable, port);
    ScopedEnv cert_env(kKillCertVariable, cert_.cert.string());
    ScopedEnv digest_env(kKillDigestVariable, with_digest ? digest : "");
    // Once the child is about to download, the kill lands anywhere in it (or just after it).
    std::uniform_int_distribution<long> delay(0, took.count() * 5 / 4);
    // The delay counts from the moment the child writes its ready file and goes up to 5/4 of the
    // measured time. If a download takes 400 ms, the kill falls between 0 and 500 ms, so some
    // children may finish before it.
    const auto child = test::kill_child_after("Download.DISABLED_KilledChild", dir_ / "ready",
                                              std::chrono::microseconds(delay(random)));
    ASSERT_EQ(child.error, "");
    const int status = child.status;
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      // A child that was not killed must have finished its download without an error. Any other
      // exit means the child itself failed, and the round would prove nothing about kills.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // At once, with whatever the killed download left: it resumes or starts over, and ends whole.
    DownloadSpec again = spec("/m");
    if (with_digest) again.sha256 = digest;
    auto done = run(again);
    ASSERT_TRUE(done) << done.message();
    ASSERT_TRUE(read_all(dest()) == whole);
    // No part file, validator or temporary file is left beside it.
    EXPECT_EQ(left_in_models(), std::vector<std::string>{"model.gguf"});
    fs::remove(dest());
    for (const auto& entry : fs::directory_iterator(dir_ / "models")) fs::remove(entry.path());
  }
  RecordProperty("killed", killed);
  // At least one of the 16 rounds has to hit a running child; if all of them finished first, the
  // recovery would not have been tested.
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace qm::local_ai::download
