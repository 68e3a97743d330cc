// The update channel of the development server: a release manifest and its executable, as the
// desktop client's self-update fetches them. Tests sign the executable with a key pair of their
// own and hand the pieces over through the control API; the server computes the digest.
//
//   GET  /updates/desktop/stable-<os>-<arch>.json   the manifest (404 before any release)
//   GET  /updates/desktop/artifact                  the executable
//   POST /__control/update/release                  {"version", "executable_b64", "signature",
//                                                    "fault"}; each key optional, the rest kept
//
// Faults: "tampered" (the executable is served with its last byte changed), "missing" (the
// executable answers 404), "slow" (the executable's body arrives in eight pieces, 250 ms apart).
// A manifest that changes between a check and an installation is a second release call with
// another version.
#pragma once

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
};

// Answers the public paths above; nullopt for any other path.
std::optional<Response> HandleUpdates(App& app, const Request& req);
Response UpdateControl(App& app, const Request& req);

}  // namespace devserver
