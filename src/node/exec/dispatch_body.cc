#include "node/exec/dispatch_body.h"

#include "base/encoding.h"
#include "nodeproto/duplicate_keys.h"

namespace node {

std::expected<nodeproto::CallIdentity, std::string> checkCallBody(std::string_view body,
                                                                  bool fullIdentity) {
  if (nodeproto::HasDuplicateKeys(body)) return std::unexpected("duplicate keys in body");
  auto decoded = nodeproto::CallIdentity::Decode(body);
  if (!decoded) return std::unexpected("invalid body: " + decoded.error().message());
  const nodeproto::CallIdentity& c = *decoded;
  if (!fullIdentity) {
    if (c.CallID.empty()) return std::unexpected("call_id required");
    return std::move(*decoded);
  }
  if (c.CallID.empty() || c.RunID.empty() || c.NodeID.empty() || c.ToolName.empty() ||
      c.OwnerUserID == 0 || c.AgentID == 0) {
    return std::unexpected("call identity incomplete");
  }
  if (!base::IsSha256Hex(c.ArgsDigest)) return std::unexpected("args_digest must be hex sha-256");
  if (c.ArgsJSON.empty() == c.ArgsBlobID.empty()) {
    return std::unexpected("exactly one of args_json|args_blob_id required");
  }
  return std::move(*decoded);
}

}  // namespace node
