/*
 * Serves one release held in App::update, which UpdateControl changes and HandleUpdates reads for
 * the manifest and the executable. A control call edits a copy and stores it only after every
 * check has passed, so a refused call leaves the channel as it was. The digest is computed from
 * the stored executable at each manifest request, so it still describes the unaltered bytes while
 * a fault changes what is sent.
 */
#include "devserver/updates.h"

#include <openssl/evp.h>

#include "devserver/api.h"
#include "devserver/app.h"
#include "devserver/util.h"

namespace devserver {
namespace {

// Writes two lower-case digits per byte, high half first, so 0xa5 gives "a5" and a SHA-256 digest
// gives 64 characters.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

Response redirect(const std::string& location) {
  Response res;
  res.status = 302;
  res.content_type = "text/plain";
  res.headers.emplace_back("Location", location);
  return res;
}

// The strongest setting wins: a redirect, then the verbatim body, then the manifest built from the
// release. The first two work even when no version is set.
Response manifest(App& app) {
  const UpdateRelease& r = app.update;
  if (!r.manifest_redirect.empty()) return redirect(r.manifest_redirect);
  Response res;
  if (!r.manifest_body.empty()) {
    res.body = r.manifest_body;
  } else {
    if (r.version.empty()) return NotFound("no release");
    base::Json j = base::Json::object();
    j["version"] = r.version;
    j["url"] = app.config.base_url + "/updates/desktop/artifact";
    j["sha256"] = sha256Hex(r.executable);
    j["signature"] = r.signature;
    // The cast relies on UpdateControl having kept the padding between 0 and 64 MiB.
    res.body = std::string(static_cast<size_t>(r.manifest_padding), ' ') + base::WriteJson(j);
  }
  if (!r.manifest_content_type.empty()) res.content_type = r.manifest_content_type;
  return res;
}

// A redirect outranks the faults and needs no release. The version, not the executable, tells
// whether a release exists.
Response artifact(App& app) {
  const UpdateRelease& r = app.update;
  if (!r.artifact_redirect.empty()) return redirect(r.artifact_redirect);
  if (r.version.empty() || r.fault == "missing") return NotFound("no artifact");
  Response res;
  res.content_type = "application/octet-stream";
  res.body = r.executable;
  // Only the response's copy is changed, so the manifest's digest no longer fits the served bytes.
  // An empty body is skipped because back() needs a byte.
  if (r.fault == "tampered" && !res.body.empty()) res.body.back() ^= 0x01;
  if (r.fault == "slow") res.slow_pieces = 8;
  return res;
}

}  // namespace

// The path shape is tested before the method, so a POST to an update path gets 405 while other
// paths pass on to the router. The text between "stable-" and ".json" is not looked at: every
// platform gets the same manifest.
std::optional<Response> HandleUpdates(App& app, const Request& req) {
  std::vector<std::string> seg = SplitPath(req.path);
  if (seg.size() != 3 || seg[0] != "updates" || seg[1] != "desktop") return std::nullopt;
  if (req.method != "GET") return MethodNotAllowed();
  if (seg[2] == "artifact") return artifact(app);
  if (seg[2].starts_with("stable-") && seg[2].ends_with(".json")) return manifest(app);
  return NotFound();
}

Response UpdateControl(App& app, const Request& req) {
  if (req.method != "POST") return MethodNotAllowed();
  auto body = base::ParseJson(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object()) return BadRequest("the body must be a JSON object");
  UpdateRelease next = app.update;
  // Decoded apart from the release, because it arrives as Base64. When it stays empty, the current
  // executable is kept.
  std::string exe_b64;
  auto st = base::ObjectDecoder()
                .Field("version", &next.version)
                .Field("executable_b64", &exe_b64)
                .Field("signature", &next.signature)
                .Field("fault", &next.fault)
                .Field("manifest_body", &next.manifest_body)
                .Field("manifest_padding", &next.manifest_padding)
                .Field("manifest_content_type", &next.manifest_content_type)
                .Field("manifest_redirect", &next.manifest_redirect)
                .Field("artifact_redirect", &next.artifact_redirect)
                .Decode(*body);
  if (!st) return BadRequest(st.error().message());
  if (!exe_b64.empty()) {
    auto exe = Base64Decode(exe_b64);
    if (!exe) return BadRequest("executable_b64 is not base64");
    next.executable = std::move(*exe);
  }
  if (next.fault != "" && next.fault != "tampered" && next.fault != "missing" &&
      next.fault != "slow") {
    return BadRequest("fault must be empty, tampered, missing or slow");
  }
  // 64 MiB: enough for any size case, and no control call makes the server run out of memory.
  if (next.manifest_padding < 0 || next.manifest_padding > (int64_t{64} << 20)) {
    return BadRequest("manifest_padding must be between 0 and 67108864");
  }
  // next is moved from here, so the answer has to read app.update.
  app.update = std::move(next);
  return JsonResponse(200, base::Json{{"version", app.update.version},
                                      {"sha256", sha256Hex(app.update.executable)},
                                      {"fault", app.update.fault}});
}

}  // namespace devserver
