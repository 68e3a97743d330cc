#include "client/profile.h"

#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "client/atomic_file.h"
#include "platform/files.h"
#include "platform/sys_error.h"

namespace client {

base::Status ConnectionStore::Save(const StoredConnection& c) const {
  base::Json j = base::Json::object();
  j["server_url"] = c.server_url;
  j["server_id"] = c.server_id;
  j["user_id"] = c.user_id;
  return writeFileAtomic(path_, base::WriteJson(j), "profile", ".connection-*.json.tmp");
}

base::Result<std::optional<StoredConnection>> ConnectionStore::Load() const {
  auto file = platform::ReadFileIfExists(path_);
  if (!file) return base::Fail(base::Wrapf(file.error(), "profile read: {}", file.error()));
  if (!*file) return std::nullopt;
  StoredConnection c;
  auto decoded = base::ObjectDecoder()
                     .Field("server_url", &c.server_url)
                     .Field("server_id", &c.server_id)
                     .Field("user_id", &c.user_id)
                     .DecodeText(**file);
  if (!decoded) {
    return base::Fail(base::Wrapf(decoded.error(), "profile parse: {}", decoded.error()));
  }
  if (c.server_url.empty() || c.server_id.empty() || c.user_id == 0) return std::nullopt;
  return c;
}

base::Status ConnectionStore::Clear() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    base::Error cause = platform::SysError("remove", path_, errno);
    return base::Fail(base::Wrapf(cause, "profile remove: {}", cause));
  }
  return base::Ok();
}

}  // namespace client
