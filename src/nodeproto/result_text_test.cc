/*
 * Checks how large payloads are cut and how the result body is built from the cut text. The table
 * compares whole results, so both the kept prefix and the note must match. Its sizes are chosen
 * around the budget left by the note, where one byte decides between keeping and cutting.
 */
#include "nodeproto/result_text.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "nodeproto/identifiers.h"

namespace nodeproto {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ResultTextTest, NoteAndBudget) {
  EXPECT_EQ(resultTruncationNote(600000),
            "\n[result truncated: 600000 bytes total; blob transfer not supported yet]");
  // A six-digit total makes the note 72 bytes long, and 524,288 - 72 = 524,216.
  EXPECT_EQ(ResultTextLimit - resultTruncationNote(600000).size(), 524216u);
}

struct TextCase {
  const char* name;
  std::string payload;
  std::string wantPrefix;  // the kept text
  bool truncated;
};

TEST(ResultTextTest, Table) {
  // Quoted, this is 600,002 bytes; the cuts go to 540,000 letters, still too long, then 486,000.
  std::string ascii = repeat("a", 600000);
  std::string atBudget = repeat("a", 524214);  // JSON form 524,216 bytes: exactly the budget
  std::string lt = repeat("<", 100000);        // each costs six bytes in JSON
  // From 600,012 bytes, nine tenths is 540,010, moved back to 540,008; the next cut, 486,007,
  // moves back to 486,004.
  std::string emoji = repeat("\xF0\x9F\x98\x80", 150003);  // both cuts land inside one
  // One letter over the budget costs a full tenth: 524,215 * 9 / 10 rounds down to 471,793.
  const TextCase cases[] = {
      {"small", "hello", "hello", false},
      {"empty", "", "", false},
      {"ascii cut twice", ascii, ascii.substr(0, 486000), true},
      {"exactly at the budget", atBudget, atBudget, false},
      {"one byte over the budget", atBudget + "a", atBudget.substr(0, 471793), true},
      {"html characters cut early", lt, lt.substr(0, 81000), true},
      {"never inside a character", emoji, emoji.substr(0, 486004), true},
  };
  for (const auto& c : cases) {
    std::string got = ResultText(c.payload);
    std::string want = c.wantPrefix;
    if (c.truncated) want += resultTruncationNote(c.payload.size());
    EXPECT_EQ(got.size(), want.size()) << c.name;
    // Comparing inside EXPECT_TRUE keeps half-megabyte strings out of a failure message.
    EXPECT_TRUE(got == want) << c.name;
    EXPECT_LE(base::QuoteJson(got).size(), ResultTextLimit) << c.name;
    EXPECT_TRUE(base::IsValidUtf8(got)) << c.name;
  }
}

TEST(ResultTextTest, CallResultBodyDigestsTheTextAsSent) {
  std::string payload = repeat("a", 600000);
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::seconds(3);
  CallResultBody b = NewCallResultBody("c-7", "failed", t, payload);
  EXPECT_EQ(b.CallID, "c-7");
  EXPECT_EQ(b.ResultID, "res-c-7");
  EXPECT_EQ(b.Status, "failed");
  EXPECT_EQ(b.CompletedAt, "2026-01-02T00:00:03Z");
  EXPECT_EQ(b.Result, payload.substr(0, 486000) + resultTruncationNote(600000));
  EXPECT_EQ(b.ResultDigest, Sha256Hex(b.Result));
  // The literal digest pins Sha256Hex itself, which the check above uses on both sides.
  EXPECT_EQ(NewCallResultBody("c", "succeeded", t, "ok").ResultDigest,
            "2689367b205c16ce32ed4200942b8b8b1e262dfc70d9bc9fbc77c49699a4f1df");
}

}  // namespace
}  // namespace nodeproto
