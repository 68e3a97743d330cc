/*
 * Runs the search tool over real files in temporary directories and compares its whole text
 * answer, so wording, file order and line prefixes are all pinned. Every search goes through the
 * fixture's Run, which calls Execute on a tool guarded to one workspace. Bad patterns, refused
 * paths and cancellation are expected as ordinary text, not as error results. Files have to be
 * written before the Run that should see them, and a test may rewrite one between runs. The
 * text-name rule behind directory searches is checked directly in a table at the end.
 */
#include "toolkit/fs/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "toolkit/fs/grep_walk.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::TempDir;

class GrepTest : public ::testing::Test {
 protected:
  // The guard needs the workspace path, so ws has to be declared before tool: members are
  // initialized in declaration order, whatever the order written here.
  GrepTest() : tool(NewGrepTool(NewFsGuard(ws.path()))) {}

  // An error result fails the test but still returns "", so a loop over many cases goes on to the
  // next one. A caller that passes no context gets a background one.
  std::string Run(const base::Json& params, base::Context ctx = base::Context::Background()) {
    CallContext call;
    call.ctx = ctx;
    auto out = tool->Execute(call, params);
    EXPECT_TRUE(out) << "grep returned an error";
    return out ? *out : "";
  }

  TempDir ws;
  // A second directory that is not below ws, used as the target of links that lead out of the
  // workspace.
  TempDir outside;
  std::unique_ptr<Tool> tool;
};

TEST_F(GrepTest, DescribesItself) {
  EXPECT_EQ(tool->Name(), "grep");
  EXPECT_TRUE(tool->ReadOnly());
  EXPECT_FALSE(tool->Exclusive());
  EXPECT_TRUE(tool->ConcurrencySafe());
  EXPECT_EQ(tool->Version(), "1.0.0");
  // The schema is compared as serialized text, so a changed key order or description fails here
  // just as a changed type does.
  EXPECT_EQ(
      base::WriteJson(tool->Parameters()),
      R"json({"type":"object","properties":{"pattern":{"type":"string","description":"Regular expression pattern to search for (e.g. \"func.*Handler\", \"TODO|FIXME\")"},"path":{"type":"string","description":"File or directory to search in (relative to workspace or absolute)"},"include":{"type":"string","description":"File pattern to include (e.g., '*.go', '*.py', '*.{ts,tsx}')"},"mode":{"type":"string","enum":["content","files","count"],"description":"Output mode: 'content' (default, shows matching lines), 'files' (file paths only), 'count' (per-file counts)"},"context_lines":{"type":"integer","minimum":0,"maximum":5,"description":"Number of context lines around each match (0-5, default 0)"}},"required":["pattern","path"]})json");
  EXPECT_TRUE(tool->Description().starts_with(
      "Fast content search tool that works with any codebase size.\n\n- Searches"));
  EXPECT_TRUE(tool->Description().ends_with("glob to narrow files, grep to search within them"));
}

// The expected answer is a std::string because some cases build it from the workspace's path,
// which is known only at run time.
struct Case {
  const char* name;
  base::Json params;
  std::string want;
};

TEST_F(GrepTest, ModesAndFilters) {
  // The carriage return after beta is not part of the line: "beta$" has to match it, and the
  // answer shows plain "beta".
  ws.Write("a.txt", "alpha\nbeta\r\ngamma alpha\n");
  ws.Write("src/main.go", "package main\n\nfunc main() {\n\t// TODO: alpha\n}\n");
  ws.Write("src/app.ts", "const alpha = 1;\n");
  // The upper-case extension counts as text, yet the include "*.tsx" must not match it. It also
  // sorts before app.ts, since 'T' is a smaller byte than 't'.
  ws.Write("src/app.TSX", "let x = alpha;\n");
  // Without a dot in its name this file is left out of directory searches, though naming it as the
  // path still searches it.
  ws.Write("Makefile", "alpha:\n");
  // This file and the next two contain the pattern but lie in skipped directories, at the top and
  // further down, so they must add nothing to the totals of a directory search.
  ws.Write("node_modules/dep.js", "alpha\n");
  ws.Write("src/.git/config.txt", "alpha\n");
  ws.Write("src/dist/out.js", "alpha\n");
  ws.Write("ctx.md", "1\n2 hit\n3\n4\n5 hit\n6\n7\n8\n9 hit");

  const Case cases[] = {
      {"content default",
       {{"pattern", "alpha"}, {"path", "."}},
       "<grep pattern=\"alpha\" mode=\"content\" matches=\"5\">\n"
       "> a.txt:1: alpha\n"
       "> a.txt:3: gamma alpha\n"
       "> src/app.TSX:1: let x = alpha;\n"
       "> src/app.ts:1: const alpha = 1;\n"
       "> src/main.go:4: \t// TODO: alpha\n"
       "</grep>"},
      {"count",
       {{"pattern", "alpha"}, {"path", "."}, {"mode", "count"}},
       "<grep pattern=\"alpha\" mode=\"count\">\na.txt: 2\nsrc/app.TSX: 1\nsrc/app.ts: 1\n"
       "src/main.go: 1\n</grep>"},
      {"files",
       {{"pattern", "alpha"}, {"path", "src"}, {"mode", "files"}},
       "<grep pattern=\"alpha\" mode=\"files\" matches=\"3\">\nsrc/app.TSX (1 matches)\n"
       "src/app.ts (1 matches)\nsrc/main.go (1 matches)\n</grep>"},
      {"unknown mode is content",
       {{"pattern", "beta$"}, {"path", "a.txt"}, {"mode", "lines"}},
       "<grep pattern=\"beta$\" mode=\"content\" matches=\"1\">\n> a.txt:2: beta\n</grep>"},
      {"include literal braces",
       {{"pattern", "alpha"}, {"path", "."}, {"include", "*.{ts,tsx}"}},
       "[No files found matching pattern in .]"},
      {"include",
       {{"pattern", "alpha"}, {"path", "."}, {"include", "*.ts"}, {"mode", "files"}},
       "<grep pattern=\"alpha\" mode=\"files\" matches=\"1\">\nsrc/app.ts (1 matches)\n</grep>"},
      {"include is case-sensitive",
       {{"pattern", "alpha"}, {"path", "."}, {"include", "*.tsx"}},
       "[No files found matching pattern in .]"},
      {"malformed include",
       {{"pattern", "alpha"}, {"path", "."}, {"include", "[a"}},
       "[No files found matching pattern in .]"},
      {"a named file is searched whatever its name",
       {{"pattern", "alpha"}, {"path", "Makefile"}, {"mode", "count"}},
       "<grep pattern=\"alpha\" mode=\"count\">\nMakefile: 1\n</grep>"},
      {"skipped starting directory",
       {{"pattern", "alpha"}, {"path", "node_modules"}},
       "[No files found matching pattern in node_modules]"},
      {"a file in a skipped directory by its own path",
       {{"pattern", "alpha"}, {"path", "node_modules/dep.js"}, {"mode", "count"}},
       "<grep pattern=\"alpha\" mode=\"count\">\nnode_modules/dep.js: 1\n</grep>"},
      {"case-insensitive flag",
       {{"pattern", "(?i)ALPHA"}, {"path", "src"}, {"mode", "count"}},
       "<grep pattern=\"(?i)ALPHA\" mode=\"count\">\nsrc/app.TSX: 1\nsrc/app.ts: 1\n"
       "src/main.go: 1\n</grep>"},
      {"case-sensitive by default",
       {{"pattern", "ALPHA"}, {"path", "."}},
       "[No matches for pattern 'ALPHA' in .]"},
      {"no matches in files mode",
       {{"pattern", "zeta"}, {"path", "src"}, {"mode", "files"}},
       "[No matches for pattern 'zeta' in src]"},
      {"context around matches, repeated not merged",
       {{"pattern", "hit"}, {"path", "ctx.md"}, {"context_lines", 2}},
       "<grep pattern=\"hit\" mode=\"content\" matches=\"3\">\n"
       "  ctx.md:1: 1\n> ctx.md:2: 2 hit\n  ctx.md:3: 3\n  ctx.md:4: 4\n"
       "  ctx.md:3: 3\n  ctx.md:4: 4\n> ctx.md:5: 5 hit\n  ctx.md:6: 6\n  ctx.md:7: 7\n"
       "  ctx.md:7: 7\n  ctx.md:8: 8\n> ctx.md:9: 9 hit\n"
       "</grep>"},
      {"context as a string, negative context",
       {{"pattern", "5 hit"}, {"path", "ctx.md"}, {"context_lines", "-3"}},
       "<grep pattern=\"5 hit\" mode=\"content\" matches=\"1\">\n> ctx.md:5: 5 hit\n</grep>"},
      {"context beyond the schema bound is used",
       {{"pattern", "^9"}, {"path", "ctx.md"}, {"context_lines", 7.9}},
       "<grep pattern=\"^9\" mode=\"content\" matches=\"1\">\n  ctx.md:2: 2 hit\n  ctx.md:3: 3\n"
       "  ctx.md:4: 4\n  ctx.md:5: 5 hit\n  ctx.md:6: 6\n  ctx.md:7: 7\n  ctx.md:8: 8\n"
       "> ctx.md:9: 9 hit\n</grep>"},
      {"absolute path inside the workspace",
       {{"pattern", "gamma"}, {"path", ws / "a.txt"}, {"mode", "count"}},
       "<grep pattern=\"gamma\" mode=\"count\">\na.txt: 1\n</grep>"},
      {"outside the workspace",
       {{"pattern", "x"}, {"path", "../"}},
       "access denied: path ../ is outside workspace"},
      {"missing path",
       {{"pattern", "x"}, {"path", "nope"}},
       "Error: Cannot access path: stat " + (ws / "nope") + ": No such file or directory"},
      {"invalid regex",
       {{"pattern", "(unclosed"}, {"path", "."}},
       "Error: Invalid regex pattern: missing ): (unclosed"},
      {"nothing is escaped",
       {{"pattern", "<\"'&"}, {"path", "."}},
       "[No matches for pattern '<\"'&' in .]"},
  };
  // The case's name is printed on a failure, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(Run(c.params), c.want) << c.name;
}

TEST_F(GrepTest, ContextStopsAtTheFileEdges) {
  ws.Write("f.txt", "hit\nb\nc\nd\n");
  EXPECT_EQ(Run({{"pattern", "hit"}, {"path", "f.txt"}, {"context_lines", 2}}),
            "<grep pattern=\"hit\" mode=\"content\" matches=\"1\">\n> f.txt:1: hit\n"
            "  f.txt:2: b\n  f.txt:3: c\n</grep>");
  ws.Write("g.txt", "a\nb\r\nhit\r\n");
  EXPECT_EQ(Run({{"pattern", "hit"}, {"path", "g.txt"}, {"context_lines", 5}}),
            "<grep pattern=\"hit\" mode=\"content\" matches=\"1\">\n  g.txt:1: a\n"
            "  g.txt:2: b\n> g.txt:3: hit\n</grep>");
}

TEST_F(GrepTest, RetainsAtMost500MatchesPerFileButCountsAll) {
  std::string many;
  // 100 lines more than are retained, so the number found and the number shown differ.
  for (int i = 1; i <= 600; ++i) many += "match " + std::to_string(i) + "\n";
  ws.Write("many.log", many);
  ws.Write("one.log", "match\n");
  EXPECT_EQ(Run({{"pattern", "match"}, {"path", "."}, {"mode", "count"}}),
            "<grep pattern=\"match\" mode=\"count\">\nmany.log: 600\none.log: 1\n</grep>");
  EXPECT_EQ(Run({{"pattern", "match"}, {"path", "."}, {"mode", "files"}}),
            "<grep pattern=\"match\" mode=\"files\" matches=\"2\">\nmany.log (600 matches)\n"
            "one.log (1 matches)\n</grep>");
  // The header counts retained matches: 500 from many.log and 1 from one.log make 501, not 601.
  const std::string content = Run({{"pattern", "match"}, {"path", "."}});
  EXPECT_TRUE(content.starts_with("<grep pattern=\"match\" mode=\"content\" matches=\"501\">\n"));
  // one.log follows straight after the 500th line, which shows that the limit holds for each file
  // and does not end the whole search.
  EXPECT_NE(content.find("> many.log:500: match 500\n> one.log:1: match\n</grep>"),
            std::string::npos);
  EXPECT_EQ(content.find("many.log:501"), std::string::npos);
}

TEST_F(GrepTest, ContentIsSearchedByteForByte) {
  // The length is given because a string built from the bare literal would stop at the zero byte:
  // 11 bytes and a line feed, then "next" and a line feed, make 17.
  ws.Write("bin.txt", std::string("head\0tail\xff\xfe\nnext\n", 17));
  // The same first line without its line feed: 4 + 1 + 4 + 2 = 11 bytes. The zero byte and the two
  // bytes that are not UTF-8 must come back unchanged.
  const std::string line("head\0tail\xff\xfe", 11);
  EXPECT_EQ(
      Run({{"pattern", "tail"}, {"path", "bin.txt"}}),
      "<grep pattern=\"tail\" mode=\"content\" matches=\"1\">\n> bin.txt:1: " + line + "\n</grep>");
}

TEST_F(GrepTest, ALineOf16MiBEndsTheFile) {
  // The middle line is 16 MiB of x's plus " hit". Neither it nor "hit 3" after it is counted,
  // while the match found before it is kept, hence a count of 1.
  std::string data = "hit 1\n" + std::string(16 << 20, 'x') + " hit\nhit 3\n";
  ws.Write("long.txt", data);
  // One byte shorter than 16 MiB, the middle line is still read and the search reaches "hit 3",
  // hence a count of 2.
  ws.Write("fits.txt", "hit 1\n" + std::string((16 << 20) - 1, 'x') + "\nhit 3\n");
  EXPECT_EQ(Run({{"pattern", "hit"}, {"path", "."}, {"mode", "count"}}),
            "<grep pattern=\"hit\" mode=\"count\">\nfits.txt: 2\nlong.txt: 1\n</grep>");
}

// Files larger than one read of 128 KiB: lines that cross a read's end, a line longer than a
// read, carriage returns split from their line feeds, a last line without a line feed, and
// context lines taken from the read before or after a match. Each file is searched with a
// literal, an expression run over many lines at once, and "$" (which goes line by line on text
// with carriage returns); the answer must be what a plain line-by-line reading gives.
TEST_F(GrepTest, LinesAcrossReads) {
  // The files below are laid out around multiples of this size. If the tool's read size changes,
  // this has to follow, or the tests may pass without touching a read's end.
  constexpr size_t kRead = 128 << 10;
  struct File {
    std::string data;
    std::vector<std::string> lines;  // the lines as grep shows them
    // Keeps the two forms in step: data gets the line ending, lines does not. An empty eol
    // therefore still adds a line to the expected answer.
    void Add(const std::string& text, std::string_view eol = "\n") {
      data += text;
      data += eol;
      lines.push_back(text);
    }
    // Filler lines of x's until the file is `size` bytes long (at least 2 bytes to go).
    void FillTo(size_t size, std::string_view eol = "\n") {
      while (data.size() < size) {
        // Room for the line ending is taken off first, so the last filler ends exactly at `size`.
        // Filling to kRead - 40 = 131032 gives 130 lines of 1001 bytes and then one of 901 x's and
        // its line feed. With less room than the ending needs, the unsigned subtraction would wrap
        // and the file would overshoot.
        const size_t left = size - data.size() - eol.size();
        Add(std::string(std::min<size_t>(left, 1000), 'x'), eol);
      }
    }
  };
  std::vector<std::pair<const char*, File>> files;
  {
    File f;  // a matching line across the first read's end, matches on both sides of it
    f.FillTo(kRead - 40);
    f.Add("1 hit");
    f.Add(std::string(20, 'y') + " 2 hit");
    f.Add("3 hit");
    f.FillTo(3 * kRead);
    files.emplace_back("across a read's end", f);
  }
  {
    File f;  // a match as the first line of the second read, its context in the first
    f.FillTo(kRead - 20);
    // The two context lines take 18 of the 20 bytes left, so "3 hit" begins two bytes before kRead
    // and ends beyond it.
    f.Add("1 before");
    f.Add("2 before");
    f.Add("3 hit");
    f.FillTo(kRead + 5000);
    files.emplace_back("first line of a read", f);
  }
  {
    File f;  // carriage returns: one right at the read's end, its line feed in the next read
    f.FillTo(kRead - 8, "\r\n");
    f.Add("1 hit", "\r\n");
    f.Add("2 hit", "\r\n");
    f.FillTo(2 * kRead, "\r\n");
    files.emplace_back("carriage returns", f);
  }
  {
    File f;  // a line several reads long, with matches before and after it
    f.Add("1 hit");
    // With two lines of context this long line belongs to the groups of all three matches, so it
    // has to be reproduced whole each time.
    f.Add(std::string(3 * kRead + 17, 'z') + " 2 hit");
    f.Add("3 hit");
    f.Add("tail");
    files.emplace_back("a line longer than a read", f);
  }
  {
    File f;  // the last line has no line feed
    f.FillTo(2 * kRead + 100);
    f.Add("1 hit");
    // The empty ending leaves the file without a final line feed, yet the line still has to be
    // found, numbered and shown.
    f.Add("2 hit", "");
    files.emplace_back("no final line feed", f);
  }

  for (const auto& [name, f] : files) {
    // The same name is overwritten for each layout, so the expected text can use "f.txt"
    // throughout.
    ws.Write("f.txt", f.data);
    for (const char* pattern : {"hit", "h[i]t", "hit$"}) {
      std::string content, shown;
      int matches = 0;
      const int n = static_cast<int>(f.lines.size());
      for (int i = 0; i < n; ++i) {
        // One plain test stands for all three patterns because the layouts have "hit" only at the
        // end of a line. A new line with "hit" elsewhere would break the expected answer for the
        // patterns without "$".
        if (!f.lines[i].ends_with("hit")) continue;
        ++matches;
        // The window is clamped to the file: for the first of four lines it covers indexes 0 to 2.
        // Overlapping windows are written out again, as the tool does.
        for (int k = std::max(0, i - 2); k <= std::min(n - 1, i + 2); ++k) {
          // Indexes start at 0 but shown line numbers at 1. Only the match itself gets the ">"
          // mark, even if a context line matches too.
          shown += (k == i ? "> f.txt:" : "  f.txt:") + std::to_string(k + 1) + ": " + f.lines[k];
          shown += "\n";
        }
      }
      const std::string head = std::string("<grep pattern=\"") + pattern + "\" mode=";
      EXPECT_EQ(
          Run({{"pattern", pattern}, {"path", "f.txt"}, {"context_lines", 2}}),
          head + "\"content\" matches=\"" + std::to_string(matches) + "\">\n" + shown + "</grep>")
          << name << ", " << pattern;
      EXPECT_EQ(Run({{"pattern", pattern}, {"path", "f.txt"}, {"mode", "count"}}),
                head + "\"count\">\nf.txt: " + std::to_string(matches) + "\n</grep>")
          << name << ", " << pattern;
    }
  }
}

TEST_F(GrepTest, LinksAreNeitherFollowedNorRead) {
  outside.Write("secret.txt", "alpha secret\n");
  outside.Write("dir/inner.txt", "alpha inner\n");
  ws.Write("own.txt", "alpha own\n");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (ws / "link.txt").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "dir").c_str(), (ws / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((ws / "own.txt").c_str(), (ws / "inside.txt").c_str()), 0);

  // The walk takes a link for a plain file, so link.txt and inside.txt pass its name test. That
  // only own.txt is shown means they are dropped after the listing, even the one whose target lies
  // inside the workspace.
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "."}}),
            "<grep pattern=\"alpha\" mode=\"content\" matches=\"1\">\n> own.txt:1: alpha own\n"
            "</grep>");
  // Named directly, the guard resolves the links and refuses what lies outside.
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "link.txt"}}),
            "access denied: path link.txt is outside workspace");
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "linkdir"}}),
            "access denied: path linkdir is outside workspace");
  // A link that stays inside the workspace is resolved when named as the path, and the answer
  // carries the target's name, not the link's.
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "inside.txt"}, {"mode", "count"}}),
            "<grep pattern=\"alpha\" mode=\"count\">\nown.txt: 1\n</grep>");
}

TEST_F(GrepTest, SpecialFilesAreNotRead) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a search that opened
  // this one in the plain way would hang. Its .txt name gets it past the walk's name filter.
  ASSERT_EQ(::mkfifo((ws / "pipe.txt").c_str(), 0600), 0);
  ws.Write("plain.txt", "alpha\n");
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "."}, {"mode", "count"}}),
            "<grep pattern=\"alpha\" mode=\"count\">\nplain.txt: 1\n</grep>");
  // Named on its own, it is refused with its kind.
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "pipe.txt"}}),
            "Error: Cannot search file: " + (ws / "pipe.txt") + " is a FIFO, not a regular file");
}

TEST_F(GrepTest, CancelledSearch) {
  ws.Write("a.txt", "alpha\n");
  auto ctx = base::Context::Background().Child();
  // Cancelled before the search begins, so the outcome does not depend on timing.
  ctx.Cancel();
  // One file is far fewer than the 128 after which the walk looks at the context, so a check
  // outside the walk has to notice the cancellation.
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "."}}, ctx), "Error: search cancelled");
  EXPECT_EQ(Run({{"pattern", "alpha"}, {"path", "a.txt"}}, ctx), "Error: search cancelled");
}

TEST_F(GrepTest, AnyParameterMapGivesAText) {
  ws.Write("a.txt", "alpha\n");
  // Covers parameters of the wrong type or missing, numbers beyond the range of an integer,
  // strings with zero bytes or invalid UTF-8, paths that leave the workspace or exceed the
  // system's length limit, and patterns costly to compile or match. Strings with a zero byte carry
  // their length, such as 5 + 1 + 6 = 12 for the path, or they would be cut short.
  const base::Json maps[] = {
      nullptr,
      base::Json::array({1, 2}),
      base::Json::object(),
      {{"pattern", 5}, {"path", "."}},
      {{"pattern", "a"}, {"path", true}},
      {{"pattern", "a"}, {"path", "."}, {"mode", 3}, {"include", nullptr}},
      {{"pattern", "a"}, {"path", "."}, {"context_lines", 1e300}},
      {{"pattern", "a"}, {"path", "."}, {"context_lines", -1e300}},
      {{"pattern", "a"}, {"path", "."}, {"context_lines", "99999999999999999999999"}},
      {{"pattern", "a"}, {"path", "."}, {"context_lines", INT64_MAX}},
      {{"pattern", std::string("a\0b", 3)}, {"path", "."}},
      {{"pattern", "a"}, {"path", std::string("a.txt\0/../..", 12)}},
      {{"pattern", "\xff\xfe"}, {"path", "."}},
      {{"pattern", "a"}, {"path", "\xff\xfe"}},
      {{"pattern", "a"}, {"path", "/"}},
      {{"pattern", "a"}, {"path", "/proc/self/environ"}},
      {{"pattern", "a"}, {"path", "//..//./a.txt/"}},
      {{"pattern", "a"}, {"path", std::string(5000, 'x')}},
      {{"pattern", std::string(100000, '(')}, {"path", "."}},
      {{"pattern", "a{1000}{1000}"}, {"path", "."}},
      {{"pattern", "a"}, {"path", "."}, {"include", std::string(10000, '*') + "x"}},
  };
  for (const auto& params : maps) {
    // Run itself fails on an error result, so each set of parameters has to give a text answer.
    // Its wording is left open here.
    const std::string out = Run(params);
    EXPECT_FALSE(out.empty()) << params.dump();
  }
}

TEST(IsTextFile, Table) {
  // Only the part from the last dot of the last path component counts: "a.tar.gz" is judged by
  // ".gz", "dir.txt/file" has no dot left, and ".env" is all extension. "x.Makefile" passes
  // because case is ignored, while bare "Makefile" has no dot.
  const std::pair<const char*, bool> cases[] = {
      {"a.go", true},          {"dir/A.GO", true},    {".gitignore", true}, {".env", true},
      {"Makefile", false},     {"x.Makefile", true},  {"a.tar.gz", false},  {"noext", false},
      {"dir.txt/file", false}, {"c:\\w\\a.md", true}, {"a.", false},        {"a.tsv", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isTextFile(path), want) << path;
}

}  // namespace
}  // namespace toolkit::fs
