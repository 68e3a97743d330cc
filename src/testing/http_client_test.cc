// The tests' HTTP and WebSocket clients against loopback servers that never finish answering:
// each request ends at its deadline with a failure that names it.
#include "testing/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace dztest {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1. The kernel completes a client's connect from its backlog, so
// a server that never accepts looks to the client like one that never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (answering_.joinable()) answering_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Accepts one connection, reads the request, writes `start` of an answer and then says no
  // more until the client goes away.
  void AnswerOnlyTheStart(std::string start) {
    answering_ = std::thread([this, start = std::move(start)] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
      (void)::send(conn, start.data(), start.size(), MSG_NOSIGNAL);
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    });
  }

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread answering_;
};

struct SilentCase {
  std::string name;
  std::string method;
  std::string body;
  std::string answered;  // what the server writes of its answer before it stops; empty: nothing
};

class HttpDeadlineTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(HttpDeadlineTest, RequestEndsAtItsDeadlineAndSaysWhichItWas) {
  const SilentCase& c = GetParam();
  SilentServer server;
  if (!c.answered.empty()) server.AnswerOnlyTheStart(c.answered);

  HttpResult r = Http(Loopback(server.port()), c.method, "/silent?x=1", c.body, {}, 200ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.error, c.method + " /silent?x=1 on 127.0.0.1:" + std::to_string(server.port()) +
                         ": no answer within 200 ms");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpDeadlineTest,
    ::testing::Values(SilentCase{"NeverAnswers", "GET", "", ""},
                      SilentCase{"NeverAnswersABody", "POST", std::string(64 * 1024, 'b'), ""},
                      SilentCase{"StopsInTheHeaders", "GET", "", "HTTP/1.1 200 OK\r\nContent-"},
                      SilentCase{"StopsInTheBody", "GET", "",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}),
    [](const auto& p) { return p.param.name; });

TEST(HttpClientTest, RefusedConnectionSaysSo) {
  uint16_t port;
  {
    SilentServer closed;  // a port that was just free and is free again
    port = closed.port();
  }
  HttpResult r = Http(Loopback(port), "GET", "/", "", {}, 200ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "GET / on 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(WsClientTest, UpgradeEndsAtItsDeadline) {
  SilentServer server;
  int status = -1;
  auto ws = WsClient::Dial(Loopback(server.port()), "/ws", {}, "", &status, 200ms);
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dztest
