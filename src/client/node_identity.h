// The device identity, node-identity.json: how this installation is registered as a node.
// Same file conventions as the connection profile (profile.h). The device's credential is not
// part of it: it lives in the secret store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace client {

struct StoredNodeIdentity {
  std::string installation_id;  // required
  std::string server_id;
  int64_t owner_user_id = 0;
  std::string node_uuid;

  bool operator==(const StoredNodeIdentity&) const = default;
};

// Holds only the file's path and no lock: the node manager is its only user.
class NodeIdentityStore {
 public:
  explicit NodeIdentityStore(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Writes the identity atomically; an empty installation_id is refused and nothing written.
  base::Status Save(const StoredNodeIdentity& id) const;
  // The identity, or nullopt when there is no file. A file without installation_id is an
  // error.
  base::Result<std::optional<StoredNodeIdentity>> Load() const;
  // Removes the file, so that the next registration makes a new installation identifier; no
  // file is not an error.
  base::Status Remove() const;

 private:
  std::string path_;
};

inline NodeIdentityStore NewNodeIdentityStore(std::string path) {
  return NodeIdentityStore(std::move(path));
}

// A new random installation identity: an RFC 4122 version 4 UUID in lower-case hexadecimal
// with dashes (36 characters).
base::Result<std::string> NewInstallationID();

}  // namespace client
