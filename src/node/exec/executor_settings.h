// The two node settings that the executor keeps in the journal's settings table.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "node/journal/journal.h"

namespace node {

// "true" or "false"; local tools count as on only for exactly "true", so a new device starts
// with them off.
inline constexpr std::string_view kSettingToolsEnabled = "tools_enabled";
// A decimal integer; absent or unreadable counts as 0.
inline constexpr std::string_view kSettingPolicyRevision = "policy_revision";

// Whether the stored switch says "true"; a read error is returned.
base::Result<bool> readToolsEnabled(Journal& journal);
// The stored revision; 0 when absent, unreadable or not a decimal integer.
int64_t readPolicyRevision(Journal& journal);
// The setting's text for a switch value.
std::string_view toolsEnabledText(bool enabled);

}  // namespace node
