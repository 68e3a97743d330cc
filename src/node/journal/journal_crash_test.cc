// Nothing is lost when the process dies: a child records calls, is killed with SIGKILL while
// the journal is open, and the journal is reopened.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "node/journal/journal.h"
#include "node/journal/testing/journal_files.h"

// Spawns a helper process on a new journal file, kills it once it has reported ready, then opens
// the same file here and compares each call's state and payload with what should have survived.
// The order matters: the kill waits for the helper's line, and the reopening waits until the child
// has been reaped, so the dead process no longer holds the file.
extern char** environ;

namespace node {
namespace {

using namespace node::testing;

// Starts the helper with pipes on its standard input and output; waits for its "ready".
pid_t startHelper(const std::string& journalPath, int* stdinWrite) {
  // DZ_TEST_BIN_DIR must be set, because a std::string cannot be built from a null pointer.
  std::string helper = std::string(std::getenv("DZ_TEST_BIN_DIR")) + "/journal_crash_helper";
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child must not keep the parent's ends, or its own copy of the write end would hold its
  // standard input open.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {helper.data(), const_cast<char*>(journalPath.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0) << helper;
  posix_spawn_file_actions_destroy(&actions);
  // Without closing out[1] here, the read loop would never see end of file if the helper died
  // before printing its line.
  close(in[0]);
  close(out[1]);
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
  close(out[0]);
  EXPECT_EQ(said, "ready\n");
  *stdinWrite = in[1];
  return pid;
}

TEST(JournalCrashTest, ReopenMarksUnfinishedCallsUnknownAndKeepsUndeliveredResults) {
  TempDir dir;
  std::string path = dir.File("node-journal.db");
  int stdinWrite = -1;
  pid_t pid = startHelper(path, &stdinWrite);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Confirms that a signal ended the helper, not a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Kept open until now so that the helper could not see end of input before the kill.
  close(stdinWrite);

  auto opened = Journal::Create(path);
  ASSERT_TRUE(opened) << opened.error().message();
  Journal& j = **opened;
  auto reopened = j.ReopenAfterCrash(Bg());
  ASSERT_TRUE(reopened) << reopened.error().message();
  // The two are the calls left "starting" and "running"; "prepared" and the ended ones are not
  // touched.
  EXPECT_EQ(*reopened, 2);

  const std::pair<const char*, const char*> want[] = {
      {"prepared", "prepared"},   {"starting", "unknown"}, {"running", "unknown"},
      {"succeeded", "succeeded"}, {"failed", "failed"},    {"acknowledged", "acknowledged"},
  };
  for (auto [id, state] : want) {
    auto r = j.Get(Bg(), id);
    ASSERT_TRUE(r && *r) << id;
    EXPECT_EQ((*r)->State, state) << id;
  }
  EXPECT_EQ((**j.Get(Bg(), "starting")).ResultPayload, "");
  // Record shows a NULL payload and an empty one alike, so the column itself is queried.
  RawDb raw(path);
  EXPECT_EQ(raw.Query("SELECT call_id FROM calls WHERE state = 'unknown' AND result_payload IS "
                      "NULL ORDER BY call_id"),
            "running\nstarting");

  auto undelivered = j.Undelivered(Bg());
  ASSERT_TRUE(undelivered);
  std::set<std::pair<std::string, std::string>> got;
  for (const Record& r : *undelivered) got.insert({r.CallID, r.ResultPayload});
  // The acknowledged call is absent because its payload is gone.
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"failed", "no such file\n"},
                                                                {"succeeded", "found 3 lines"}}));

  // A second pass finds nothing, since both calls are already "unknown".
  EXPECT_EQ(*j.ReopenAfterCrash(Bg()), 0);
}

}  // namespace
}  // namespace node
