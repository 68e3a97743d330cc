// HTTPDownloader: fetches a manifest or an executable. "https" goes through the program's HTTP
// client (system certificate roots, the environment's proxy rules); a redirect is followed only
// to another https address. "file" reads a local regular file (test releases): a manifest may
// always come from one, an executable only when its manifest did (LocalFiles::Allowed), so that
// a manifest served over https cannot point the program at a device, a pipe or any other local
// file. A local file is read with the same cap as an answer and under the same context.
//
// At most kMaxArtifactBytes of an executable are kept: a longer body is cut there, and the cut
// executable then fails the digest test. A manifest longer than kMaxManifestBytes is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "client/http_transport.h"
#include "platform/files.h"
#include "update/applier.h"
#include "update/manifest.h"

namespace update {

inline constexpr size_t kMaxArtifactBytes = 536870912;  // 512 MiB

// Whether an executable may be read from a file address.
enum class LocalFiles { Refused, Allowed };

class HTTPDownloader final : public Downloader {
 public:
  // `options` empty in the product; tests trust their own certificate authority through it.
  explicit HTTPDownloader(client::TransportOptions options = {},
                          LocalFiles local = LocalFiles::Refused,
                          size_t maxBytes = kMaxArtifactBytes);

  // An executable. Failures: "update: url: %w"; for https "update: build request: %w",
  // "update: download: %w" (transport, a redirect that leaves https among them), "%w: HTTP %d"
  // with ErrNoArtifact for a status other than 200, a read error unchanged; for file the open
  // or read error, "update: <path> is not a regular file", or, when local files are refused,
  // "%w: схема file не поддерживается для манифеста по https" with ErrNoArtifact; any other
  // scheme: "%w: схема %s не поддерживается" with ErrNoArtifact.
  base::Result<std::string> Download(const base::Context& ctx, const std::string& url) override;

  // A manifest, from https or a file: the same failures, and a manifest longer than
  // kMaxManifestBytes (manifest.h) is ManifestTooLarge().
  base::Result<std::string> DownloadManifest(const base::Context& ctx, const std::string& url);

 private:
  enum class Over { Cut, Fail };
  base::Result<std::string> fetch(const base::Context& ctx, const std::string& url, bool fileOK,
                                  size_t limit, Over over);
  base::Result<std::string> downloadHTTPS(const base::Context& ctx, const std::string& url,
                                          size_t limit, Over over);

  std::shared_ptr<client::HttpTransport> transport_;
  LocalFiles local_;
  size_t maxBytes_;
};

// Reads a whole local file into one buffer sized from the file's length (platform::ReadFile;
// kept under this name for the swap test's child program).
inline base::Result<std::string> readWholeFile(const std::string& path) {
  return platform::ReadFile(path);
}

}  // namespace update
