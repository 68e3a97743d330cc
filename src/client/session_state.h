// The login state as the user interface sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/records.h"

namespace client {

struct SessionState {
  std::string state;  // "disconnected", "connecting", "connected" or "error"
  std::string server_url;
  std::string server_id;
  int64_t user_id = 0;
  std::string username;
  bool is_admin = false;
  std::vector<Agent> agents;
  std::string last_error;
  bool tools_enabled = false;
  bool node_supported = false;
  std::string node_status;
  std::string node_error;

  bool operator==(const SessionState&) const = default;
};

// The JSON object with the keys in declaration order: `agents` is null when the list is empty;
// `last_error`, `node_status` and `node_error` are left out when empty.
base::Json SessionStateJson(const SessionState& s);

}  // namespace client
