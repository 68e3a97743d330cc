/*
 * Runs the list_dir tool on real temporary folders and compares its whole output text. The fixture
 * makes one folder the workspace, which the guard limits the tool to, and keeps a second one
 * outside it as a target for links. Run returns the raw result, and Text also demands that the
 * call succeeded, because problems such as a missing folder come back as ordinary text while
 * cancellation is a real error. Expected file lines come from formatEntry itself, so only the
 * FormatEntry test fixes the actual columns.
 */
#include "toolkit/fs/list_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::TempDir;

// A file's line: the name padded to 60 columns, a space, the size in 10 columns.
std::string fileLine(const std::string& name, int64_t size) {
  return formatEntry(name, false, &size);
}

class ListDirTest : public ::testing::Test {
 protected:
  ListDirTest() : tool(NewListDirTool(NewFsGuard(ws.path()))) {}

  base::Result<std::string> Run(const base::Json& params,
                                base::Context ctx = base::Context::Background()) {
    CallContext call;
    call.ctx = ctx;
    return tool->Execute(call, params);
  }
  std::string Text(const base::Json& params) {
    auto out = Run(params);
    // The message is built only when the expectation fails, so a successful result is not asked
    // for its error.
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  // The folders stand before the tool because members are built in this order, and the constructor
  // needs the workspace path to make the guard.
  TempDir ws;
  TempDir outside;
  std::unique_ptr<Tool> tool;
};

TEST_F(ListDirTest, DescribesItself) {
  EXPECT_EQ(tool->Name(), "list_dir");
  EXPECT_TRUE(tool->ConcurrencySafe());
  // The comparison is of text, so key order counts: "type" comes before "properties", as the
  // schema is filled, not alphabetically.
  EXPECT_EQ(
      base::WriteJson(tool->Parameters()),
      R"json({"type":"object","properties":{"path":{"type":"string","description":"Directory path to list (relative to workspace or absolute). Defaults to workspace root."},"recursive":{"type":"boolean","description":"List recursively into subdirectories (default false)"}},"required":["path"]})json");
  EXPECT_TRUE(tool->Description().starts_with(
      "List files and directories in a given path. Returns entry names, sizes, and types.\n\n"
      "Usage:\n- Returns directory entries sorted"));
  EXPECT_TRUE(tool->Description().ends_with("use read_file instead."));
}

TEST(FormatEntry, PadsByCharactersAndNeverCuts) {
  int64_t size = 1234;
  // Five characters and 55 spaces make 60; then come one separating space and the size in 10
  // columns, six spaces and "1234".
  EXPECT_EQ(formatEntry("a.txt", false, &size), "a.txt" + std::string(55, ' ') + "       1234");
  // This name is 6 bytes but 5 characters, so it gets the same 55 spaces; padding by bytes would
  // give 54.
  EXPECT_EQ(formatEntry("я.txt", false, &size), "я.txt" + std::string(55, ' ') + "       1234");
  // A byte that is not valid UTF-8 counts as one character.
  EXPECT_EQ(formatEntry("\xff.txt", false, &size),
            "\xff.txt" + std::string(55, ' ') + "       1234");
  // With 70 characters there is no padding left to add, and the name stays whole in front of the
  // separator and size.
  const std::string longName(70, 'n');
  EXPECT_EQ(formatEntry(longName, false, &size), longName + "       1234");
  // A directory's size is ignored even when one is passed.
  EXPECT_EQ(formatEntry("src", true, &size), "src/");
  EXPECT_EQ(formatEntry("gone", false, nullptr), "gone");
}

TEST_F(ListDirTest, FlatListingOrderAndSkips) {
  ws.Write("b.txt", "bb");
  ws.Write("A.md", "hello");
  ws.Write("src/main.go", "package main\n");
  ws.Mkdir("node_modules/x");
  // The flat listing skips by name alone, so this regular file is left out just like a folder
  // called "dist".
  ws.Write("dist", "a file named like a skipped folder");
  ASSERT_EQ(::symlink((outside.path()).c_str(), (ws / "out").c_str()), 0);
  // The link is queried without being followed, so it is listed among the files, and its size is
  // the length of the target path.
  const int64_t linkSize = static_cast<int64_t>(outside.path().size());
  // Byte order puts "A.md" before "b.txt", since capitals sort first, and "src/" comes last as the
  // only directory left.
  const std::string want = "<directory path=\".\" entries=\"4\">\n" + fileLine("A.md", 5) + "\n" +
                           fileLine("b.txt", 2) + "\n" + fileLine("out", linkSize) +
                           "\nsrc/\n</directory>";
  EXPECT_EQ(Text(base::Json::object()), want);
  // An empty path, a path of the wrong type and a "recursive" that does not mean true all fall
  // back to the flat listing of the workspace root.
  EXPECT_EQ(Text({{"path", ""}, {"recursive", "no"}}), want);
  EXPECT_EQ(Text({{"path", 7}}), want);
}

TEST_F(ListDirTest, RecursiveListing) {
  ws.Write("src/main.go", "package main\n");
  // The recursive walk skips only directories by name, so this file called "vendor" is listed,
  // unlike "dist" in the flat listing.
  ws.Write("src/vendor", "v");
  ws.Write("src/pkg/util.go", "u");
  ws.Write("src/node_modules/dep.js", "d");
  ws.Write("z.txt", "z");
  // This name would show up in the output if the walk followed the link to the outside folder.
  outside.Write("secret.txt", "s");
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "src/linked").c_str()), 0);
  const int64_t linkSize = static_cast<int64_t>(outside.path().size());
  // Files and folders are mixed in name order here, each folder directly before its contents, with
  // paths relative to the starting directory.
  EXPECT_EQ(Text({{"path", "."}, {"recursive", true}}),
            "<directory path=\".\" entries=\"7\">\nsrc/\n" + fileLine("src/linked", linkSize) +
                "\n" + fileLine("src/main.go", 13) + "\nsrc/pkg/\n" +
                fileLine("src/pkg/util.go", 1) + "\n" + fileLine("src/vendor", 1) + "\n" +
                fileLine("z.txt", 1) + "\n</directory>");
  // A skipped name as the starting directory is still listed.
  EXPECT_EQ(Text({{"path", "src/node_modules"}, {"recursive", "true"}}),
            "<directory path=\"src/node_modules\" entries=\"1\">\n" + fileLine("dep.js", 1) +
                "\n</directory>");
}

TEST_F(ListDirTest, UnreadableSubdirectoryIsListedWithoutContents) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ws.Write("locked/inner.txt", "i");
  // The entry itself is still found, because querying it needs access to its parent only; opening
  // it to read its contents is what fails.
  ASSERT_EQ(::chmod((ws / "locked").c_str(), 0), 0);
  EXPECT_EQ(Text({{"path", "."}, {"recursive", true}}),
            "<directory path=\".\" entries=\"1\">\nlocked/\n</directory>");
  // Named as the starting directory of a flat listing, the same folder gives an error text instead
  // of an empty result.
  EXPECT_TRUE(Text({{"path", "locked"}}).starts_with("Error: Cannot read directory: open "));
  ::chmod((ws / "locked").c_str(), 0700);
}

TEST_F(ListDirTest, Errors) {
  ws.Write("f.txt", "x");
  ws.Mkdir("empty");
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "out").c_str()), 0);
  // The messages repeat the path as the caller wrote it, so "empty/" keeps its slash. Refusals by
  // the guard are passed on without the "Error: " prefix.
  const std::pair<base::Json, std::string> cases[] = {
      {{{"path", "empty"}}, "[Empty directory: empty]"},
      {{{"path", "empty/"}, {"recursive", true}}, "[Empty directory: empty/]"},
      {{{"path", "missing"}}, "Error: Directory not found: missing"},
      {{{"path", "f.txt"}}, "Error: f.txt is a file, not a directory. Use read_file instead."},
      {{{"path", "../"}}, "access denied: path ../ is outside workspace"},
      {{{"path", "out"}}, "access denied: path out is outside workspace"},
      {{{"path", "/dev/null"}}, "access denied: device path not allowed"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(Text(params), want) << params.dump();
}

TEST_F(ListDirTest, CancelledListingReturnsTheContextsError) {
  // The flat listing polls the context once per entry, so the folder needs at least one for the
  // cancellation to be noticed.
  ws.Write("a.txt", "a");
  auto ctx = base::Context::Background().Child();
  ctx.Cancel();
  for (bool recursive : {false, true}) {
    auto out = Run({{"path", "."}, {"recursive", recursive}}, ctx);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  }
}

TEST_F(ListDirTest, AnyParameterMapGivesAText) {
  // Wrong types, a zero byte, invalid UTF-8, an overlong name and paths outside the workspace must
  // each end in a readable text, not in an error of the call.
  const base::Json maps[] = {
      nullptr,
      base::Json::array({"path"}),
      {{"path", nullptr}, {"recursive", 1}},
      {{"path", std::string("a\0b", 3)}},
      {{"path", "\xff\xfe"}},
      {{"path", std::string(5000, 'x')}},
      {{"path", "/"}},
      {{"path", "/proc/1/fd/"}},
      {{"path", "./././"}, {"recursive", "YES"}},
  };
  for (const auto& params : maps) {
    auto out = Run(params);
    ASSERT_TRUE(out) << params.dump();
    EXPECT_FALSE(out->empty()) << params.dump();
  }
}

}  // namespace
}  // namespace toolkit::fs
