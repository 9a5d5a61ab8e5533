/*
 * Runs a real TLS listener on loopback, with one thread accepting and a thread per connection. A
 * connection thread reads a request, records it, looks its path up in the route table and gives
 * the handler a Conn to write raw HTTP through; serve_file, answer and redirect install such
 * handlers. Routes, recordings, threads, open sockets and the stop flag share one mutex, which is
 * not held while a handler runs. The certificate files have to exist before a server is built from
 * them.
 */
#include "local_ai_download/https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qm::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Certificate

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The certificate is both issuer and subject because it signs itself. X509_add_ext stores its own
// copy, so the extension made here still has to be freed.
void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert make_test_cert(const fs::path& dir, const std::vector<std::string>& dns_names) {
  fs::create_directories(dir);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // X.509 counts versions from zero: 2 means version 3, the one that carries extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  // The key goes in before the extensions, since the subject key identifier "hash" is computed
  // from it.
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillmoor test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string alt = "IP:127.0.0.1";
  for (const auto& dns : dns_names) alt += ",DNS:" + dns;
  add_extension(cert, NID_subject_alt_name, alt);
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above. The
  // result is the signature's length, or 0 on failure.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  TestCert out{dir / "cert.pem", dir / "key.pem"};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  check(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Content

Content Content::pattern(uint64_t size, uint32_t seed) {
  // A block of random bytes repeated with an odd period, so no two nearby megabytes look alike.
  constexpr size_t kPeriod = (1 << 20) - 3;
  auto block = std::make_shared<std::string>(kPeriod, '\0');
  std::mt19937 random(seed);
  for (char& c : *block) c = static_cast<char>(random() & 0xFF);
  // Copies of the Content share one block. A read across the period is split: with a period of
  // 1048573, offset 1048570 and n = 10 take 3 bytes from the block's end, then 7 from its start.
  return Content{size, [block](uint64_t offset, char* out, size_t n) {
                   while (n > 0) {
                     const size_t at = static_cast<size_t>(offset % kPeriod);
                     const size_t take = std::min(n, kPeriod - at);
                     std::memcpy(out, block->data() + at, take);
                     out += take;
                     offset += take;
                     n -= take;
                   }
                 }};
}

Content Content::text(std::string bytes) {
  auto shared = std::make_shared<std::string>(std::move(bytes));
  // The caller keeps offset + n within size; sha256() and serve_file cut their reads to fit.
  return Content{shared->size(), [shared](uint64_t offset, char* out, size_t n) {
                   std::memcpy(out, shared->data() + offset, n);
                 }};
}

std::string Content::bytes(uint64_t offset, uint64_t n) const {
  std::string out(static_cast<size_t>(n), '\0');
  // A default Content has an empty fill, which would throw if called, so n = 0 must not reach it.
  if (n > 0) fill(offset, out.data(), static_cast<size_t>(n));
  return out;
}

std::string Content::sha256() const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buffer(1 << 20, '\0');
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    fill(at, buffer.data(), n);
    EVP_DigestUpdate(md, buffer.data(), n);
    at += n;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High nibble first: 0xA7 becomes "a7", and 32 bytes give 64 characters.
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto at = headers.find(name);
  if (at == headers.end()) return std::nullopt;
  return at->second;
}

// ---------------------------------------------------------------------------------------------
// Server

struct HttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, Handler> routes;
  std::vector<RecordedRequest> recorded;
  // Finished threads stay here until stop() joins them.
  std::vector<std::thread> connections;
  // Lets stop() shut down sockets on which connection threads are blocked.
  std::set<int> open_sockets;

  // Returns a copy of the handler, so it runs without the mutex and a route replaced meanwhile
  // does not disturb it. The query is ignored: "/f?x=1" finds "/f". An unknown path gives an empty
  // Handler.
  Handler find(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    auto at = routes.find(path);
    return at == routes.end() ? Handler() : at->second;
  }

  class Conn final : public Connection {
   public:
    Conn(Impl& server, ssl::stream<tcp::socket>& stream) : server_(server), stream_(stream) {}
    // The error_code overload turns a lost peer into false; an exception leaving the connection
    // thread would end the process.
    bool write(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec) closed_ = true;
      return !ec;
    }
    void stall(std::chrono::milliseconds limit) override {
      std::unique_lock lock(server_.mutex);
      // Waiting releases the mutex, so other connections carry on.
      server_.wake.wait_for(lock, limit, [this] { return server_.stopping; });
      closed_ = true;
    }
    // Only sets a flag; serve() drops the connection once the handler has returned.
    void close() override { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    Impl& server_;
    ssl::stream<tcp::socket>& stream_;
    bool closed_ = false;
  };

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      // The stop check and the registration share one lock: either stop() finds this descriptor
      // and shuts it down, or this thread sees stopping and leaves. Otherwise a connection could
      // slip between and block the join.
      std::lock_guard lock(mutex);
      if (stopping) return;
      open_sockets.insert(fd);
    }
    {
      ssl::stream<tcp::socket> stream(std::move(socket), tls);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      // Kept across requests, since a read may already take in bytes of the next one. The parser
      // handles a single message and is made anew.
      boost::beast::flat_buffer buffer;
      while (!ec) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(1 << 20);
        parser.body_limit(64 << 20);
        http::read(stream, buffer, parser, ec);
        if (ec) break;
        const auto& request = parser.get();
        RecordedRequest recorded_request{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
          std::string name(field.name_string());
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // A repeated header keeps its last value.
          recorded_request.headers[name] = std::string(field.value());
        }
        {
          // Recorded before the handler runs, so a test that has its response also finds the
          // request.
          std::lock_guard lock(mutex);
          recorded.push_back(recorded_request);
        }
        Conn conn(*this, stream);
        if (Handler handler = find(recorded_request.target)) {
          handler(recorded_request, conn);
        } else {
          conn.write(head(404, {{"Content-Length", "0"}}));
        }
        if (conn.closed() || !request.keep_alive()) break;
      }
    }
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
  }

  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The thread is added under the same lock as the stop check, so once stop() has joined the
      // accept thread the list of connections is final.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

HttpsServer::HttpsServer(const TestCert& cert) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert.cert.string());
  impl_->tls.use_private_key_file(cert.key.string(), ssl::context::pem);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client may connect at once; early
  // connections queue until the accept thread takes them.
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // A later call, such as the destructor's after an explicit stop(), finds the accept thread
    // joined and has nothing to do.
    if (impl_->stopping && !impl_->accept_thread.joinable()) return;
    impl_->stopping = true;
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Shutdown makes blocked reads and writes return but leaves the descriptor open; the
    // connection thread still owns and closes it.
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->wake.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connections);
  }
  // Joined without the mutex, because serve() takes it on its way out and would deadlock.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(handler);
}

std::string HttpsServer::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

void HttpsServer::answer(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Length", "0");
  route(path, [status, headers](const RecordedRequest&, Connection& conn) { conn.write(head(status, headers)); });
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int status) {
  answer(path, status, {{"Location", location}});
}

namespace {

// Understands only the open-ended form: "bytes=400-" gives 400, while "bytes=0-99" gives nothing
// and the whole file is served.
std::optional<uint64_t> range_start(const RecordedRequest& request) {
  auto range = request.header("range");
  if (!range || range->rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = range->substr(6);
  if (spec.empty() || spec.back() != '-') return std::nullopt;
  return std::stoull(spec.substr(0, spec.size() - 1));
}

}  // namespace

void HttpsServer::serve_file(const std::string& path, Content content, FileOptions options) {
  // Handlers are copied for each request, so the count sits behind a shared_ptr to stay common to
  // all copies.
  auto served = std::make_shared<std::atomic<int>>(0);
  route(path, [content = std::move(content), options, served](const RecordedRequest& request, Connection& conn) {
    // With times(2) the counter yields 0 and 1 for the misbehaving requests and 2 for the first
    // sound one. Without times_ nothing is counted and every request misbehaves as configured.
    const bool misbehave = !options.times_ || served->fetch_add(1) < *options.times_;
    std::vector<std::pair<std::string, std::string>> headers;
    if (options.etag_) headers.emplace_back("ETag", *options.etag_);
    if (options.last_modified_) headers.emplace_back("Last-Modified", *options.last_modified_);

    uint64_t start = 0;
    int status = 200;
    if (auto asked = range_start(request); asked && !options.ignore_range_) {
      // If-Range has to equal the ETag or the date exactly; otherwise the file counts as changed
      // and goes out whole with 200.
      bool same_version = true;
      if (auto if_range = request.header("if-range"))
        same_version = (options.etag_ && *if_range == *options.etag_) ||
                       (options.last_modified_ && *if_range == *options.last_modified_);
      if (same_version) {
        if (*asked >= content.size) {
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(content.size));
          headers.emplace_back("Content-Length", "0");
          conn.write(head(416, headers));
          return;
        }
        start = *asked;
        status = 206;
        // Only the header lies here; the body still begins at the real start.
        const uint64_t claimed = options.claim_start_.value_or(start);
        headers.emplace_back("Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                                  std::to_string(content.size - 1) + "/" + std::to_string(content.size));
      }
    }
    const uint64_t length = content.size - start;
    if (options.chunked_) {
      headers.emplace_back("Transfer-Encoding", "chunked");
    } else {
      const uint64_t announced = misbehave ? options.announce_.value_or(length) : length;
      headers.emplace_back("Content-Length", std::to_string(announced));
    }
    if (!conn.write(head(status, headers))) return;

    std::string buffer(256 * 1024, '\0');
    uint64_t sent = 0;
    // Example: size 1000, start 400 and extra_bytes(10) announce 600 bytes but send 610.
    const uint64_t to_send = length + (misbehave ? options.extra_bytes_ : 0);
    while (sent < to_send) {
      if (misbehave && options.drop_after_ && sent >= *options.drop_after_) return conn.close();
      if (misbehave && options.stall_after_ && sent >= *options.stall_after_) return conn.stall(std::chrono::seconds(30));
      uint64_t n = std::min<uint64_t>(buffer.size(), to_send - sent);
      // The piece is cut to end exactly at the limit: drop_after(250) sends 250 bytes, and the
      // next pass closes. The checks above have returned once sent reaches a limit, so these
      // subtractions cannot wrap.
      if (misbehave && options.drop_after_) n = std::min(n, *options.drop_after_ - sent);
      if (misbehave && options.stall_after_) n = std::min(n, *options.stall_after_ - sent);
      const uint64_t from = start + sent;
      // Bytes past the content's end are filler: in the example above 600 are real and the last 10
      // are 'x'.
      const uint64_t real = from < content.size ? std::min(n, content.size - from) : 0;
      if (real > 0) content.fill(from, buffer.data(), static_cast<size_t>(real));
      std::memset(buffer.data() + real, 'x', static_cast<size_t>(n - real));
      bool written;
      if (options.chunked_) {
        char size_line[32];
        // A chunk starts with its size in hex: a full 262144-byte buffer gives "40000".
        std::snprintf(size_line, sizeof size_line, "%llx\r\n", static_cast<unsigned long long>(n));
        written = conn.write(size_line) && conn.write(std::string_view(buffer.data(), n)) && conn.write("\r\n");
      } else {
        written = conn.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
      }
      if (!written) return;
      sent += n;
    }
    // Reached only when the whole body went out; a dropped or stalled response lacks this end
    // mark, so the peer can tell it is cut short.
    if (options.chunked_) conn.write("0\r\n\r\n");
    // Surplus bytes would be read as the start of the next response if the connection were reused.
    if (misbehave && options.extra_bytes_ > 0) conn.close();
  });
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpsServer::requests_for(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() takes the mutex itself and returns a copy; locking here as well would deadlock.
  for (auto& r : requests())
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  return out;
}

}  // namespace qm::test
