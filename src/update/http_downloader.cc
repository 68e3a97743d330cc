#include "update/http_downloader.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/files.h"
#include "update/errors.h"

namespace update {
namespace {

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
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return std::min(n, limit);
}

}  // namespace

HTTPDownloader::HTTPDownloader(client::TransportOptions options, size_t maxBytes)
    : transport_(client::HttpTransport::Create(std::move(options))), maxBytes_(maxBytes) {}

base::Result<std::string> HTTPDownloader::Download(const base::Context& ctx,
                                                   const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    base::Error cause(parsed.error().message());
    return base::Fail(base::Wrapf(cause, "update: url: {}", cause));
  }
  std::string scheme = lower(parsed->scheme());
  if (scheme == "file") {
    boost::urls::url u(*parsed);
    return platform::ReadFile(std::string(u.path()));
  }
  if (scheme == "https") return downloadHTTPS(ctx, url);
  return base::Fail(
      base::Wrapf(ErrNoArtifact, "{}: схема {} не поддерживается", ErrNoArtifact, scheme));
}

base::Result<std::string> HTTPDownloader::downloadHTTPS(const base::Context& ctx,
                                                        const std::string& url) {
  client::HttpRequest req{.method = "GET", .url = url, .headers = {}, .body = std::nullopt};
  if (auto st = client::validateRequest(req); !st) {
    return base::Fail(base::Wrapf(st.error(), "update: build request: {}", st.error()));
  }
  auto follow = [](const std::string&) -> base::Result<client::RedirectDecision> {
    return client::RedirectDecision::Follow;
  };
  auto res = transport_->RoundTrip(ctx, std::move(req), follow);
  if (!res) return base::Fail(base::Wrapf(res.error(), "update: download: {}", res.error()));
  if (res->status() != 200) {
    return base::Fail(base::Wrapf(ErrNoArtifact, "{}: HTTP {}", ErrNoArtifact, res->status()));
  }
  // One buffer for the whole executable, sized from the announced length, so the bytes are
  // never held twice while the buffer grows.
  std::string body;
  body.reserve(expectedLength(*res, maxBytes_));
  std::string chunk(1 << 20, '\0');
  while (body.size() < maxBytes_) {
    size_t want = std::min(chunk.size(), maxBytes_ - body.size());
    auto n = res->Read(std::span<char>(chunk.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  res->Close();
  return body;
}

}  // namespace update
