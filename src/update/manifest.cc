/*
 * Turns manifest text into a checked Manifest, ranks version strings and builds the default
 * manifest address for a platform. ParseManifest stops at the first failed check, and its errors
 * wrap ErrBadManifest so callers can test for the kind. Version comparison has no error path: text
 * it cannot read ranks below every readable version.
 */
#include "update/manifest.h"

#include <array>
#include <charconv>
#include <tuple>

#include "base/encoding.h"
#include "base/json.h"
#include "client/uri.h"
#include "update/errors.h"

#ifndef DZ_UPDATE_BASE_URL
// A build may define its own base; slashes at its end are trimmed where the address is put
// together.
#define DZ_UPDATE_BASE_URL "https://updates.quillmere.app"
#endif

namespace update {
namespace {

base::Error badManifest(std::string_view detail) {
  return base::Wrapf(ErrBadManifest, "{}: {}", ErrBadManifest, detail);
}

// Changes ASCII letters only, whatever the locale, so "HTTPS" and "https" count as the same
// scheme.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// https needs a host, file does not. Accepting file here does not let an executable be read from
// disk; HTTPDownloader decides that through LocalFiles.
bool acceptedURL(std::string_view text) {
  auto parsed = client::ParseURI(text);
  if (!parsed) return false;
  std::string scheme = lower(parsed->scheme());
  if (scheme == "file") return true;
  return scheme == "https" && !parsed->encoded_host().empty();
}

using Triple = std::tuple<long long, long long, long long>;

// Reads one decimal integer at the front of `s`; false when there is none.
bool readInt(std::string_view& s, long long& out) {
  // A number too large for long long also gives false, and then both `s` and `out` keep their old
  // values.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

// "v1.2.3-rc1" gives {1, 2, 3}, so a suffix does not count; "1.2" gives {1, 2, 0}; "abc" gives
// {-1, 0, 0}, below even "0.0.0".
Triple readVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // from_chars would take a sign; a version has none.
  if (v.empty() || v.front() < '0' || v.front() > '9') return {-1, 0, 0};
  std::array<long long, 3> parts{0, 0, 0};
  if (!readInt(v, parts[0])) return {-1, 0, 0};
  for (size_t i = 1; i < parts.size(); ++i) {
    // Needs a dot followed by a digit, which also keeps a sign away from from_chars: "1.-2" stops
    // here as {1, 0, 0}.
    if (v.size() < 2 || v.front() != '.' || v[1] < '0' || v[1] > '9') break;
    v.remove_prefix(1);
    if (!readInt(v, parts[i])) break;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace

// Shared with HTTPDownloader, so an oversized manifest reads the same whether the download or the
// parser refuses it.
base::Error ManifestTooLarge() {
  return badManifest(fmt::format("larger than {} bytes", kMaxManifestBytes));
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  if (bytes.size() > kMaxManifestBytes) return base::Fail(ManifestTooLarge());
  Manifest m;
  auto st = base::ObjectDecoder()
                .Field("version", &m.Version)
                .Field("url", &m.URL)
                .Field("sha256", &m.SHA256)
                .Field("signature", &m.Signature)
                .DecodeText(bytes);
  if (!st) return base::Fail(base::Wrapf(ErrBadManifest, "{}: {}", ErrBadManifest, st.error()));
  // Any text but an empty one passes; a version without a leading number is dealt with later, by
  // ranking lowest.
  if (m.Version.empty()) return base::Fail(badManifest("empty version"));
  if (!acceptedURL(m.URL)) {
    return base::Fail(badManifest("url must be https (or file for test releases)"));
  }
  if (!base::IsSha256Hex(m.SHA256)) return base::Fail(badManifest("sha256 must be hex sha-256"));
  return m;
}

// Compares numbers from left to right, so "1.10.0" beats "1.9.9". Equal versions are not newer,
// nor is one unreadable version newer than another.
bool isNewerSemver(std::string_view candidate, std::string_view current) {
  return readVersion(candidate) > readVersion(current);
}

// "linux" and "amd64" give a path ending in stable-linux-amd64.json; a pair outside the list is an
// error, not a guessed address.
base::Result<std::string> defaultManifestURLFor(std::string_view os, std::string_view arch) {
  std::string platform = fmt::format("{}-{}", os, arch);
  static constexpr std::array<std::string_view, 5> kChannels = {
      "linux-amd64", "linux-arm64", "darwin-arm64", "windows-amd64", "windows-arm64"};
  bool known = false;
  for (auto c : kChannels) known = known || c == platform;
  if (!known) return base::Fail(base::Errorf("update: no channel manifest for {}", platform));
  std::string base = DZ_UPDATE_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/updates/desktop/stable-{}.json", base, platform);
}

base::Result<std::string> DefaultManifestURL() {
#if defined(__x86_64__)
  return defaultManifestURLFor("linux", "amd64");
#elif defined(__aarch64__)
  return defaultManifestURLFor("linux", "arm64");
#else
  // "linux-unknown" is not in the list, so other processors still build and get the error at run
  // time.
  return defaultManifestURLFor("linux", "unknown");
#endif
}

}  // namespace update
