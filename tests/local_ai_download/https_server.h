// A loopback HTTPS server for the downloader's tests and benchmark: 127.0.0.1 on a port of the
// system's choosing, a certificate made at start-up, files served with byte ranges, ETags and
// Last-Modified dates, and misbehaviour on demand (cut off mid-body, go silent, announce a wrong
// length, ignore ranges, redirect anywhere). Every request is recorded for the test to inspect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::test {

// A self-signed certificate (and its key) for the given DNS names and 127.0.0.1, written as PEM
// files into `dir`.
struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TestCert make_test_cert(const std::filesystem::path& dir, const std::vector<std::string>& dns_names);

// File content made on the fly, so a gigabyte never sits in memory.
struct Content {
  uint64_t size = 0;
  std::function<void(uint64_t offset, char* out, size_t n)> fill;

  // Pseudo-random bytes, the same for the same seed.
  static Content pattern(uint64_t size, uint32_t seed = 1);
  static Content text(std::string bytes);
  std::string bytes(uint64_t offset, uint64_t n) const;
  std::string all() const { return bytes(0, size); }
  std::string sha256() const;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// One accepted connection, handed to a route's handler.
class Connection {
 public:
  virtual ~Connection() = default;
  // False once the peer is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Sends nothing more until the server stops (or `limit` passes); the connection stays open.
  virtual void stall(std::chrono::milliseconds limit) = 0;
  // Closes the connection after this response.
  virtual void close() = 0;
};

// How a served file behaves; set with the chained setters: FileOptions().etag("\"v1\"").drop_after(5).
struct FileOptions {
  std::optional<std::string> etag_;
  std::optional<std::string> last_modified_;
  bool ignore_range_ = false;            // always answer 200 with the whole file
  std::optional<uint64_t> drop_after_;   // body bytes of a response before the connection is cut
  std::optional<uint64_t> stall_after_;  // body bytes of a response before the server goes silent
  std::optional<uint64_t> announce_;     // Content-Length to announce instead of the real one
  uint64_t extra_bytes_ = 0;             // bytes sent after the announced body
  bool chunked_ = false;                 // no length announced
  std::optional<uint64_t> claim_start_;  // a 206 whose Content-Range names this start instead
  // Only the first `times` requests misbehave (drop, stall, announce, extra); later ones are sound.
  std::optional<int> times_;

  FileOptions& etag(std::string v) { etag_ = std::move(v); return *this; }
  FileOptions& last_modified(std::string v) { last_modified_ = std::move(v); return *this; }
  FileOptions& ignore_range() { ignore_range_ = true; return *this; }
  FileOptions& drop_after(uint64_t n) { drop_after_ = n; return *this; }
  FileOptions& stall_after(uint64_t n) { stall_after_ = n; return *this; }
  FileOptions& announce(uint64_t n) { announce_ = n; return *this; }
  FileOptions& extra_bytes(uint64_t n) { extra_bytes_ = n; return *this; }
  FileOptions& chunked() { chunked_ = true; return *this; }
  FileOptions& claim_start(uint64_t n) { claim_start_ = n; return *this; }
  FileOptions& times(int n) { times_ = n; return *this; }
};

class HttpsServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Connection&)>;

  explicit HttpsServer(const TestCert& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // Stops accepting, wakes every stalled response and joins every thread.
  void stop();

  void route(const std::string& path, Handler handler);
  void serve_file(const std::string& path, Content content, FileOptions options = {});
  // An answer with this status, these headers and an empty body.
  void answer(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers = {});
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(const std::string& path) const;

  // The head of an answer ("HTTP/1.1 <status> <reason>", the headers, a blank line).
  static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace qm::test
