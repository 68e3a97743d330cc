#include "client/proxy.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>

namespace client {
namespace {

constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables while it lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& vars) {
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(ProxyFor, ReadsTheEnvironmentAsLibcurlDoes) {
  const std::string P = "http://proxy.example:3128";
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // empty: direct
  } cases[] = {
      {{}, "https://srv.example", ""},
      {{{"https_proxy", P}}, "https://srv.example/api", P},
      {{{"HTTPS_PROXY", P}}, "https://srv.example", P},
      {{{"https_proxy", P}, {"HTTPS_PROXY", "http://other:1"}}, "https://srv.example", P},
      {{{"https_proxy", P}}, "http://srv.example", ""},
      {{{"http_proxy", P}}, "http://srv.example", P},
      {{{"HTTP_PROXY", P}}, "http://srv.example", ""},  // upper case is not read for http
      {{{"all_proxy", P}}, "https://srv.example", P},
      {{{"ALL_PROXY", P}}, "http://srv.example", P},
      {{{"https_proxy", "proxy.example:3128"}}, "https://srv.example", P},
      {{{"https_proxy", ""}}, "https://srv.example", ""},
      // no_proxy: names, domains with or without a dot, "*", lists, any case.
      {{{"https_proxy", P}, {"no_proxy", "srv.example"}}, "https://srv.example", ""},
      {{{"https_proxy", P}, {"no_proxy", "example"}}, "https://srv.example", ""},
      {{{"https_proxy", P}, {"no_proxy", ".example"}}, "https://a.srv.example", ""},
      {{{"https_proxy", P}, {"no_proxy", "ample"}}, "https://srv.example", P},
      {{{"https_proxy", P}, {"no_proxy", "other.test, SRV.Example"}}, "https://srv.example", ""},
      {{{"https_proxy", P}, {"NO_PROXY", "*"}}, "https://srv.example", ""},
      {{{"https_proxy", P}, {"no_proxy", "10.1.2.3"}}, "https://10.1.2.3:8443", ""},
      {{{"https_proxy", P}, {"no_proxy", "[2001:db8::1]"}}, "https://[2001:db8::1]", ""},
      {{{"https_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, "https://10.1.2.3", ""},
      {{{"https_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, "https://11.1.2.3", P},
      {{{"https_proxy", P}, {"no_proxy", "192.168.4.0/23"}}, "https://192.168.5.9", ""},
      {{{"https_proxy", P}, {"no_proxy", "192.168.4.0/23"}}, "https://192.168.6.1", P},
      {{{"https_proxy", P}, {"no_proxy", "2001:db8::/32"}}, "https://[2001:db8:1::5]", ""},
      {{{"https_proxy", P}, {"no_proxy", "10.0.0.0/8"}}, "https://srv.example", P},
      // This machine never goes through a proxy.
      {{{"all_proxy", P}}, "https://localhost:8443", ""},
      {{{"all_proxy", P}}, "http://127.0.0.2:8787", ""},
      {{{"all_proxy", P}}, "http://[::1]:8787", ""},
  };
  for (const Case& c : cases) {
    ProxyEnvironment env(c.env);
    std::string got = ProxyFor(c.url).value_or("");
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << c.url << " with " << vars;
  }
}

TEST(ProxyFor, DisplayLeavesTheCredentialsOut) {
  EXPECT_EQ(ProxyForDisplay("http://ann:s3cret@proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(ProxyForDisplay("http://proxy.example"), "http://proxy.example");
}

}  // namespace
}  // namespace client
