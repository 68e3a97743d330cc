// The permission policy: four layers, each mapping a tool name to allow or deny. The three
// server layers must each allow a tool explicitly; the device's own layer can only forbid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace permissions {

enum class PolicyDecision : int { None = 0, Allow = 1, Deny = 2 };

using PolicyLayer = std::map<std::string, PolicyDecision, std::less<>>;

struct PolicySet {
  std::optional<PolicyLayer> ServerAgent;
  std::optional<PolicyLayer> OwnerAllowance;
  std::optional<PolicyLayer> RunSnapshot;
  std::optional<PolicyLayer> LocalDevice;

  // Deny when any layer denies; allow when the three server layers allow and the device's
  // layer allows or is silent; otherwise no decision (which every caller treats as refusal).
  PolicyDecision Resolve(std::string_view tool) const;
  // Why Resolve does not allow the tool: the first layer that denies it, else the first server
  // layer that does not allow it, by its snapshot name ("server_agent", "owner_allowance",
  // "run_snapshot", "local_device"); empty when the tool is allowed.
  std::string_view RefusingLayer(std::string_view tool) const;

  // A set from the server's three layers of tool name to "allow" or "deny". Any other value is
  // left out; an empty layer stays absent; LocalDevice is absent.
  static PolicySet FromServerLayers(const std::map<std::string, std::string>& serverAgent,
                                    const std::map<std::string, std::string>& ownerAllowance,
                                    const std::map<std::string, std::string>& runSnapshot);
};

}  // namespace permissions
