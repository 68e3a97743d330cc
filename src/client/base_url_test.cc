#include "client/base_url.h"

#include <gtest/gtest.h>

#include "client/errors.h"

namespace client {
namespace {

struct NormalizeCase {
  std::string input;
  std::string want;            // normalised address when accepted
  const base::Error* wantErr;  // nullptr when accepted
};

TEST(NormalizeBaseURLTest, AcceptsRefusesAndNormalises) {
  const NormalizeCase cases[] = {
      {"  https://example.test/api/ \t", "https://example.test/api", nullptr},
      {"https://example.test", "https://example.test", nullptr},
      {"https://example.test/prefix//", "https://example.test/prefix", nullptr},
      {"HTTPS://example.test", "https://example.test", nullptr},
      {"http://localhost:8080", "http://localhost:8080", nullptr},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000", nullptr},
      {"http://127.200.3.4", "http://127.200.3.4", nullptr},
      {"http://[::1]:8080", "http://[::1]:8080", nullptr},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", nullptr},
      {"http://LOCALHOST", "", &ErrInsecureURL},
      {"http://127.1", "", &ErrInsecureURL},
      {"http://128.0.0.1", "", &ErrInsecureURL},
      {"http://example.test", "", &ErrInsecureURL},
      {"http://[2001:db8::1]", "", &ErrInsecureURL},
      // Hosts that only begin like a loopback address: never taken for it.
      {"http://127.0.0.1.evil.test/", "", &ErrBadURL},
      {"http://127.0.0.70./127.0.0.70.7", "", &ErrBadURL},
      {"http://127.0.0.1:80.evil.test", "", &ErrBadURL},
      {"http://[::1]evil.test", "", &ErrBadURL},
      {"example.test", "", &ErrBadURL},
      {"ftp://example.test", "", &ErrBadURL},
      {"https://user:pass@example.test", "", &ErrBadURL},
      {"http://user@localhost", "", &ErrBadURL},
      {"https://example.test?a=1", "", &ErrBadURL},
      {"https://example.test#x", "", &ErrBadURL},
      {"https://", "", &ErrBadURL},
      {"https://exa mple.test", "", &ErrBadURL},
      {"", "", &ErrBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = NormalizeBaseURL(c.input);
    if (c.wantErr) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(base::Is(got.error(), *c.wantErr)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.wantErr->message());
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(HostIsLoopbackIPTest, DottedQuadsIn127AndTheIPv6Loopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"localhost", false},
      {"[::1]", false},
      {"127.000.0.1", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(hostIsLoopbackIP(host), want) << host;
  }
}

TEST(HostIsLoopbackTest, LoopbackAddressesAndLocalhostNames) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},     {"::1", true},
      {"localhost", true},     {"LocalHost.", true},
      {"app.localhost", true}, {"localhost.example", false},
      {"notlocalhost", false}, {"10.0.0.1", false},
      {"example.com", false},  {"", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(hostIsLoopback(host), want) << host;
  }
}

}  // namespace
}  // namespace client
