/*
 * Keeps a node's identity as one JSON object on disk and makes new installation identifiers. Save
 * and Load share the same four keys, so renaming one in only one of them breaks the round trip.
 * Nothing is cached: each call goes to the file at path_. NewInstallationID touches no file, so
 * its result lasts only once it is put in an identity and saved.
 */
#include "client/node_identity.h"

#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/json.h"
#include "client/atomic_file.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sys_error.h"

namespace client {

base::Status NodeIdentityStore::Save(const StoredNodeIdentity& id) const {
  // Checked before any write, because Load would reject such a file.
  if (id.installation_id.empty()) {
    return base::Fail(base::Error("identity: installation_id обязателен"));
  }
  base::Json j = base::Json::object();
  j["installation_id"] = id.installation_id;
  j["server_id"] = id.server_id;
  j["owner_user_id"] = id.owner_user_id;
  j["node_uuid"] = id.node_uuid;
  return writeFileAtomic(path_, base::WriteJson(j), "identity", ".node-identity-*.json.tmp");
}

base::Result<std::optional<StoredNodeIdentity>> NodeIdentityStore::Load() const {
  auto file = platform::ReadFileIfExists(path_);
  if (!file) return base::Fail(base::Wrapf(file.error(), "identity read: {}", file.error()));
  // The outer result tells a failed read, the inner optional an absent file; only the latter means
  // not registered yet.
  if (!*file) return std::nullopt;
  StoredNodeIdentity id;
  auto decoded = base::ObjectDecoder()
                     .Field("installation_id", &id.installation_id)
                     .Field("server_id", &id.server_id)
                     .Field("owner_user_id", &id.owner_user_id)
                     .Field("node_uuid", &id.node_uuid)
                     .DecodeText(**file);
  if (!decoded) {
    return base::Fail(base::Wrapf(decoded.error(), "identity parse: {}", decoded.error()));
  }
  if (id.installation_id.empty()) {
    return base::Fail(base::Error("identity parse: installation_id отсутствует"));
  }
  return id;
}

base::Status NodeIdentityStore::Remove() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(platform::SysError("identity remove", path_, errno));
  }
  return base::Ok();
}

base::Result<std::string> NewInstallationID() {
  unsigned char b[16];
  if (auto st = platform::RandomBytes(b, sizeof b); !st) {
    return base::Fail(base::Wrapf(st.error(), "installation id: {}", st.error()));
  }
  // The top four bits become the version, so 0xAB turns into 0x4B and the 13th hex digit is 4.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits become the variant 10, so 0xFF turns into 0xBF.
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = base::HexEncode(b, sizeof b);
  // The 32 digits are split 8-4-4-4-12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace client
