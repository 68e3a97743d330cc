#include "node/worker/worker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "platform/paths.h"
#include "platform/sandbox/confine.h"
#include "platform/sandbox/limits.h"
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
  // A workspace that cannot be created is left for the tools to report on. One that exists
  // (the usual case) costs one query instead of a mkdir for each of its parents.
  struct stat st;
  if (::stat(ws, &st) != 0 || !S_ISDIR(st.st_mode)) (void)platform::MakeDirs(ws, 0700);
  return std::string(ws);
}

std::unique_ptr<toolkit::Tool> workerTool(const std::string& workspace, std::string_view name) {
  using namespace toolkit::fs;
  // Only the tool asked for is built: each one builds its description and parameter schema.
  using Make = std::unique_ptr<toolkit::Tool> (*)(std::shared_ptr<const FsGuard>);
  static constexpr std::pair<std::string_view, Make> kTools[] = {
      {"read_file", NewReadFileTool},
      {"write_file", NewWriteFileTool},
      {"edit_file", NewEditFileTool},
      {"list_dir", NewListDirTool},
      {"grep", [](std::shared_ptr<const FsGuard> guard) { return NewGrepTool(std::move(guard)); }},
      {"generate_file",
       [](std::shared_ptr<const FsGuard> guard) { return NewGenerateFileTool(std::move(guard)); }},
  };
  for (const auto& [toolName, make] : kTools) {
    if (toolName == name) return make(NewFsGuard(workspace));
  }
  return nullptr;
}

int RunToolWorker(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  // Nothing the starting process left open reaches the tool.
  if (stdoutFd <= STDERR_FILENO && stderrFd <= STDERR_FILENO) {
    platform::sandbox::CloseDescriptorsAbove2();
  }
  if (args.size() < 2 || args[0] != kToolRunSwitch) {
    return fail(stderrFd, fmt::format("usage: {} <tool_name>", kToolRunSwitch));
  }
  auto workspace = workerWorkspace();
  if (!workspace) return fail(stderrFd, fmt::format("{} is required", kToolWorkspaceEnv));

  auto tool = workerTool(*workspace, args[1]);
  if (!tool) return fail(stderrFd, fmt::format("unknown tool {}", base::Quote(args[1])));

  // The kernel's confinement, before anything from the call is read: from here the process
  // reaches only its workspace. What it needs from elsewhere is loaded first: the time zone,
  // for generate_file's dated folder.
  if (args[1] == "generate_file") ::tzset();
  const char* preimage = std::getenv(kToolPreimageEnv);
  const std::string preimageDir = preimage ? preimage : "";
  if (auto confined = platform::sandbox::ConfineWorker(*workspace, preimageDir); !confined) {
    return fail(stderrFd, confined.error().message());
  }

  auto params = workerArgs();
  if (!params) return fail(stderrFd, fmt::format("invalid {}: {}", kToolArgsEnv, params.error()));

  // A fresh read-tracking table per call; no deadline: the executor bounds the run time by
  // stopping the process.
  toolkit::CallContext ctx =
      toolkit::fs::ContextWithFileStates(toolkit::CallContext{}, toolkit::fs::NewFileStates());
  ctx.preimageDir = preimageDir;
  auto result = tool->Execute(ctx, *params);
  if (!result) return fail(stderrFd, fmt::format("execute {}: {}", args[1], result.error()));

  writeAll(stdoutFd, *result);
  return 0;
}

}  // namespace node
