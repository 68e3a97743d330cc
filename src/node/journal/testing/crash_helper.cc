// Records calls in every stage of their life, says "ready" and waits to be killed, so that a
// test can reopen the journal the way it is found after a crash.
//
//   journal_crash_helper <journal path>
#include <unistd.h>

#include <cstdio>

#include "node/journal/journal.h"

namespace {

node::Record call(const char* id) {
  node::Record r;
  r.CallID = id;
  r.RunID = "run";
  r.NodeID = "node";
  r.OwnerUserID = 1;
  r.AgentID = 2;
  r.ToolName = "grep";
  r.ArgsDigest = std::string(64, 'c');
  return r;
}

int fail(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto bg = base::Context::Background();
  auto opened = node::Journal::Create(argv[1]);
  if (!opened) return fail(opened.error());
  auto& j = **opened;
  for (auto id : {"prepared", "starting", "running", "succeeded", "failed", "acknowledged"}) {
    if (auto r = j.Prepare(bg, call(id)); !r) return fail(r.error());
  }
  for (auto id : {"starting", "running", "succeeded", "failed", "acknowledged"}) {
    if (auto r = j.MarkStarting(bg, id); !r) return fail(r.error());
  }
  for (auto id : {"running", "succeeded", "failed", "acknowledged"}) {
    if (auto r = j.MarkRunning(bg, id); !r) return fail(r.error());
  }
  struct Result {
    const char* id;
    const char* state;
    const char* payload;
  };
  for (auto [id, state, payload] : {Result{"succeeded", "succeeded", "found 3 lines"},
                                    Result{"failed", "failed", "no such file\n"},
                                    Result{"acknowledged", "succeeded", "seen"}}) {
    if (auto r = j.SaveResult(bg, id, state, "d", payload); !r) return fail(r.error());
  }
  if (auto r = j.Ack(bg, "acknowledged"); !r) return fail(r.error());

  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
