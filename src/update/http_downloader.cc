#include "update/http_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/sys_error.h"
#include "update/errors.h"

namespace update {
namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale: "HTTPS" gives "https".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The body's announced length, when it has one that fits the limit.
size_t expectedLength(const client::Response& res, size_t limit) {
  std::string text = res.headers().Get("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An empty text, a sign, trailing characters ("10 bytes") or an overflowing number gives 0. That
  // only means no reservation; the body is still read.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // The length is just the server's claim. The cap keeps a huge one from reserving more than the
  // read loop would ever keep.
  return std::min(n, limit);
}

// A local file: only a regular one (never a device, a pipe or a socket, which could block the
// apply or never end), opened without following a link in the last component and without
// waiting for a writer, read in pieces up to `limit` bytes while the context lasts. `overflow`
// is set when the file holds more.
base::Result<std::string> readLocal(const base::Context& ctx, const std::string& path, size_t limit,
                                    bool& overflow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(platform::SysError("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Errorf("update: {} is not a regular file", path));

  std::string body;
  body.reserve(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit));
  std::string chunk(1 << 20, '\0');
  overflow = false;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // One byte beyond the limit tells a file that ends there from a longer one.
    size_t want = std::min(chunk.size(), limit + 1 - body.size());
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(platform::SysError("read", path, errno));
    if (n == 0) break;
    body.append(chunk.data(), static_cast<size_t>(n));
    if (body.size() > limit) {
      body.resize(limit);
      overflow = true;
      break;
    }
  }
  return body;
}

}  // namespace

HTTPDownloader::HTTPDownloader(client::TransportOptions options, LocalFiles local, size_t maxBytes)
    : transport_(client::HttpTransport::Create(std::move(options))),
      local_(local),
      maxBytes_(maxBytes) {}

base::Result<std::string> HTTPDownloader::Download(const base::Context& ctx,
                                                   const std::string& url) {
  return fetch(ctx, url, local_ == LocalFiles::Allowed, maxBytes_, Over::Cut);
}

base::Result<std::string> HTTPDownloader::DownloadManifest(const base::Context& ctx,
                                                           const std::string& url) {
  return fetch(ctx, url, true, kMaxManifestBytes, Over::Fail);
}

base::Result<std::string> HTTPDownloader::fetch(const base::Context& ctx, const std::string& url,
                                                bool fileOK, size_t limit, Over over) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    base::Error cause(parsed.error().message());
    return base::Fail(base::Wrapf(cause, "update: url: {}", cause));
  }
  std::string scheme = lower(parsed->scheme());
  if (scheme == "file") {
    if (!fileOK) {
      return base::Fail(base::Wrapf(
          ErrNoArtifact, "{}: схема file не поддерживается для манифеста по https", ErrNoArtifact));
    }
    boost::urls::url u(*parsed);
    bool overflow = false;
    std::string body = TRY(readLocal(ctx, std::string(u.path()), limit, overflow));
    if (overflow && over == Over::Fail) return base::Fail(ManifestTooLarge());
    return body;
  }
  if (scheme == "https") return downloadHTTPS(ctx, url, limit, over);
  return base::Fail(
      base::Wrapf(ErrNoArtifact, "{}: схема {} не поддерживается", ErrNoArtifact, scheme));
}

base::Result<std::string> HTTPDownloader::downloadHTTPS(const base::Context& ctx,
                                                        const std::string& url, size_t limit,
                                                        Over over) {
  client::HttpRequest req{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  if (auto st = client::validateRequest(req); !st) {
    return base::Fail(base::Wrapf(st.error(), "update: build request: {}", st.error()));
  }
  // An address typed on http is refused; a redirect to one would hand the unsigned manifest
  // (and with it the choice of release) to whoever sits on the plain hop.
  auto httpsOnly = [](const std::string& target) -> base::Result<client::RedirectDecision> {
    auto to = boost::urls::parse_uri(target);
    if (!to || lower(to->scheme()) != "https") {
      return base::Fail(base::Errorf("redirect must stay on https: {}", target));
    }
    return client::RedirectDecision::Follow;
  };
  auto res = transport_->RoundTrip(ctx, std::move(req), httpsOnly);
  if (!res) return base::Fail(base::Wrapf(res.error(), "update: download: {}", res.error()));
  if (res->status() != 200) {
    return base::Fail(base::Wrapf(ErrNoArtifact, "{}: HTTP {}", ErrNoArtifact, res->status()));
  }
  // One buffer for the whole executable, sized from the announced length, so the bytes are
  // never held twice while the buffer grows. For a manifest, one byte beyond the limit tells a
  // body that ends there from a longer one.
  const size_t keep = over == Over::Fail ? limit + 1 : limit;
  std::string body;
  body.reserve(expectedLength(*res, keep));
  std::string chunk(std::min<size_t>(1 << 20, keep), '\0');
  while (body.size() < keep) {
    size_t want = std::min(chunk.size(), keep - body.size());
    auto n = res->Read(std::span<char>(chunk.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  res->Close();
  if (body.size() > limit) return base::Fail(ManifestTooLarge());
  return body;
}

}  // namespace update
