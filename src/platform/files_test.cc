// A file replaced piece by piece: the target holds the old content or the whole new one, and
// no temporary file is left whatever way the replacement ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder with a single file, out.bin, holding "old"; a temporary left
// behind then shows up as a second name.
class ReplaceFrom : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dz-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = (dir_ / "out.bin").string();
    // The unnamed stream closes at the end of this statement, so "old" is in the file before the
    // test body starts.
    std::ofstream(target_) << "old";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string content() const {
    std::ifstream in(target_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A source giving `pieces` one after the other, then `end` (an empty piece or an error).
  static PieceSource source(std::vector<std::string> pieces, base::Result<std::string_view> end) {
    // The pieces and the position are shared because a PieceSource can be copied: the copies
    // advance together, and the returned views stay valid while one copy exists. A source
    // therefore serves one replacement; once used up it keeps giving `end`.
    auto held = std::make_shared<std::vector<std::string>>(std::move(pieces));
    auto i = std::make_shared<size_t>(0);
    return [held, i, end]() -> base::Result<std::string_view> {
      if (*i < held->size()) return std::string_view((*held)[(*i)++]);
      return end;
    };
  }

  fs::path dir_;
  std::string target_;
};

TEST_F(ReplaceFrom, ThePiecesBecomeTheFileInOneRename) {
  // 65,536 zero bytes between "a" and a three-byte piece with a NUL inside: 65,540 bytes in all,
  // which would come out short if a piece were treated as a C string.
  std::string zeros(1 << 16, '\0');
  auto st = ReplaceFileFrom(
      target_, source({"a", zeros, std::string("\xff\x00z", 3)}, ""),
      ReplaceOptions{.tempSuffix = ".part", .mode = 0640, .cancelled = {}, .reached = {}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(content(), "a" + zeros + std::string("\xff\x00z", 3));
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
  // 0640 is owner read and write plus group read; the temporary is created 0600, so the group bit
  // shows that `mode` was applied.
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// The first call already gives the empty piece, so nothing is written and the empty temporary
// still replaces "old".
TEST_F(ReplaceFrom, NoPiecesMakeAnEmptyFile) {
  ASSERT_TRUE(ReplaceFileFrom(target_, source({}, ""), ReplaceOptions{}));
  EXPECT_EQ(content(), "");
}

// However it ends before the rename, the old file stays and nothing else is left beside it.
TEST_F(ReplaceFrom, AFailedOrCancelledReplacementLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    PieceSource next;
    std::function<bool()> cancelled;
    std::string error;
  };
  // In the first case "newmore" is already in the temporary when the error comes; in the second
  // the temporary exists but is empty, since it is created before the source is asked. The
  // source's errors must come back unchanged.
  std::vector<Case> cases = {
      {"the source fails midway",
       source({"new", "more"}, base::Fail(base::Error("src: broke"))),
       {},
       "src: broke"},
      {"the source fails at once",
       source({}, base::Fail(base::Error("src: none"))),
       {},
       "src: none"},
      {"cancelled before the rename", source({"new"}, ""), [] { return true; },
       "replace " + target_ + ": cancelled"},
  };
  for (const Case& c : cases) {
    auto st = ReplaceFileFrom(
        target_, c.next,
        ReplaceOptions{.tempSuffix = ".part", .cancelled = c.cancelled, .reached = {}});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(content(), "old") << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"}) << c.name;
  }
}

TEST_F(ReplaceFrom, AMissingFolderOrABadPathFailsAtOpen) {
  std::string missing = (dir_ / "no" / "x").string();
  auto st = ReplaceFileFrom(missing, source({"x"}, ""), ReplaceOptions{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open " + (dir_ / "no").string() + "/" +
                                               std::string(kTempFilePrefix)))
      << st.error().message();
  // Cut at the NUL, this path would name the existing target; "old" surviving shows that it was
  // refused instead.
  auto nul = ReplaceFileFrom(target_ + std::string("\0x", 2), source({"x"}, ""), ReplaceOptions{});
  ASSERT_FALSE(nul);
  EXPECT_EQ(content(), "old");
}

TEST_F(ReplaceFrom, AFolderInTheWayFailsAtTheRenameAndLeavesNoTemporary) {
  fs::remove(target_);
  // A file cannot be renamed onto a folder, so the steps before the rename succeed and a finished
  // temporary has to be removed.
  fs::create_directories(dir_ / "out.bin" / "inside");
  auto st = ReplaceFileFrom(target_, source({"x"}, ""), ReplaceOptions{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

// What a process that ended midway left beside the target goes; what does not fit the pattern
// or is no regular file stays.
TEST_F(ReplaceFrom, StaleTemporariesGoAndNothingElse) {
  // 4294967295 is the largest 32-bit number and has ten digits, so eleven are refused. The other
  // names that stay have no digits, a letter or minus sign among them, or a different beginning or
  // end.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".t-1.part", true},    {".t-4294967295.part", true},   {".t-.part", false},
      {".t-12a.part", false}, {".t-12345678901.part", false}, {".t-1.part.x", false},
      {"x.t-1.part", false},  {".t-1.partial", false},        {".u-1.part", false},
      {".t--1.part", false},
  };
  for (const Case& c : cases) std::ofstream(dir_ / c.name) << "x";
  // These two have fitting names, so the file type alone keeps them.
  fs::create_directory(dir_ / ".t-7.part");
  fs::create_symlink(target_, dir_ / ".t-8.part");
  auto removed = RemoveStaleTemporaries(dir_.string(), ".t-", ".part");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".t-7.part"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".t-8.part"));
  EXPECT_EQ(content(), "old");

  std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(RemoveStaleTemporaries(missing, ".t-", ".part").error().message(),
            "open " + missing + ": No such file or directory");
  // An empty prefix would let plain names such as "7.part" match, so it is refused before the
  // folder is opened.
  EXPECT_FALSE(RemoveStaleTemporaries(dir_.string(), "", ".part"));
}

// A sweep while a replacement is under way leaves its temporary, from its first piece until
// after the file is closed and renamed: the replacement completes.
TEST_F(ReplaceFrom, ASweepNeverTakesATemporaryBeingWritten) {
  struct Case {
    const char* name;
    bool duringPieces;
  } cases[] = {{"while the pieces come", true}, {"after the close, before the rename", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // -1 means the sweep did not run and -2 that it failed, so neither passes for the expected 0.
    int swept = -1;
    auto sweep = [&] {
      auto n = RemoveStaleTemporaries(dir_.string(), ".t-", ".part");
      swept = n ? *n : -2;
      seen = names();
    };
    int calls = 0;
    PieceSource next = [&]() -> base::Result<std::string_view> {
      if (calls++ == 0) return std::string_view("new");
      if (c.duringPieces) sweep();
      return std::string_view();
    };
    auto st = ReplaceFileFrom(target_, next,
                              ReplaceOptions{.tempPrefix = ".t-",
                                             .tempSuffix = ".part",
                                             .mode = 0600,
                                             .cancelled =
                                                 [&] {
                                                   // `cancelled` is asked between Close and the rename,
                                                   // which makes it the hook for the second case: the
                                                   // writing descriptor is closed by then, and the lock
                                                   // survives through its duplicate.
                                                   if (!c.duringPieces) sweep();
                                                   return false;
                                                 },
                                             .reached = {}});
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(swept, 0);
    EXPECT_EQ(seen.size(), 2u);  // the target and the temporary
    EXPECT_EQ(content(), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
    // Puts the old content back so that "new" in the next case comes from that case's own
    // replacement.
    std::ofstream(target_) << "old";
  }
}

}  // namespace
}  // namespace platform
