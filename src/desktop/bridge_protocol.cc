/*
 * Turns a posted text into a request, runs the method it names and turns the outcome into reply
 * text. Failures at each step travel as error results, so the page gets an answer in one format.
 */
#include "desktop/bridge_protocol.h"

namespace desktop {

base::Result<BridgeRequest> ParseBridgeRequest(std::string_view message) {
  auto parsed = base::ParseJson(message);
  if (!parsed)
    return base::Fail(base::Wrapf(parsed.error(), "bridge: bad message: {}", parsed.error()));
  const base::Json& j = *parsed;
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
    return base::Fail(base::Errorf("bridge: bad message: no method name"));
  // args starts as an empty array, so {"name":"a.B"} and a null "args" both give [].
  BridgeRequest request{j["name"].get<std::string>()};
  if (j.contains("args") && !j["args"].is_null()) {
    if (!j["args"].is_array()) return base::Fail(base::Errorf("bridge: bad message: args"));
    request.args = j["args"];
  }
  return request;
}

std::string FormatBridgeReply(const base::Result<base::Json>& outcome) {
  base::Json reply = base::Json::object();
  if (outcome)
    reply["result"] = *outcome;
  else
    reply["error"] = outcome.error().message();
  return base::WriteJson(reply);
}

void MethodTable::Add(std::vector<shell::Method> methods) {
  // A name added again replaces the earlier method.
  for (auto& m : methods) methods_.insert_or_assign(std::move(m.name), std::move(m.call));
}

base::Result<base::Json> MethodTable::Call(const base::Context& ctx,
                                           const BridgeRequest& request) const {
  auto it = methods_.find(request.name);
  if (it == methods_.end())
    return base::Fail(base::Errorf("bridge: unknown method {}", request.name));
  // Bridge runs this on a detached thread, where an escaping exception would end the process.
  // Methods may index their arguments freely and let a bad call throw.
  try {
    return it->second(ctx, request.args);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("bridge: {}: {}", request.name, e.what()));
  }
}

}  // namespace desktop
