// The tool worker: one process per tool call. Started as
//   dozerezad-odududa --node-tool-run <tool>
// with QUILLMERE_NODE_TOOL_ARGS (the arguments as a JSON object, or null) and
// QUILLMERE_NODE_TOOL_WORKSPACE (the agent's workspace) in its environment, it runs the one tool,
// prints the result text on standard output and exits 0, or prints one line
// "node tool worker: <message>" on standard error and exits 1.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolkit/tool.h"

namespace node {

inline constexpr const char* kToolArgsEnv = "QUILLMERE_NODE_TOOL_ARGS";
inline constexpr const char* kToolWorkspaceEnv = "QUILLMERE_NODE_TOOL_WORKSPACE";
// The call's folder of the pre-image store (write_file, edit_file, generate_file); absent: the
// call keeps no pre-image.
inline constexpr const char* kToolPreimageEnv = "QUILLMERE_NODE_TOOL_PREIMAGE";
inline constexpr const char* kToolRunSwitch = "--node-tool-run";

// Runs one call. `args` are the process arguments without the program name ("--node-tool-run",
// the tool name, anything after is ignored). Returns the exit status.
int RunToolWorker(const std::vector<std::string>& args, int stdoutFd, int stderrFd);

// The workspace from the environment, created (0700) if missing; nullopt when unset or empty.
std::optional<std::string> workerWorkspace();

// The file tool named `name` (one of the six) over a guard rooted in `workspace`; null for any
// other name.
std::unique_ptr<toolkit::Tool> workerTool(const std::string& workspace, std::string_view name);

}  // namespace node
