// HTTPDownloader: fetches a manifest or an executable. "https" goes through the program's HTTP
// client (system certificate roots, redirects followed, the environment's proxy rules); "file"
// reads a local file (test releases). At most kMaxArtifactBytes of an answer are kept: a longer
// body is cut there, and the cut executable then fails the digest test.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "client/http_transport.h"
#include "platform/files.h"
#include "update/applier.h"

namespace update {

inline constexpr size_t kMaxArtifactBytes = 536870912;  // 512 MiB

class HTTPDownloader final : public Downloader {
 public:
  // `options` empty in the product; tests trust their own certificate authority through it.
  explicit HTTPDownloader(client::TransportOptions options = {},
                          size_t maxBytes = kMaxArtifactBytes);

  // Failures: "update: url: %w"; for https "update: build request: %w", "update: download: %w"
  // (transport), "%w: HTTP %d" with ErrNoArtifact for a status other than 200, a read error
  // unchanged; for file the read error unchanged; any other scheme: "%w: схема %s не
  // поддерживается" with ErrNoArtifact.
  base::Result<std::string> Download(const base::Context& ctx, const std::string& url) override;

 private:
  base::Result<std::string> downloadHTTPS(const base::Context& ctx, const std::string& url);

  std::shared_ptr<client::HttpTransport> transport_;
  size_t maxBytes_;
};

// Reads a whole local file into one buffer sized from the file's length (platform::ReadFile;
// kept under this name for the swap test's child program).
inline base::Result<std::string> readWholeFile(const std::string& path) {
  return platform::ReadFile(path);
}

}  // namespace update
