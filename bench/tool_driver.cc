// Runs one file tool the way the worker does, for benchmarks taken before (or beside) the
// product executable: tool_driver <tool> <workspace> <arguments as a JSON object>.
// Prints the result text on standard output; exits 1 with one line on standard error otherwise.
#include <cstdio>
#include <string>

#include "base/json.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/fsguard.h"
#include "toolkit/fs/grep.h"
#include "toolkit/fs/read_file.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "tool_driver: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: tool_driver <tool> <workspace> <args-json>");
  const std::string name = argv[1];
  auto guard = toolkit::fs::NewFsGuard(argv[2]);
  std::unique_ptr<toolkit::Tool> tool;
  if (name == "read_file") tool = toolkit::fs::NewReadFileTool(guard);
  if (name == "grep") tool = toolkit::fs::NewGrepTool(guard);
  if (!tool) return fail("unknown tool " + name);

  auto params = base::ParseJson(argv[3]);
  if (!params) return fail("invalid args: " + params.error().message());
  toolkit::CallContext ctx;
  ctx.fileStates = toolkit::fs::NewFileStates();
  auto result = tool->Execute(ctx, *params);
  if (!result) return fail("execute " + name + ": " + result.error().message());
  std::fwrite(result->data(), 1, result->size(), stdout);
  return 0;
}
