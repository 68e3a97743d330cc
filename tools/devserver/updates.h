// The update channel of the development server: a release manifest and its executable, as the
// desktop client's self-update fetches them. Tests sign the executable with a key pair of their
// own and hand the pieces over through the control API; the server computes the digest.
//
//   GET  /updates/desktop/stable-<os>-<arch>.json   the manifest (404 before any release)
//   GET  /updates/desktop/artifact                  the executable
//   POST /__control/update/release                  {"version", "executable_b64", "signature",
//                                                    "fault", and the hostile channel's keys
//                                                    below}; each key optional, the rest kept
//
// A hostile channel, for the client's refusals: "manifest_body" (served verbatim as the
// manifest instead of the one built from the release; "" builds it again), "manifest_padding"
// (that many spaces before the built manifest: a valid manifest of any size),
// "manifest_content_type" (its Content-Type; "" is application/json), "manifest_redirect" and
// "artifact_redirect" (the path answers 302 with this Location; "" serves it again).
//
// Faults: "tampered" (the executable is served with its last byte changed), "missing" (the
// executable answers 404), "slow" (the executable's body arrives in eight pieces, 250 ms apart).
// A manifest that changes between a check and an installation is a second release call with
// another version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devserver/http_message.h"

namespace devserver {

struct App;

struct UpdateRelease {
  std::string version;
  std::string executable;
  std::string signature;  // standard Base64, as the manifest carries it
  std::string fault;
  std::string manifest_body;
  int64_t manifest_padding = 0;
  std::string manifest_content_type;
  std::string manifest_redirect;
  std::string artifact_redirect;
};

// Answers the public paths above; nullopt for any other path.
std::optional<Response> HandleUpdates(App& app, const Request& req);
Response UpdateControl(App& app, const Request& req);

}  // namespace devserver
