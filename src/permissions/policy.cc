/*
 * Combines four permission layers into one decision and names the layer responsible for a refusal.
 * FromServerLayers turns the server's strings into layers, and both queries read them through
 * lookup, so an absent layer and an unlisted tool count alike. Resolve and RefusingLayer must keep
 * the same precedence, denials before missing permissions, or the reported layer would not explain
 * the decision.
 */
#include "permissions/policy.h"

namespace permissions {
namespace {

PolicyDecision lookup(const std::optional<PolicyLayer>& layer, std::string_view tool) {
  if (!layer) return PolicyDecision::None;
  auto it = layer->find(tool);
  return it == layer->end() ? PolicyDecision::None : it->second;
}

std::optional<PolicyLayer> layerFrom(const std::map<std::string, std::string>& values) {
  PolicyLayer layer;
  for (const auto& [tool, value] : values) {
    // The match is exact: "Allow" or "maybe" adds no entry, which leaves the tool undecided.
    if (value == "allow") layer[tool] = PolicyDecision::Allow;
    if (value == "deny") layer[tool] = PolicyDecision::Deny;
  }
  if (layer.empty()) return std::nullopt;
  return layer;
}

}  // namespace

PolicyDecision PolicySet::Resolve(std::string_view tool) const {
  PolicyDecision server = lookup(ServerAgent, tool);
  PolicyDecision owner = lookup(OwnerAllowance, tool);
  PolicyDecision run = lookup(RunSnapshot, tool);
  PolicyDecision local = lookup(LocalDevice, tool);
  // Denials are checked across all layers first, so a single deny outweighs any number of allows.
  for (PolicyDecision d : {server, owner, run, local}) {
    if (d == PolicyDecision::Deny) return PolicyDecision::Deny;
  }
  bool serverLayersAllow = server == PolicyDecision::Allow && owner == PolicyDecision::Allow &&
                           run == PolicyDecision::Allow;
  if (serverLayersAllow && local != PolicyDecision::Deny) return PolicyDecision::Allow;
  return PolicyDecision::None;
}

std::string_view PolicySet::RefusingLayer(std::string_view tool) const {
  struct Layer {
    // References avoid copying the maps; they stay valid because the array lives only during this
    // call on the set.
    const std::optional<PolicyLayer>& layer;
    std::string_view name;
  };
  const Layer layers[] = {{ServerAgent, "server_agent"},
                          {OwnerAllowance, "owner_allowance"},
                          {RunSnapshot, "run_snapshot"},
                          {LocalDevice, "local_device"}};
  // This pass must finish before the next: with a silent server_agent and a denying local_device,
  // the answer is "local_device".
  for (const Layer& l : layers) {
    if (lookup(l.layer, tool) == PolicyDecision::Deny) return l.name;
  }
  for (const Layer& l : layers) {
    // The device layer is skipped because its silence does not refuse a tool.
    if (l.name != "local_device" && lookup(l.layer, tool) != PolicyDecision::Allow) return l.name;
  }
  return {};
}

PolicySet PolicySet::FromServerLayers(const std::map<std::string, std::string>& serverAgent,
                                      const std::map<std::string, std::string>& ownerAllowance,
                                      const std::map<std::string, std::string>& runSnapshot) {
  PolicySet set;
  set.ServerAgent = layerFrom(serverAgent);
  set.OwnerAllowance = layerFrom(ownerAllowance);
  set.RunSnapshot = layerFrom(runSnapshot);
  return set;
}

}  // namespace permissions
