// The release manifest: the new version, where its executable lies, the executable's SHA-256
// and an Ed25519 signature over it. The manifest itself is not signed; trust rests on the
// signature over the executable (verifier.h), which evaluate.h checks before anything else
// may happen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The longest manifest read or decoded; a release manifest is a few hundred bytes.
inline constexpr size_t kMaxManifestBytes = 1048576;  // 1 MiB

struct Manifest {
  std::string Version;
  std::string URL;        // https with a host name, or file (test releases)
  std::string SHA256;     // 64 lower-case hexadecimal characters
  std::string Signature;  // standard Base64 of the 64-byte Ed25519 signature
};

// Decodes and checks the manifest (at most kMaxManifestBytes, JSON nested within the program's
// limit, keys matched without regard to case, unknown keys ignored, every value a string).
// Every failure wraps ErrBadManifest. The signature is not examined.
base::Result<Manifest> ParseManifest(std::string_view bytes);

// "update: bad manifest: larger than 1048576 bytes": a manifest over kMaxManifestBytes.
base::Error ManifestTooLarge();

// The version rule: one leading "v" dropped, up to three dot-separated integers read from the
// start (the rest ignored); a text without even the first integer reads as -1.0.0. True when
// candidate is greater than current by (major, minor, patch).
bool isNewerSemver(std::string_view candidate, std::string_view current);

// The channel manifest's address for "<os>-<arch>": the build's update base address followed
// by "/updates/desktop/stable-<os>-<arch>.json". Platforms without a channel:
// "update: no channel manifest for <os>-<arch>".
base::Result<std::string> defaultManifestURLFor(std::string_view os, std::string_view arch);
// The same for the platform this program was built for (linux and amd64 or arm64).
base::Result<std::string> DefaultManifestURL();

}  // namespace update
