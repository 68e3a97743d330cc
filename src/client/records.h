// The records exchanged with the server's HTTP API. Answers are decoded leniently (letter case
// of keys ignored, unknown keys ignored, absent keys leave the zero value); the registration
// request is written with its keys in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace client {

struct Capabilities {
  std::string server_id;
  int64_t api_major = 0;
  std::vector<int64_t> desktop_chat;
  std::vector<int64_t> node_protocol;
  base::Json features;  // decoded, not used
  base::Json limits;    // decoded, not used
};

struct Me {
  int64_t user_id = 0;
  std::string username;
  bool is_admin = false;
};

struct Agent {
  int64_t id = 0;
  std::string name;
  std::string description;

  bool operator==(const Agent&) const = default;
};

struct RegisterNodeRequest {
  std::string installation_id;
  std::string name;
  std::string os;
  std::string arch;
  std::string client_version;
  std::vector<int64_t> protocol_versions;  // an empty list is written as null
};

struct RegisterNodeResponse {
  std::string node_id;
  std::string server_id;
  int64_t owner_user_id = 0;
  int64_t credential_id = 0;
  std::string credential;
};

// True when `versions` contains `v`.
bool hasVersion(const std::vector<int64_t>& versions, int64_t v);

base::Result<Capabilities> decodeCapabilities(std::string_view text);
base::Result<Me> decodeMe(std::string_view text);
base::Result<std::vector<Agent>> decodeAgents(std::string_view text);
base::Result<RegisterNodeResponse> decodeRegisterNodeResponse(std::string_view text);

base::Json agentJson(const Agent& a);
base::Json registerNodeRequestJson(const RegisterNodeRequest& r);

}  // namespace client
