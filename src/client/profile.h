// The connection profile, connection.json: which server and user the client was last
// connected to. One compact JSON object, keys in the order below, every key always present,
// no trailing line feed; read leniently (letter case of keys ignored, unknown keys ignored).
// The token is never part of it: it lives in the secret store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace client {

struct StoredConnection {
  std::string server_url;
  std::string server_id;
  int64_t user_id = 0;

  bool operator==(const StoredConnection&) const = default;
};

// Holds only the file's path and no lock: the session calls it under its own lock.
class ConnectionStore {
 public:
  explicit ConnectionStore(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Writes the profile atomically.
  base::Status Save(const StoredConnection& c) const;
  // The usable profile, or nullopt when there is none (no file, or a decoded profile without
  // address, server identity or user). A file that cannot be read or decoded is an error.
  base::Result<std::optional<StoredConnection>> Load() const;
  // Deletes the file; a missing file is no error.
  base::Status Clear() const;

 private:
  std::string path_;
};

inline ConnectionStore NewConnectionStore(std::string path) {
  return ConnectionStore(std::move(path));
}

}  // namespace client
