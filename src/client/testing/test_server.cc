/*
 * Runs a blocking HTTP server with one thread that accepts and one thread per connection. A
 * request is parsed in serveStream, recorded and matched to a handler in dispatch, held at a gate
 * if its path has one, and then answered on the same connection. The mutex mu_ guards the tables,
 * the request log and the connection list, but is not held while a gate waits or a handler runs.
 * Stop wakes the blocked threads and joins them, and the destructor calls it before removing the
 * certificate folder.
 */
#include "client/testing/test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory still belongs to the BIO, so the text must be copied before BIO_free. The length
  // comes from the BIO because the data has no terminating zero.
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for localhost and 127.0.0.1 with its private key, both in PEM.
std::pair<std::string, std::string> makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the one that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from one hour ago until seven days (604800 seconds) from now, so a clock that is
  // slightly behind does not see a certificate from the future.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match the host they dialled against the alternative names, so both the DNS name and
  // the IP address are listed. CA:TRUE lets the same certificate act as the trust root that the
  // client loads from the CA file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension is freed here on each pass.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so it has to come after the last change to the
  // certificate.
  X509_sign(cert, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::pair{bioText(certBio), bioText(keyBio)};
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // A header that is present with an empty value gives the same result as an absent one;
    // HasHeader tells them apart.
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool TestRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

TestResponse TestResponse::JSON(int status, std::string body) {
  return TestResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

TestResponse TestResponse::Redirect(int status, std::string location) {
  return TestResponse{status, {{"Location", std::move(location)}}, "redirect"};
}

void Gate::WaitArrived(int n) {
  std::unique_lock lock(mu_);
  // Counts arrivals since the gate was made, including those already let through, so waiting for 2
  // after one request has passed needs just one more.
  cv_.wait(lock, [&] { return arrived_ >= n; });
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  // Never set back to false: once released, the gate lets later requests straight through.
  released_ = true;
  cv_.notify_all();
}

void Gate::Pass() {
  std::unique_lock lock(mu_);
  ++arrived_;
  // Wakes WaitArrived before this thread starts its own wait. Both conditions share one condition
  // variable, so notify_all is needed to reach the right waiter.
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

// The acceptor is built on io, so io must be declared first and is destroyed last. Nothing runs
// the io_context, since all socket calls here are synchronous.
struct TestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
};

// The thread uses sock through a pointer to this object, so it must be joined before the object is
// destroyed.
struct TestServer::Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::thread thread;
};

TestServer::TestServer(Mode mode) : mode_(mode), impl_(std::make_unique<Impl>()) {
  if (mode_ == Mode::TLS) {
    auto [certPem, keyPem] = makeCertificate();
    impl_->tls.use_certificate_chain(asio::buffer(certPem));
    impl_->tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    char dir[] = "/tmp/dz-test-server-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    tempDir_ = dir;
    caFile_ = tempDir_ + "/ca.pem";
    std::ofstream(caFile_) << certPem;
  }
  // Port 0 lets the system pick a free port, which is read back after bind. Listening starts
  // before the constructor returns, so a client can connect at once, even if the accept thread has
  // not run yet.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  Stop();
  if (!tempDir_.empty()) {
    ::unlink(caFile_.c_str());
    ::rmdir(tempDir_.c_str());
  }
}

std::string TestServer::URL(std::string_view host) const {
  return std::string(mode_ == Mode::TLS ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

void TestServer::Stop() {
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Makes a repeated call harmless, such as the destructor's after an explicit Stop; joining the
    // threads twice would throw.
    if (stopping_) return;
    stopping_ = true;
    // A connection thread waiting at a gate is not woken by a socket shutdown, so without this the
    // join below would hang.
    for (auto& [path, gate] : gates_) gate->Release();
    // Wakes the blocking accept and reads; the sockets stay open until their threads end,
    // so no descriptor number is reused under them.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& c : conns_) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  }
  // Joined without mu_, because acceptLoop needs it to see stopping_. After this no connection can
  // be added, so the list swapped out next is complete.
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // Also outside the lock, since these threads take mu_ in dispatch. The sockets close when conns
  // goes out of scope, after the last join.
  for (auto& c : conns) c->thread.join();
}

void TestServer::acceptLoop() {
  for (;;) {
    auto conn = std::make_unique<Conn>(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(conn->sock, ec);
    std::lock_guard lock(mu_);
    // Checked under the same lock that Stop takes: a connection is either in the list before Stop
    // shuts the sockets down, or is dropped here without a thread.
    if (stopping_) return;
    if (ec) continue;
    Conn* c = conn.get();
    conns_.push_back(std::move(conn));
    // The raw pointer stays valid because the list owns the object through a unique_ptr. The
    // thread member is assigned under mu_, before Stop can reach it.
    c->thread = std::thread([this, c] { serve(c); });
  }
}

namespace {

template <typename Stream>
void serveStream(Stream& stream, const std::function<TestResponse(const TestRequest&)>& answer) {
  // Lives across requests because a read may take in bytes of the next one. The parser handles a
  // single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Allows bodies up to 64 MiB (67108864 bytes). A longer one makes the read fail, which ends
    // the connection without an answer.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    TestRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // For "/a?x=1" this gives "/a". Without a query find returns npos, and substr then takes the
    // whole target.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = msg.body();
    TestResponse r = answer(req);
    http::response<http::string_body> res{static_cast<http::status>(r.status), msg.version()};
    // set replaces a header of the same name, so of two equal names in the answer the last one is
    // sent.
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = std::move(r.body);
    res.keep_alive(msg.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !msg.keep_alive()) return;
  }
}

}  // namespace

void TestServer::serve(Conn* c) {
  auto answer = [this](const TestRequest& req) { return dispatch(req); };
  if (mode_ == Mode::Plain) {
    serveStream(c->sock, answer);
    return;
  }
  // Wraps the socket by reference; Conn keeps ownership, so Stop can still shut it down through
  // the list.
  asio::ssl::stream<tcp::socket&> tls(c->sock, impl_->tls);
  beast::error_code ec;
  tls.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  serveStream(tls, answer);
}

TestResponse TestServer::dispatch(const TestRequest& req) {
  Handler h;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    // Recorded before the gate, so Requests() already shows a request that is still being held.
    requests_.push_back(req);
    // The handler is copied before the wait: calling Handle while a request is held affects later
    // requests, not that one.
    if (auto it = handlers_.find(req.path); it != handlers_.end()) h = it->second;
    if (auto it = gates_.find(req.path); it != gates_.end()) gate = it->second;
  }
  if (gate) gate->Pass();
  if (!h) return TestResponse::JSON(404, R"({"error":"not found"})");
  // Runs without mu_, so a handler may call back into the server. Requests on different
  // connections can run the same handler at the same time.
  return h(req);
}

void TestServer::Handle(std::string path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(h);
}

void TestServer::HandleJSON(std::string path, int status, std::string body) {
  Handle(std::move(path),
         [status, body](const TestRequest&) { return TestResponse::JSON(status, body); });
}

std::shared_ptr<Gate> TestServer::Hold(std::string path) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(mu_);
  // After Stop nobody would release the new gate, so it is handed out already open.
  if (stopping_) gate->Release();
  gates_[std::move(path)] = gate;
  return gate;
}

std::vector<TestRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<TestRequest> TestServer::RequestsTo(std::string_view path) const {
  std::vector<TestRequest> out;
  // Requests() returns a copy, so moving entries out of it leaves the server's log intact.
  for (TestRequest& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace client::testing
