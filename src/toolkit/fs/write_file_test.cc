/*
 * Runs the writing tools against real temporary folders and checks both the exact text a call
 * returns and what is then on disk. The fixture holds one workspace, one folder beside it, a
 * write_file tool guarded to the workspace, and a call context whose read records carry over
 * between calls in a test. Refusals and failed writes come back as ordinary text, while a
 * cancelled call comes back as an error. The last test feeds odd parameters to three writing tools
 * that share a guard.
 */
#include "toolkit/fs/write_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/fs/edit_file.h"
#include "toolkit/fs/file_state.h"
#include "toolkit/fs/generate_file.h"
#include "toolkit/testing/files.h"
#include "toolkit/testing/open_as_read_file.h"

namespace toolkit::fs {
namespace {

using testing::Exists;
using testing::HasTempFile;
using testing::ModeOf;
using testing::OpenAsReadFile;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;
using testing::WriteFile;

// The warning names the resolved absolute path, while the success line after it repeats the path
// as the caller gave it.
std::string warningFor(const std::string& resolved) {
  return "Warning: You are editing " + resolved +
         " without reading it first. Read the file first to avoid overwriting important content.";
}

class WriteFileTest : public ::testing::Test {
 protected:
  // Denials and failed writes pass through here as text; only a call that returns an error fails
  // the expectation. The empty fallback lets the test go on to its other checks.
  std::string run(const base::Json& params) {
    auto out = tool->Execute(call, params);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }

  TempDir outside;
  TempDir ws;
  // Built from `ws`, so it must stay declared after it: members are initialized in declaration
  // order.
  std::unique_ptr<Tool> tool = NewWriteFileTool(NewFsGuard(ws.path()));
  CallContext call{base::Context::Background(), NewFileStates()};
};

TEST_F(WriteFileTest, Describes) {
  EXPECT_EQ(tool->Name(), "write_file");
  EXPECT_FALSE(tool->ReadOnly());
  EXPECT_FALSE(tool->Exclusive());
  EXPECT_TRUE(tool->Description().starts_with("Writes content to a file, creating it"));
  EXPECT_TRUE(
      tool->Description().ends_with("- Creates any missing parent directories automatically."));
  // The schema is compared as text, so the order of its keys counts too. The raw strings need the
  // `j` delimiter because the text itself contains `)"`, which would end a plain raw string.
  EXPECT_EQ(base::WriteJson(tool->Parameters()),
            R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to )j"
            R"j(the file to write (relative to workspace or absolute)"},"content":{"type":)j"
            R"j("string","description":"Content to write to the file"}},"required":["path",)j"
            R"j("content"]})j");
}

TEST_F(WriteFileTest, Writes) {
  WriteFile(ws / "old.txt", "old");
  WriteFile(ws / "seen.txt", "old");
  // Only seen.txt gets a read record, so of the two existing files it alone is overwritten without
  // a warning. The temporary descriptor lives until the end of the statement, which covers the
  // call.
  call.fileStates->RecordRead(ws / "seen.txt", OpenAsReadFile(ws.path(), ws / "seen.txt").get(), 0,
                              2000);
  // The length is given because the text has a NUL as its second byte; without it the string would
  // stop after "a".
  const std::string binary("a\0b\xff\r\n", 6);
  struct Case {
    base::Json params;
    std::string file;  // under the workspace
    std::string content;
    std::string result;
  } cases[] = {
      {{{"path", "new/sub/a.txt"}, {"content", "hello"}},
       "new/sub/a.txt",
       "hello",
       "Successfully wrote 5 bytes to new/sub/a.txt"},
      {{{"path", "empty.txt"}}, "empty.txt", "", "Successfully wrote 0 bytes to empty.txt"},
      {{{"path", "old.txt"}, {"content", "new"}},
       "old.txt",
       "new",
       warningFor(ws / "old.txt") + "\nSuccessfully wrote 3 bytes to old.txt"},
      {{{"path", ws / "seen.txt"}, {"content", "new!"}},
       "seen.txt",
       "new!",
       "Successfully wrote 4 bytes to " + (ws / "seen.txt")},
      {{{"path", "./x/../bin.dat"}, {"content", binary}},
       "bin.dat",
       binary,
       "Successfully wrote 6 bytes to ./x/../bin.dat"},
  };
  // Byte counts and echoed paths come from the parameters: "./x/../bin.dat" lands in bin.dat
  // although x does not exist, yet is reported as given. Missing content counts as empty and still
  // creates the file.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.params), c.result) << c.params.dump();
    EXPECT_EQ(ReadFile(ws / c.file), c.content) << c.file;
  }
  // A write drops the read record: writing again warns.
  EXPECT_EQ(run({{"path", "seen.txt"}, {"content", "x"}}),
            warningFor(ws / "seen.txt") + "\nSuccessfully wrote 1 bytes to seen.txt");
  EXPECT_FALSE(HasTempFile(ws.path()));
}

TEST_F(WriteFileTest, NewFilesAre0644AndRewrittenFilesKeepTheirBits) {
  // Under this mask a file merely created with 0644 would end up 0600, so the modes below hold
  // only if the tool sets them explicitly. The mask belongs to the whole process, so it is
  // restored before the checks.
  mode_t old_mask = ::umask(077);
  WriteFile(ws / "run.sh", "#!/bin/sh\n");
  ::chmod((ws / "run.sh").c_str(), 0750);
  run({{"path", "run.sh"}, {"content", "#!/bin/sh\necho hi\n"}});
  run({{"path", "fresh.txt"}, {"content", "x"}});
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(ws / "run.sh"), 0750);
  EXPECT_EQ(ModeOf(ws / "fresh.txt"), 0644);
}

// Links may not carry a write out of the workspace, whether their target exists or not.
TEST_F(WriteFileTest, RefusesPathsOutsideTheWorkspace) {
  WriteFile(outside / "secret.txt", "secret");
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "out").c_str()), 0);
  // Nothing named "gone" exists outside, so a tool that followed the link while making missing
  // folders would create it there.
  ASSERT_EQ(::symlink((outside / "gone").c_str(), (ws / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (ws / "file-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "new.txt").c_str(), (ws / "dangling-file").c_str()), 0);
  const std::string denied = "access denied: path ";
  struct Case {
    std::string path, result;
  } cases[] = {
      {".", denied + ". is outside workspace"},
      {"../escape.txt", denied + "../escape.txt is outside workspace"},
      {outside / "abs.txt", denied + (outside / "abs.txt") + " is outside workspace"},
      {"out/new.txt", denied + "out/new.txt is outside workspace"},
      {"out/deep/new.txt", denied + "out/deep/new.txt is outside workspace"},
      {"dangling/new.txt", denied + "dangling/new.txt is outside workspace"},
      {"file-link", denied + "file-link is outside workspace"},
      {"dangling-file", denied + "dangling-file is outside workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({{"path", c.path}, {"content", "pwned"}}), c.result);
  }
  // The listing shows that nothing was created outside; the content check below is still needed,
  // since an overwrite through file-link would leave the listing unchanged.
  EXPECT_EQ(Tree(outside.path()), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
}

TEST_F(WriteFileTest, FailuresLeaveFilesAsTheyWere) {
  WriteFile(ws / "plain", "plain");
  WriteFile(ws / "adir/inner.txt", "inner");
  // A file where a folder should be: the guard already cannot resolve the path.
  EXPECT_EQ(run({{"path", "plain/sub/a.txt"}, {"content", "x"}}),
            "cannot resolve path: " + (ws / "plain/sub/a.txt"));
  // The temporary file is complete by the time the rename onto a directory fails, so this also
  // tests that it is removed afterwards. The middle of its name is not fixed, hence the separate
  // checks of start and end.
  std::string into_dir = run({{"path", "adir"}, {"content", "x"}});
  EXPECT_TRUE(
      into_dir.starts_with("Error: Cannot write file: rename " + (ws / "") + ".quillmere-tmp-"))
      << into_dir;
  EXPECT_TRUE(into_dir.ends_with(" " + (ws / "adir") + ": Is a directory")) << into_dir;
  EXPECT_EQ(ReadFile(ws / "plain"), "plain");
  EXPECT_EQ(ReadFile(ws / "adir/inner.txt"), "inner");
  EXPECT_FALSE(HasTempFile(ws.path()));
}

TEST_F(WriteFileTest, CancelledCallWritesNothing) {
  call.ctx = base::Context::Background().Child();
  call.ctx.Cancel();
  // Calls the tool directly because `run` expects a value, and cancellation must surface as an
  // error.
  auto out = tool->Execute(call, {{"path", "a.txt"}, {"content", "x"}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_FALSE(Exists(ws / "a.txt"));
}

// A workspace that does not exist yet is made with the file's folders, as every missing folder
// of the path always was.
TEST_F(WriteFileTest, MakesAWorkspaceThatDoesNotExistYet) {
  // Neither "fresh" nor "fresh/ws" exists when the guard is made, so the write has to create both
  // as well as "sub".
  auto fresh = NewWriteFileTool(NewFsGuard(ws / "fresh/ws"));
  EXPECT_EQ(fresh->Execute(call, {{"path", "sub/a.txt"}, {"content", "x"}}).value(),
            "Successfully wrote 1 bytes to sub/a.txt");
  EXPECT_EQ(ReadFile(ws / "fresh/ws/sub/a.txt"), "x");
}

// Whatever arrives as parameters, the writing tools answer with text and stay inside the
// workspace.
TEST(WritingTools, AnyParameterMapGivesText) {
  TempDir root;
  // The workspace sits one level below the temporary root, so a file that escapes by a single ".."
  // shows up in the final listing.
  ASSERT_EQ(::mkdir((root / "ws").c_str(), 0755), 0);
  auto guard = NewFsGuard(root / "ws");
  std::unique_ptr<Tool> tools[] = {NewWriteFileTool(guard), NewGenerateFileTool(guard),
                                   NewEditFileTool(guard)};
  // All 13 bytes are kept, so the climbing part after the NUL reaches the tools instead of being
  // cut off at "a".
  const std::string nul_path("a\0/../../../x", 13);
  base::Json shapes[] = {
      nullptr,
      base::Json::array({1, 2}),
      "path",
      42,
      base::Json::object(),
      {{"path", 7}, {"content", true}, {"filename", 1.5}, {"old_string", nullptr}},
      {{"path", base::Json::array()}, {"content", base::Json::object()}},
      {{"path", std::numeric_limits<double>::max()}, {"is_binary", 1e300}},
      {{"path", nul_path}, {"content", "x"}, {"filename", nul_path}, {"old_string", "a"}},
      {{"path", "\xff\xfe/x"}, {"content", "\xc3"}, {"filename", "\xff.bin"}},
      {{"path", std::string(5000, 'a')}, {"content", "x"}, {"filename", std::string(5000, 'b')}},
      {{"path", "/"}, {"content", "x"}, {"filename", "/"}, {"old_string", "x"}},
      {{"path", "//../..//"}, {"content", "x"}, {"filename", "../../.."}},
      {{"filename", "x"}, {"content", "x"}, {"is_binary", "yes"}, {"mime_type", 3}},
      {{"path", "a"}, {"old_string", "x"}, {"new_string", 12}, {"replace_all", "maybe"}},
  };
  CallContext call{base::Context::Background(), NewFileStates()};
  for (auto& tool : tools) {
    for (const auto& params : shapes) {
      auto out = tool->Execute(call, params);
      // The failure message replaces invalid UTF-8 because a strict dump would throw on shapes
      // such as "\xff\xfe/x".
      ASSERT_TRUE(out.has_value())
          << tool->Name() << " "
          << params.dump(-1, ' ', false, base::Json::error_handler_t::replace);
    }
  }
  for (const auto& name : Tree(root.path())) {
    EXPECT_TRUE(name.starts_with("ws")) << name;
  }
}

}  // namespace
}  // namespace toolkit::fs
