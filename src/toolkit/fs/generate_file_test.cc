/*
 * Drives the generate_file tool through its public interface against a real temporary workspace
 * and checks both the answer text and what is left on disk. The fixture builds the tool with a
 * fixed date, so the dated folder in the expected paths is known in advance. Cases pass JSON
 * parameters through one helper, which expects the call itself to succeed; refusals are therefore
 * compared as ordinary answer text. Cancellation is the exception: it must surface as an error, so
 * that test calls the tool directly.
 */
#include "toolkit/fs/generate_file.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "toolkit/fs/file_state.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::Exists;
using testing::HasTempFile;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::Tree;

// std::tm counts years from 1900 and months from 0, so date(2025, 3, 5) stores 125, 2 and 5. The
// remaining fields stay zero.
std::tm date(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  return t;
}

// `size` counts the bytes written, not the characters passed in: "aGk=" decoded to "hi" is
// reported as 2.
std::string generated(const std::string& rel, size_t size) {
  return "File generated successfully.\nPath: " + rel + "\nSize: " + std::to_string(size) +
         " bytes\n\nThe user can download this file \u2014 instruct them to use the chat "
         "interface or provide a download link in your response.";
}

class GenerateFileTest : public ::testing::Test {
 protected:
  std::string run(const base::Json& params) {
    // A failed call is recorded by the expectation, and the empty fallback lets the remaining
    // cases still run.
    auto out = tool->Execute(call, params);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }

  // Members are initialized in declaration order, so `ws` must stay above `tool`, whose
  // initializer reads its path.
  TempDir ws;
  std::unique_ptr<Tool> tool =
      NewGenerateFileTool(NewFsGuard(ws.path()), [] { return date(2025, 3, 5); });
  CallContext call{base::Context::Background(), NewFileStates()};
};

TEST_F(GenerateFileTest, Describes) {
  EXPECT_EQ(tool->Name(), "generate_file");
  EXPECT_FALSE(tool->ReadOnly());
  EXPECT_FALSE(tool->Exclusive());
  EXPECT_TRUE(tool->Description().starts_with("Generate a downloadable file for the user.\n\n"));
  EXPECT_NE(tool->Description().find("the user can download \u2014 reports"), std::string::npos);
  EXPECT_TRUE(tool->Description().ends_with(
      "- `mime_type`: optional, auto-detected from the file extension if omitted"));
  const base::Json schema = tool->Parameters();
  EXPECT_EQ(schema["required"], base::Json::array({"filename", "content"}));
  EXPECT_EQ(schema["properties"]["is_binary"],
            (base::Json{{"type", "boolean"},
                        {"description", "Set to true if content is base64-encoded binary data"}}));
}

TEST_F(GenerateFileTest, Generates) {
  const std::string dir = "output/2025-03-05/";
  // Only the last element of a name survives, so "reports/q1.csv" becomes "q1.csv" and "trail/"
  // becomes "trail". The cases share one workspace and their order matters: the last one
  // overwrites the q1.csv that the first one wrote.
  struct Case {
    base::Json params;
    std::string file;  // under dir
    std::string content;
  } cases[] = {
      {{{"filename", "reports/q1.csv"}, {"content", "a,b\n"}, {"mime_type", "text/csv"}},
       "q1.csv",
       "a,b\n"},
      {{{"filename", "/abs/../pic.bin"}, {"content", "aGk="}, {"is_binary", true}},
       "pic.bin",
       "hi"},
      {{{"filename", "yes.bin"}, {"content", "aG\nk="}, {"is_binary", "yes"}}, "yes.bin", "hi"},
      // The number 1 is no boolean: the content is kept as text.
      {{{"filename", "one.txt"}, {"content", "aGk="}, {"is_binary", 1}}, "one.txt", "aGk="},
      {{{"filename", "trail/"}, {"content", "x"}}, "trail", "x"},
      {{{"filename", "q1.csv"}, {"content", "replaced"}}, "q1.csv", "replaced"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.params), generated(dir + c.file, c.content.size())) << c.params.dump();
    EXPECT_EQ(ReadFile(ws / (dir + c.file)), c.content) << c.file;
    EXPECT_EQ(ModeOf(ws / (dir + c.file)), 0644) << c.file;
  }
  EXPECT_FALSE(HasTempFile(ws.path()));
}

TEST_F(GenerateFileTest, DateIsZeroPadded) {
  // Replaces the fixture's tool for this test; the year 987 must fill four digits, giving "0987".
  tool = NewGenerateFileTool(NewFsGuard(ws.path()), [] { return date(987, 1, 2); });
  EXPECT_EQ(run({{"filename", "a.txt"}, {"content", "x"}}),
            generated("output/0987-01-02/a.txt", 1));
}

TEST_F(GenerateFileTest, Refusals) {
  TempDir outside;
  struct Case {
    base::Json params;
    std::string result;
  } cases[] = {
      {{{"content", "x"}}, "Error: filename is required"},
      {{{"filename", "a.txt"}}, "Error: content is required"},
      {{{"filename", "a.txt"}, {"content", ""}}, "Error: content is required"},
      {{{"filename", "a.txt"}, {"content", 5}}, "Error: content is required"},
      // Names that end in a folder would climb out of the dated folder.
      {{{"filename", ".."}, {"content", "x"}}, "Error: invalid filename: .."},
      {{{"filename", "a/.."}, {"content", "x"}}, "Error: invalid filename: a/.."},
      {{{"filename", "."}, {"content", "x"}}, "Error: invalid filename: ."},
      {{{"filename", "//"}, {"content", "x"}}, "Error: invalid filename: //"},
      {{{"filename", "a.bin"}, {"content", "aGk"}, {"is_binary", true}},
       "Error: invalid base64 content: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.params), c.result) << c.params.dump();
  // "aGk" lacks its padding, so decoding fails, and the refusal must leave no file behind.
  EXPECT_FALSE(Exists(ws / "output/2025-03-05/a.bin"));
  EXPECT_FALSE(Exists(ws / "output/2025-03-05/a.txt"));
  EXPECT_FALSE(Exists(ws / "output") && !std::filesystem::is_directory(ws / "output"));

  // An output folder that links outside the workspace is refused by the guard.
  std::filesystem::remove_all(ws / "output");
  // symlink fails if the name already exists, hence the removal first. Without the link the call
  // would write inside the workspace, so a failure here ends the test.
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws / "output").c_str()), 0);
  EXPECT_EQ(run({{"filename", "a.txt"}, {"content", "x"}}),
            "Error: access denied: path output/2025-03-05/a.txt is outside workspace");
  // The refusal text alone does not prove that nothing was written through the link.
  EXPECT_TRUE(Tree(outside.path()).empty());
}

TEST_F(GenerateFileTest, CancelledCallWritesNothing) {
  // The context is cancelled before the call starts, so the outcome does not depend on timing.
  call.ctx = base::Context::Background().Child();
  call.ctx.Cancel();
  auto out = tool->Execute(call, {{"filename", "a.txt"}, {"content", "x"}});
  // Stops here on an unexpected success, as the next line reads the error.
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_TRUE(Tree(ws.path()).empty());
}

}  // namespace
}  // namespace toolkit::fs
