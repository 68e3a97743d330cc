/*
 * Checks the replacement functions on plain strings first, then the whole tool on real files in a
 * temporary workspace. The tool tests share a fixture that gives each test its own workspace, tool
 * and read table, and they compare both the returned text and the file left on disk. Ordinary
 * refusals come back as result text, while cancellation comes back as an error. The read table
 * links one call to the next: a recorded read silences the warning, and a successful edit drops
 * that record.
 */
#include "toolkit/fs/edit_file.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "toolkit/fs/file_state.h"
#include "toolkit/testing/files.h"
#include "toolkit/testing/open_as_read_file.h"

namespace toolkit::fs {
namespace {

using testing::HasTempFile;
using testing::ModeOf;
using testing::OpenAsReadFile;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Typographic quotes, spelled out so the cases below stay readable.
const std::string kLdq = "\u201C", kRdq = "\u201D", kLsq = "\u2018", kRsq = "\u2019";

// The tab cases turn on where a match begins in the expanded text. In "whole second tab" the
// content becomes k, eight spaces and "v"; the old text with its four spaces matches at offset 5,
// exactly where the second tab begins, so the first tab stays. In "starts inside a tab" there are
// only four spaces, and an old text with two of them would begin at the third, splitting the tab,
// so nothing is returned.
TEST(FuzzyReplace, FindsTheNamedPlaceOrNothing) {
  struct Case {
    const char* name;
    std::string content, old_text, new_text;
    // No value means that no place was found, which differs from an empty string, the valid
    // outcome of replacing the whole content by nothing.
    std::optional<std::string> want;
  } cases[] = {
      {"exact first of two", "a x b x", "x", "y", "a y b x"},
      {"trimmed old", "if (a) {\n  call();\n}", "    call();\n\n", "done();",
       "if (a) {\n  done();\n}"},
      {"trimmed content keeps its ends", "  \n value \n", "\tvalue\n", "v", "  \n v \n"},
      {"unicode spaces trimmed", "x\u00A0key\u3000y", "\u2003key\u00A0", "K", "x\u00A0K\u3000y"},
      {"typographic double quotes", "say " + kLdq + "hi" + kRdq + " and " + kLsq + "bye" + kRsq,
       "\"hi\"", "\"yo\"", "say \"yo\" and " + kLsq + "bye" + kRsq},
      {"typographic single quotes", "it" + kRsq + "s", "it's", "it is", "it is"},
      {"tabs as four spaces", "f() {\n\tif x {\n\t\treturn\n\t}\n}\n", "    if x {\n        return",
       "\tif y {\n\t\treturn", "f() {\n\tif y {\n\t\treturn\n\t}\n}\n"},
      // Indented old texts are usually found by the trimmed step, before tabs are looked at.
      {"trimmed before tabs", "\t\tx", "    x", "y", "\t\ty"},
      {"whole second tab", "k\t\t" + kLdq + "v" + kRdq, "    \"v\"", "V", "k\tV"},
      {"starts inside a tab", "k\t" + kLdq + "v" + kRdq, "  \"v\"", "V", std::nullopt},
      {"ends inside a tab", kLdq + "v" + kRdq + "\tk", "\"v\"  ", "V", std::nullopt},
      {"inside-tab match passed over for a later whole one",
       "\t" + kLdq + "k" + kRdq + "\n\t\t  " + kLdq + "k" + kRdq, "  \"k\"", "K",
       "\t" + kLdq + "k" + kRdq + "\n\t\tK"},
      {"white space only, exact", "a  b", "  ", "_", "a_b"},
      {"white space only, not exact", "a\n\nb", "  ", "_", std::nullopt},
      {"white space only, tab vs spaces", "a    b", "\t", "_", std::nullopt},
      {"empty old", "abc", "", "_", std::nullopt},
      {"absent", "abc", "xyz", "_", std::nullopt},
      {"invalid bytes kept", "\xff\xfe key \xc3", " key\n", "K", "\xff\xfe K \xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuzzyReplace(c.content, c.old_text, c.new_text), c.want) << c.name;
  }
}

// U+201E, the low opening quote, is not among the four quotes that are made straight, so it has to
// come through as it is.
TEST(NormalizeQuotes, StraightensQuotesAndExpandsTabs) {
  EXPECT_EQ(normalizeQuotes(kLdq + "a" + kRdq + "\t" + kLsq + "b" + kRsq + "\u201E"),
            "\"a\"    'b'\u201E");
}

class EditFileTest : public ::testing::Test {
 protected:
  // Serves the calls that must yield a text, refusals included. A call that yields an error fails
  // the test here and gives an empty string, so the caller's own comparison still runs.
  std::string run(const base::Json& params) {
    auto out = tool->Execute(call, params);
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }

  // Declared before the tool because members are initialised in order of declaration, and the
  // tool's guard is built from this path.
  TempDir ws;
  std::unique_ptr<Tool> tool = NewEditFileTool(NewFsGuard(ws.path()));
  // The table starts empty, so a test that records no read gets the warning in front of a
  // successful edit.
  CallContext call{base::Context::Background(), NewFileStates()};
};

TEST_F(EditFileTest, Describes) {
  EXPECT_EQ(tool->Name(), "edit_file");
  EXPECT_FALSE(tool->ReadOnly());
  EXPECT_FALSE(tool->Exclusive());
  EXPECT_TRUE(tool->Description().starts_with("Performs exact string replacements in files.\n\n"));
  EXPECT_TRUE(tool->Description().ends_with("- `old_string` and `new_string` must be different."));
  const base::Json schema = tool->Parameters();
  // The schema asks for new_string, but the "delete" case below leaves it out and expects the
  // matched text to be removed, as if an empty string had been given.
  EXPECT_EQ(schema["required"], base::Json::array({"path", "old_string", "new_string"}));
  EXPECT_EQ(schema["properties"]["replace_all"]["type"], "boolean");
  EXPECT_EQ(schema["properties"]["new_string"]["description"],
            "The text to replace it with (must be different from old_string)");
}

TEST_F(EditFileTest, Edits) {
  const std::string not_found =
      "Error: old_string not found in f.txt. The exact text was not found. Ensure you're using "
      "the exact text from the file, including whitespace and indentation.";
  struct Case {
    const char* name;
    std::string content;
    // Matches are counted without overlap: "aa" in "aaaa" is replaced at 0 and 2, giving two
    // replacements. That case also passes replace_all as the text "yes" and expects it to count as
    // true.
    base::Json params;  // "path" is added
    std::string want_content;
    // The line counts describe the old and new strings as passed, not the file, and are line feeds
    // plus one. "drop1\ndrop2\n" has two line feeds and so counts as 3 lines, and the empty new
    // text as 1. They are not multiplied by the number of replacements.
    std::string result;
  } cases[] = {
      {"once",
       "a foo b",
       {{"old_string", "foo"}, {"new_string", "bar"}},
       "a bar b",
       "Successfully edited f.txt (1 replacement, 1 lines \u2192 1 lines)"},
      {"three without replace_all",
       "x x x",
       {{"old_string", "x"}, {"new_string", "y"}},
       "x x x",
       "Error: old_string matches 3 locations in f.txt. Provide more surrounding lines in "
       "old_string to identify the unique target, or pass replace_all=true to replace every "
       "occurrence."},
      {"three with replace_all",
       "x x x",
       {{"old_string", "x"}, {"new_string", "y\nz"}, {"replace_all", true}},
       "y\nz y\nz y\nz",
       "Successfully edited f.txt (3 replacements, 1 lines \u2192 2 lines)"},
      {"overlapping counted apart",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", "yes"}},
       "bb",
       "Successfully edited f.txt (2 replacements, 1 lines \u2192 1 lines)"},
      {"replace_all with one",
       "a foo b",
       {{"old_string", "foo"}, {"new_string", "bar"}, {"replace_all", true}},
       "a bar b",
       "Successfully edited f.txt (1 replacement, 1 lines \u2192 1 lines)"},
      {"delete",
       "keep\ndrop1\ndrop2\nkeep",
       {{"old_string", "drop1\ndrop2\n"}},
       "keep\nkeep",
       "Successfully edited f.txt (1 replacement, 3 lines \u2192 1 lines)"},
      {"tolerant trimmed",
       "if (a) {\n  call();\n}",
       {{"old_string", "   call();\n"}, {"new_string", "done();"}},
       "if (a) {\n  done();\n}",
       "Successfully edited f.txt (1 replacement, 2 lines \u2192 1 lines)"},
      {"tolerant quotes",
       "say " + kLdq + "hi" + kRdq + ".",
       {{"old_string", "\"hi\""}, {"new_string", "'yo'"}},
       "say 'yo'.",
       "Successfully edited f.txt (1 replacement, 1 lines \u2192 1 lines)"},
      {"tolerant tabs with replace_all",
       "{\n\tif x {\n\t\treturn\n\t}\n}",
       {{"old_string", "    if x {\n        return"},
        {"new_string", "\tif y {\n\t\treturn"},
        {"replace_all", true}},
       "{\n\tif y {\n\t\treturn\n\t}\n}",
       "Successfully edited f.txt (1 replacement, 2 lines \u2192 2 lines)"},
      {"CRLF and other bytes kept",
       "a\r\nb\xff\r\n",
       {{"old_string", "b"}, {"new_string", "c"}},
       "a\r\nc\xff\r\n",
       "Successfully edited f.txt (1 replacement, 1 lines \u2192 1 lines)"},
      {"not found", "abc", {{"old_string", "xyz"}, {"new_string", "q"}}, "abc", not_found},
      {"white space only not exact",
       "a\n\nb",
       {{"old_string", " \n "}, {"new_string", "q"}},
       "a\n\nb",
       not_found},
      {"part of a tab",
       "k\t" + kLdq + "v" + kRdq,
       {{"old_string", "  \"v\""}, {"new_string", "V"}},
       "k\t" + kLdq + "v" + kRdq,
       not_found},
      {"identical",
       "abc",
       {{"old_string", "b"}, {"new_string", "b"}},
       "abc",
       "Error: old_string and new_string are identical, no changes needed"},
      {"no old_string",
       "abc",
       {{"new_string", "b"}},
       "abc",
       "Error: path and old_string are required"},
  };
  for (const auto& c : cases) {
    WriteFile(ws / "f.txt", c.content);
    // Renewed for each case, since a successful edit drops the record and the next result would
    // then begin with the warning. The path must be the same text the tool looks up, while the
    // window does not matter, because the warning depends only on whether a record exists. The
    // temporary descriptor stays open until the call returns.
    call.fileStates->RecordRead(ws / "f.txt", OpenAsReadFile(ws.path(), ws / "f.txt").get(), 0,
                                2000);
    base::Json params = c.params;
    params["path"] = "f.txt";
    EXPECT_EQ(run(params), c.result) << c.name;
    EXPECT_EQ(ReadFile(ws / "f.txt"), c.want_content) << c.name;
  }
  // Looked at once after all cases, so it covers successful edits as well as refused ones.
  EXPECT_FALSE(HasTempFile(ws.path()));
}

TEST_F(EditFileTest, WarnsUnlessReadInThisTable) {
  // The table's own text has no line feed at its end; the one here sets the warning on a line
  // before the result.
  const std::string warning = "Warning: You are editing " + (ws / "f.txt") +
                              " without reading it first. Read the file first to avoid "
                              "overwriting important content.\n";
  const std::string done = "Successfully edited f.txt (1 replacement, 1 lines \u2192 1 lines)";
  WriteFile(ws / "f.txt", "one");
  // The warning does not block the edit: the next call already finds "two" in the file.
  EXPECT_EQ(run({{"path", "f.txt"}, {"old_string", "one"}, {"new_string", "two"}}), warning + done);
  call.fileStates->RecordRead(ws / "f.txt", OpenAsReadFile(ws.path(), ws / "f.txt").get(), 0, 2000);
  EXPECT_EQ(run({{"path", "f.txt"}, {"old_string", "two"}, {"new_string", "three"}}), done);
  // The edit dropped the read record, so the next one warns again.
  EXPECT_EQ(run({{"path", "f.txt"}, {"old_string", "three"}, {"new_string", "four"}}),
            warning + done);
  EXPECT_EQ(ReadFile(ws / "f.txt"), "four");
}

// None of these paths has a read record, yet the expected texts carry no warning, so a failed call
// reports its failure alone.
TEST_F(EditFileTest, RefusalsAndReadFailures) {
  std::filesystem::create_directories(ws / "dir");
  struct Case {
    base::Json params;
    std::string result;
  } cases[] = {
      {{{"path", "../x"}, {"old_string", "a"}}, "access denied: path ../x is outside workspace"},
      {{{"path", "."}, {"old_string", "a"}}, "access denied: path . is outside workspace"},
      // A missing file fails on reading, before old and new are compared.
      {{{"path", "missing.txt"}, {"old_string", "a"}, {"new_string", "a"}},
       "Error: Cannot read file: safe open " + (ws / "missing.txt") +
           ": No such file or directory"},
      {{{"path", "dir"}, {"old_string", "a"}},
       "Error: Cannot read file: " + (ws / "dir") + " is a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.params), c.result) << c.params.dump();
}

// Mode 0750 has execute bits, which a file newly created with the usual 0666 would lack, so losing
// the old mode during the edit would show.
TEST_F(EditFileTest, KeepsPermissionBits) {
  WriteFile(ws / "run.sh", "echo one\n");
  ::chmod((ws / "run.sh").c_str(), 0750);
  run({{"path", "run.sh"}, {"old_string", "one"}, {"new_string", "two"}});
  EXPECT_EQ(ReadFile(ws / "run.sh"), "echo two\n");
  EXPECT_EQ(ModeOf(ws / "run.sh"), 0750);
}

TEST_F(EditFileTest, CancelledCallChangesNothing) {
  WriteFile(ws / "f.txt", "one");
  call.ctx = base::Context::Background().Child();
  call.ctx.Cancel();
  // Calls the tool directly because run() expects a value, and here an error is the right outcome.
  auto out = tool->Execute(call, {{"path", "f.txt"}, {"old_string", "one"}, {"new_string", "2"}});
  // Must stop the test on failure, since the next line reads the error, which exists only when
  // there is no value.
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled));
  EXPECT_EQ(ReadFile(ws / "f.txt"), "one");
}

}  // namespace
}  // namespace toolkit::fs
