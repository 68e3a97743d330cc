/*
 * Pins the manifest's acceptance rules, the version order and the channel addresses, mostly
 * through tables run in a loop. Error texts that the parser writes itself are compared whole,
 * while decoder failures are checked only for their prefix and for having some detail after it.
 * The address tests look at both ends of the text and leave the configured host open.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "update/errors.h"

namespace update {
namespace {

// Parentheses matter: braces would make a two-character string from the codes 64 and 'a'.
const std::string kHex(64, 'a');

TEST(ParseManifest, Rules) {
  struct Case {
    std::string name, json, error;  // error empty: accepted
  };
  // Has no closing brace; each case that uses it adds its own.
  const std::string sha = "\"sha256\":\"" + kHex + "\"";
  // Each refused case breaks a single rule, so its error can come from that rule alone. No case
  // has a signature, which shows that parsing accepts a manifest without one.
  const Case cases[] = {
      {"https", R"({"version":"1.2.3","url":"https://h.example/a",)" + sha + "}", ""},
      {"file url", R"({"version":"1.2.3","url":"file:///tmp/a",)" + sha + "}", ""},
      {"keys in any case, extra keys", R"({"VERSION":"1","Url":"HTTPS://h/a","x":[1],)" + sha + "}",
       ""},
      {"http", R"({"version":"1","url":"http://h/a",)" + sha + "}",
       "update: bad manifest: url must be https (or file for test releases)"},
      {"https without host", R"({"version":"1","url":"https:///a",)" + sha + "}",
       "update: bad manifest: url must be https (or file for test releases)"},
      {"not a url", R"({"version":"1","url":"::",)" + sha + "}",
       "update: bad manifest: url must be https (or file for test releases)"},
      {"empty version", R"({"version":"","url":"https://h/a",)" + sha + "}",
       "update: bad manifest: empty version"},
      {"upper-case sha256",
       R"({"version":"1","url":"https://h/a","sha256":")" + std::string(64, 'A') + "\"}",
       "update: bad manifest: sha256 must be hex sha-256"},
      {"short sha256", R"({"version":"1","url":"https://h/a","sha256":"abc"})",
       "update: bad manifest: sha256 must be hex sha-256"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.json);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted manifest.
      EXPECT_TRUE(m.has_value()) << c.name << ": " << m.error().message();
    } else {
      // ASSERT leaves the test here, since the lines below may read error() only from a failed
      // result.
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().message(), c.error) << c.name;
      EXPECT_TRUE(m.error().Is(ErrBadManifest)) << c.name;
    }
  }
}

TEST(ParseManifest, DecoderFailuresWrapBadManifest) {
  // A number where a string belongs, a text that breaks off, and valid JSON that is not an object.
  for (std::string json : {R"({"version":1,"url":"https://h/a"})", "{", "[1]"}) {
    auto m = ParseManifest(json);
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_TRUE(m.error().Is(ErrBadManifest)) << json;
    EXPECT_TRUE(m.error().message().starts_with("update: bad manifest: ")) << m.error().message();
    // Longer than the bare prefix means that the decoder's own message was kept.
    EXPECT_GT(m.error().message().size(), std::string("update: bad manifest: ").size());
  }
}

TEST(VersionRule, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // The odd rows follow from how far reading gets. "dev" and "" both read as -1.0.0, so neither is
  // newer than the other, yet 0.0.0 is newer than "dev". "vv1" loses one "v" and is then
  // unreadable, hence below 0.0.1. "1.x.5" stops at 1.0.0; were the 5 taken as the patch number,
  // it would wrongly beat 1.0.4.
  const Case cases[] = {
      {"1.46.0", "v1.45.0", true}, {"v1.45.0", "1.45.0", false},
      {"1.45.1", "1.45", true},    {"1.45", "1.45.0", false},
      {"1.0.0", "dev", true},      {"dev", "", false},
      {"0.0.0", "dev", true},      {"1.46.0-rc1", "1.46.0", false},
      {"2", "1.99.99", true},      {"1.10.0", "1.9.0", true},
      {"vv1", "0.0.1", false},     {"1.x.5", "1.0.4", false},
      {"1.2.3.4", "1.2.3", false}, {"-1", "dev", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNewerSemver(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(DefaultManifestURL, Platforms) {
  using Platform = std::pair<const char*, const char*>;
  for (auto [os, arch] : std::initializer_list<Platform>{{"linux", "amd64"},
                                                         {"linux", "arm64"},
                                                         {"windows", "amd64"},
                                                         {"windows", "arm64"},
                                                         {"darwin", "arm64"}}) {
    auto url = defaultManifestURLFor(os, arch);
    ASSERT_TRUE(url.has_value()) << os << arch;
    // Holds for the default base address and for a configured one only if that is https too.
    EXPECT_TRUE(url->starts_with("https://")) << *url;
    EXPECT_TRUE(url->ends_with(fmt::format("/updates/desktop/stable-{}-{}.json", os, arch)))
        << *url;
  }
  // darwin has a channel for arm64 alone, so a known system with the wrong processor must still
  // fail.
  auto bad = defaultManifestURLFor("darwin", "amd64");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "update: no channel manifest for darwin-amd64");

  auto own = DefaultManifestURL();
  ASSERT_TRUE(own.has_value());
  // Which of the two it is depends on the processor the test was built for.
  EXPECT_TRUE(own->ends_with("/updates/desktop/stable-linux-amd64.json") ||
              own->ends_with("/updates/desktop/stable-linux-arm64.json"))
      << *own;
}

}  // namespace
}  // namespace update
