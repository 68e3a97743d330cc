#include "node/worker.h"

#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "base/quote.h"
#include "platform/paths.h"
#include "toolkit/fs/edit_file.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/fsguard.h"
#include "toolkit/fs/generate_file.h"
#include "toolkit/fs/grep.h"
#include "toolkit/fs/list_dir.h"
#include "toolkit/fs/read_file.h"
#include "toolkit/fs/write_file.h"

namespace node {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write of the result is not detected, by contract
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int fail(int stderrFd, std::string_view message) {
  writeAll(stderrFd, fmt::format("node tool worker: {}\n", message));
  return 1;
}

// The parameters from the environment: an object, or null when absent, empty or null.
base::Result<base::Json> workerArgs() {
  const char* raw = std::getenv(kToolArgsEnv);
  if (!raw || !*raw) return base::Json();
  base::Json value = TRY(base::ParseJson(raw));
  if (!value.is_object() && !value.is_null()) {
    return base::Fail(base::Errorf("cannot decode {} into an object", value.type_name()));
  }
  return value;
}

}  // namespace

std::optional<std::string> workerWorkspace() {
  const char* ws = std::getenv(kToolWorkspaceEnv);
  if (!ws || !*ws) return std::nullopt;
  // A workspace that cannot be created is left for the tools to report on.
  (void)platform::MakeDirs(ws, 0700);
  return std::string(ws);
}

std::map<std::string, std::shared_ptr<toolkit::Tool>> workerTools(const std::string& workspace) {
  using namespace toolkit::fs;
  auto guard = NewFsGuard(workspace);
  std::map<std::string, std::shared_ptr<toolkit::Tool>> tools;
  for (std::shared_ptr<toolkit::Tool> tool :
       {std::shared_ptr<toolkit::Tool>(NewReadFileTool(guard)),
        {NewWriteFileTool(guard)},
        {NewEditFileTool(guard)},
        {NewListDirTool(guard)},
        {NewGrepTool(guard)},
        {NewGenerateFileTool(guard)}}) {
    tools[tool->Name()] = tool;
  }
  return tools;
}

int RunToolWorker(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  if (args.size() < 2 || args[0] != kToolRunSwitch) {
    return fail(stderrFd, fmt::format("usage: {} <tool_name>", kToolRunSwitch));
  }
  auto workspace = workerWorkspace();
  if (!workspace) return fail(stderrFd, fmt::format("{} is required", kToolWorkspaceEnv));

  auto tools = workerTools(*workspace);
  auto it = tools.find(args[1]);
  if (it == tools.end())
    return fail(stderrFd, fmt::format("unknown tool {}", base::Quote(args[1])));

  auto params = workerArgs();
  if (!params) return fail(stderrFd, fmt::format("invalid {}: {}", kToolArgsEnv, params.error()));

  // A fresh read-tracking table per call; no deadline: the executor bounds the run time by
  // stopping the process.
  toolkit::CallContext ctx =
      toolkit::fs::ContextWithFileStates(toolkit::CallContext{}, toolkit::fs::NewFileStates());
  auto result = it->second->Execute(ctx, *params);
  if (!result) return fail(stderrFd, fmt::format("execute {}: {}", args[1], result.error()));

  writeAll(stdoutFd, *result);
  return 0;
}

}  // namespace node
