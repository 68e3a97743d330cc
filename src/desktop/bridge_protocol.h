// The page's calls as the web view carries them: the page posts {"name": <qualified method
// name>, "args": [<positional arguments>]} to the "bridge" message handler and its promise
// resolves with a JSON text, {"result": <value>} or {"error": "<message>"}.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "shell/host.h"

namespace desktop {

struct BridgeRequest {
  std::string name;
  base::Json args = base::Json::array();
};

// Decodes a posted message; a missing "args" means no arguments.
base::Result<BridgeRequest> ParseBridgeRequest(std::string_view message);

// The reply text for a call's outcome.
std::string FormatBridgeReply(const base::Result<base::Json>& outcome);

// Bound methods by qualified name.
class MethodTable {
 public:
  void Add(std::vector<shell::Method> methods);
  // Runs the named method; an unknown name is an error of its own.
  base::Result<base::Json> Call(const base::Context& ctx, const BridgeRequest& request) const;

 private:
  std::map<std::string, shell::MethodFn, std::less<>> methods_;
};

}  // namespace desktop
