// The tests' HTTP and WebSocket clients against loopback servers that never finish answering:
// each request ends at its deadline with a failure that names it.
#include "testing/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "testing/loopback_listener.h"

namespace dztest {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that never finishes an answer. The kernel completes a client's connect
// from the listener's backlog, so one that never accepts looks to the client like one that never
// answers.
class SilentServer {
 public:
  // Accepts connections, reads each request, writes `start` of an answer and then says no more
  // until the client goes away.
  void AnswerOnlyTheStart(std::string start) {
    listener_.Serve([start = std::move(start)](int conn) {
      char buf[4096];
      (void)::recv(conn, buf, sizeof buf, 0);
      (void)::send(conn, start.data(), start.size(), MSG_NOSIGNAL);
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      ::close(conn);
    });
  }

  uint16_t port() const { return listener_.port(); }

 private:
  LoopbackListener listener_{"silent server"};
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
