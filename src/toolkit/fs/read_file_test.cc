/*
 * Runs read_file against a temporary workspace that is rebuilt for each test and compares its
 * answers as text, mostly whole. The fixture holds one tool and one call context, and the file
 * state table in that context is what lets one read influence the next. Refusals such as a missing
 * file come back as ordinary text, while a cancelled context comes back as an error, so most tests
 * go through run(), which expects a value. Tests that go over many cases put a fresh table in the
 * context wherever an earlier read could change a later answer.
 */
#include "toolkit/fs/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "toolkit/fs/file_state.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using base::Json;
using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

// Builds the body expected of a window, with both ends included: numbered(4999, 5000) gives two
// lines.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + ": line " + std::to_string(i) + "\n";
  return s;
}

// Every line ends in a line feed, the last one too, so the tool counts exactly n lines.
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Tests that look at the table use absolute paths under ws, while most calls pass paths relative
// to it.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir / "ws";
    WriteFile(ws + "/five.txt", lines(5));
    WriteFile(ws + "/big.txt", lines(5000));
    WriteFile(ws + "/empty.txt", "");
    WriteFile(ws + "/crlf.txt", "one\r\ntwo\r\n");
    WriteFile(ws + "/sub/inner.txt", "inner\n");
    // This file exists beside the workspace, so a refusal to read it must come from the guard and
    // not from a missing file.
    WriteFile(dir / "outside.txt", "secret\n");
    std::filesystem::create_symlink("five.txt", ws + "/link.txt");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0600), 0);
    tool = NewReadFileTool(NewFsGuard(ws));
    call.fileStates = NewFileStates();
  }
  // The error is only touched when the expectation fails, because the streamed message is not
  // evaluated otherwise. An error then becomes an empty string, so the caller's own comparison
  // fails as well.
  std::string run(const Json& params) {
    auto r = tool->Execute(call, params);
    EXPECT_TRUE(r.has_value()) << params.dump() << ": " << r.error().message();
    return r.value_or("");
  }

  TempDir dir;
  std::string ws;
  std::unique_ptr<Tool> tool;
  // Its table lasts for the whole test unless replaced, so a second run of the same window sees
  // the first.
  CallContext call;
};

TEST_F(ReadFileTest, Describes) {
  EXPECT_EQ(tool->Name(), "read_file");
  EXPECT_TRUE(tool->ReadOnly());
  EXPECT_FALSE(tool->Exclusive());
  // The tool's constructor sets neither this nor the version; both values come from BaseTool.
  EXPECT_TRUE(tool->ConcurrencySafe());
  EXPECT_EQ(tool->Version(), "1.0.0");
  std::string d = tool->Description();
  EXPECT_TRUE(
      d.starts_with("Read a file or directory from the filesystem. If the path does not "
                    "exist, an error is returned.\n\nUsage:\n- The `path` parameter"));
  EXPECT_TRUE(
      d.ends_with("haven't read.\n- If the path points to a directory, use list_dir "
                  "instead."));
  // Fourteen lines without a final line feed: the opening sentence, a blank line, "Usage:" and
  // eleven bullets.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 13);
  const char* schema =
      R"j({"type":"object","properties":{"path":{"type":"string","description":"Path to the )j"
      R"j(file to read (relative to workspace or absolute)"},"offset":{"type":"integer",)j"
      R"j("description":"Line number to start reading from (1-indexed, default 1)","minimum")j"
      R"j(:1},"limit":{"type":"integer","description":"Maximum number of lines to read )j"
      R"j((default 2000)","minimum":1}},"required":["path"]})j";
  // Comparing the serialized text pins the order of the keys as well as their values.
  EXPECT_EQ(base::WriteJson(tool->Parameters()), schema);
}

TEST_F(ReadFileTest, Windows) {
  const std::string big = "<file path=\"big.txt\">\n";
  struct Case {
    Json params;
    std::string want;
  };
  // The closing note counts from the offset: with offset 100 and limit 3, 5000 - 100 + 1 = 4901
  // lines remain, less 3 shown gives 4898, and the last line shown is 100 + 3 - 1 = 102. With
  // offset 4999 and limit 10 only 2 lines remain, so there is no note. A limit of 0 or below keeps
  // no line, which gives the "beyond end" answer even for offset 1, whereas an empty file has a
  // total of 0 and gets an empty frame whatever the window.
  const Case cases[] = {
      {{{"path", "five.txt"}}, "<file path=\"five.txt\">\n" + numbered(1, 5) + "</file>"},
      {{{"path", "big.txt"}},
       big + numbered(1, 2000) + "\n... (3000 more lines, showing 1-2000 of 5000)\n</file>"},
      {{{"path", "big.txt"}, {"offset", 4999}, {"limit", 10}},
       big + numbered(4999, 5000) + "</file>"},
      {{{"path", "big.txt"}, {"offset", 100}, {"limit", 3}},
       big + numbered(100, 102) + "\n... (4898 more lines, showing 100-102 of 5000)\n</file>"},
      {{{"path", "big.txt"}, {"offset", 6000}},
       "[File big.txt has 5000 lines, offset 6000 is beyond end]"},
      {{{"path", "big.txt"}, {"offset", 5001}},
       "[File big.txt has 5000 lines, offset 5001 is beyond end]"},
      {{{"path", "five.txt"}, {"limit", 0}}, "[File five.txt has 5 lines, offset 1 is beyond end]"},
      {{{"path", "five.txt"}, {"limit", -3}},
       "[File five.txt has 5 lines, offset 1 is beyond end]"},
      {{{"path", "empty.txt"}}, "<file path=\"empty.txt\">\n</file>"},
      {{{"path", "empty.txt"}, {"offset", 9}, {"limit", -3}}, "<file path=\"empty.txt\">\n</file>"},
      {{{"path", "crlf.txt"}}, "<file path=\"crlf.txt\">\n1: one\n2: two\n</file>"},
      // Numbers as strings and with fractions; text that is no number falls back.
      {{{"path", "big.txt"}, {"offset", "10"}, {"limit", 10.5}},
       big + numbered(10, 19) + "\n... (4981 more lines, showing 10-19 of 5000)\n</file>"},
      {{{"path", "big.txt"}, {"offset", 10.5}, {"limit", "10"}},
       big + numbered(10, 19) + "\n... (4981 more lines, showing 10-19 of 5000)\n</file>"},
      {{{"path", "five.txt"}, {"offset", "two"}, {"limit", "many"}},
       "<file path=\"five.txt\">\n" + numbered(1, 5) + "</file>"},
      // Line numbers start at 1 whatever the offset below it.
      {{{"path", "big.txt"}, {"offset", 0}, {"limit", 2}},
       big + numbered(1, 2) + "\n... (4998 more lines, showing 1-2 of 5000)\n</file>"},
      {{{"path", "five.txt"}, {"offset", -1e308}},
       "<file path=\"five.txt\">\n" + numbered(1, 5) + "</file>"},
      // Extreme windows neither overflow nor miscount.
      {{{"path", "five.txt"}, {"offset", 2}, {"limit", 1e308}},
       "<file path=\"five.txt\">\n" + numbered(2, 5) + "</file>"},
      {{{"path", "five.txt"}, {"offset", 1e308}},
       "[File five.txt has 5 lines, offset 9223372036854775807 is beyond end]"},
      // Links inside the workspace are read through; the path shown is the caller's.
      {{{"path", "link.txt"}, {"limit", 1}},
       "<file path=\"link.txt\">\n1: line 1\n\n... (4 more lines, showing 1-1 of 5)\n</file>"},
      {{{"path", ws + "/sub/inner.txt"}},
       "<file path=\"" + ws + "/sub/inner.txt\">\n1: inner\n</file>"},
      // A FIFO is refused at once: no hang, and no reading of something that is not a file.
      {{{"path", "fifo"}},
       "Error: Cannot open file: " + ws + "/fifo is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    call.fileStates = NewFileStates();
    EXPECT_EQ(run(c.params), c.want) << c.params.dump();
  }
}

TEST_F(ReadFileTest, FailureTexts) {
  struct Case {
    Json params;
    std::string want;
  };
  // Texts without the "Error:" prefix are the guard's own messages, passed on as they are. A path
  // that is missing, misspelt in case or not a string reads as empty.
  const Case cases[] = {
      {Json::object(), "Error: path is required"},
      {Json(), "Error: path is required"},
      {Json::array({"five.txt"}), "Error: path is required"},
      {{{"path", ""}}, "Error: path is required"},
      {{{"path", 5}}, "Error: path is required"},
      {{{"path", nullptr}}, "Error: path is required"},
      {{{"Path", "five.txt"}}, "Error: path is required"},
      {{{"path", "nope.txt"}}, "Error: File not found: nope.txt"},
      {{{"path", "sub/nope/deeper.txt"}}, "Error: File not found: sub/nope/deeper.txt"},
      {{{"path", "sub"}}, "Error: sub is a directory, not a file. Use list_dir instead."},
      {{{"path", "."}}, "Error: . is a directory, not a file. Use list_dir instead."},
      {{{"path", "../outside.txt"}}, "access denied: path ../outside.txt is outside workspace"},
      {{{"path", dir / "outside.txt"}},
       "access denied: path " + (dir / "outside.txt") + " is outside workspace"},
      {{{"path", "/proc/self/environ"}}, "access denied: device path not allowed"},
      {{{"path", "five.txt/x"}}, "cannot resolve path: " + ws + "/five.txt/x"},
  };
  // One table serves all cases, since each of them is answered before the table is consulted.
  for (const auto& c : cases) EXPECT_EQ(run(c.params), c.want) << c.params.dump();
}

TEST_F(ReadFileTest, TracksReads) {
  const Json params = {{"path", "five.txt"}};
  std::string first = run(params);
  EXPECT_EQ(run(params), "[File unchanged since last read: five.txt]");
  // Another limit is another window, so the content is sent again. The 22 characters are exactly
  // the opening tag.
  EXPECT_EQ(run({{"path", "five.txt"}, {"limit", 3}}).substr(0, 22), "<file path=\"five.txt\">");
  // An empty string means that the read is on record; otherwise the text is a warning.
  EXPECT_EQ(call.fileStates->CheckReadBeforeEdit(ws + "/five.txt"), "");

  // Without a table in the context nothing carries over.
  CallContext bare;
  EXPECT_EQ(tool->Execute(bare, params).value(), first);
  EXPECT_EQ(tool->Execute(bare, params).value(), first);

  // Empty files are recorded, windows beyond the end are not, nor are failures.
  run({{"path", "empty.txt"}});
  EXPECT_EQ(call.fileStates->CheckReadBeforeEdit(ws + "/empty.txt"), "");
  run({{"path", "big.txt"}, {"offset", 9000}});
  EXPECT_NE(call.fileStates->CheckReadBeforeEdit(ws + "/big.txt"), "");
}

// The second line is 16 MiB long, which reaches the scanner's line limit. The scan ends there
// without an error, so neither that line nor the "b" after it is counted and the total stays 1.
TEST_F(ReadFileTest, LongLineEndsTheFile) {
  WriteFile(ws + "/long.txt", "a\n" + std::string(16 << 20, 'x') + "\nb\n");
  EXPECT_EQ(run({{"path", "long.txt"}}), "<file path=\"long.txt\">\n1: a\n</file>");
  EXPECT_EQ(run({{"path", "long.txt"}, {"offset", 2}}),
            "[File long.txt has 1 lines, offset 2 is beyond end]");
}

TEST_F(ReadFileTest, BytesPassThroughUnchanged) {
  const char bytes[] = "\xff\xfe bad utf-8 \x01 and NUL \0 here";
  // The explicit length keeps the NUL inside the text, where a plain conversion would stop; the 1
  // taken off is the literal's own terminator. The file has no final line feed, and the tool adds
  // one.
  const std::string raw(bytes, sizeof bytes - 1);
  WriteFile(ws + "/raw.bin", raw);
  EXPECT_EQ(run({{"path", "raw.bin"}}), "<file path=\"raw.bin\">\n1: " + raw + "\n</file>");
}

TEST_F(ReadFileTest, CancelledContextIsAnError) {
  call.ctx = base::Context::Background().Child();
  // Cancelled before the call, so the poll at the first line already fails, for the short file as
  // for the long one.
  call.ctx.Cancel();
  for (const char* path : {"five.txt", "big.txt"}) {
    auto r = tool->Execute(call, {{"path", path}});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  }
  // Texts decided before the file is read stay texts.
  EXPECT_EQ(tool->Execute(call, {{"path", "nope.txt"}}).value(), "Error: File not found: nope.txt");
}

TEST_F(ReadFileTest, AnyParameterMapGivesAText) {
  const double inf = std::numeric_limits<double>::infinity();
  // Wrong types, numbers at and beyond the integer range, strings with NULs or invalid UTF-8,
  // device paths and overlong paths.
  const std::vector<Json> values = {
      nullptr,
      true,
      0,
      -1,
      1e308,
      -1e308,
      inf,
      -inf,
      std::nan(""),
      Json(uint64_t{18446744073709551615u}),
      Json(int64_t{INT64_MIN}),
      "",
      " ",
      "\t\n",
      std::string("five.txt\0", 9),
      std::string("\0", 1),
      "\xff\xfe",
      "\xc3\x28",
      "..",
      "/",
      "//",
      "/proc/self/fd/0",
      "/dev/zero",
      std::string(5000, 'a'),
      std::string(70000, '/'),
      Json::array({1, 2}),
      Json::object({{"path", "five.txt"}}),
      "five.txt",
      "-1",
      "1e9",
  };
  for (const auto& v : values) {
    // Each value serves as the path, as the offset, as limit and offset together, and as the whole
    // parameter map: 30 values make 120 calls.
    for (const auto& params : {Json{{"path", v}}, Json{{"path", "five.txt"}, {"offset", v}},
                               Json{{"path", "big.txt"}, {"limit", v}, {"offset", v}}, v}) {
      call.fileStates = NewFileStates();
      base::Result<std::string> r;
      EXPECT_NO_THROW(r = tool->Execute(call, params)) << params.dump();
      // This must end the test on failure, because the next line reads the value.
      ASSERT_TRUE(r.has_value()) << params.dump();
      EXPECT_FALSE(r->empty()) << params.dump();
    }
  }
}

}  // namespace
}  // namespace toolkit::fs
