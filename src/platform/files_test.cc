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

class ReplaceFrom : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dz-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = (dir_ / "out.bin").string();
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
  std::string zeros(1 << 16, '\0');
  auto st = ReplaceFileFrom(target_, source({"a", zeros, std::string("\xff\x00z", 3)}, ""),
                            ReplaceOptions{.tempSuffix = ".part", .mode = 0640, .cancelled = {}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(content(), "a" + zeros + std::string("\xff\x00z", 3));
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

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
    auto st = ReplaceFileFrom(target_, c.next,
                              ReplaceOptions{.tempSuffix = ".part", .cancelled = c.cancelled});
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
  auto nul = ReplaceFileFrom(target_ + std::string("\0x", 2), source({"x"}, ""), ReplaceOptions{});
  ASSERT_FALSE(nul);
  EXPECT_EQ(content(), "old");
}

TEST_F(ReplaceFrom, AFolderInTheWayFailsAtTheRenameAndLeavesNoTemporary) {
  fs::remove(target_);
  fs::create_directories(dir_ / "out.bin" / "inside");
  auto st = ReplaceFileFrom(target_, source({"x"}, ""), ReplaceOptions{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename ")) << st.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

}  // namespace
}  // namespace platform
