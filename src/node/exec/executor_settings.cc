/*
 * Reads the executor's two settings from the journal and gives the switch its stored text. A
 * failed read is passed on for the switch but becomes 0 for the revision.
 */
#include "node/exec/executor_settings.h"

#include <charconv>

namespace node {

base::Result<bool> readToolsEnabled(Journal& journal) {
  auto value = TRY(journal.GetSetting(base::Context::Background(), kSettingToolsEnabled));
  return value.has_value() && *value == "true";
}

int64_t readPolicyRevision(Journal& journal) {
  auto value = journal.GetSetting(base::Context::Background(), kSettingPolicyRevision);
  if (!value || !value->has_value()) return 0;
  const std::string& text = **value;
  int64_t revision = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), revision);
  // The whole text must be consumed: "12x" stops at the x and gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return revision;
}

std::string_view toolsEnabledText(bool enabled) {
  return enabled ? "true" : "false";
}

}  // namespace node
