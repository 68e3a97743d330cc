/*
 * Exercises the connection and node-identity stores against real files, then the installation ID
 * generator. The fixture gives each test a fresh temporary folder, and the tests compare exact
 * bytes, permission bits and folder listings as well as what Load returns. Load has three outcomes
 * that the checks keep apart: a value, success with nullopt, and an error whose message begins
 * with the failed step, such as "profile parse: ". Several tests depend on the order of their
 * saves and hand-made files, because each step starts from the folder the previous one left.
 */
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "client/node_identity.h"
#include "client/profile.h"

namespace client {
namespace {

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. The folder name is copied to dir_ after that.
    char tmpl[] = "/tmp/dz-stores-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

  // Binary mode keeps the bytes exact for the comparisons. A file that cannot be opened reads as
  // an empty string, not as a failure.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next call opens it. Existing content is replaced, but a missing parent folder is not
  // created.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Names in `dir` other than the given files: what a save may have left behind.
  std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Every folder lists these two entries, so keeping them would break each exact comparison
      // with an expected set.
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
    return out;
  }
  mode_t mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST_F(StoresTest, ProfileIsOneCompactLineWithKeysInOrder) {
  std::string folder = dir_ + "/a/b";
  ConnectionStore store = NewConnectionStore(folder + "/connection.json");
  // Neither a nor a/b exists yet, so Save has to create both levels. The checks below require 0700
  // on each of them, not just on the innermost one.
  ASSERT_TRUE(store.Save({"https://a.test", "srv-a", 42}));
  EXPECT_EQ(read(store.Path()),
            R"({"server_url":"https://a.test","server_id":"srv-a","user_id":42})");
  EXPECT_EQ(names(folder), std::set<std::string>{"connection.json"});
  EXPECT_EQ(mode(store.Path()), 0600u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(dir_ + "/a"), 0700u);

  ASSERT_TRUE(store.Save({"https://x.test", "<s&>", 7}));
  EXPECT_EQ(read(store.Path()),
            R"({"server_url":"https://x.test","server_id":"\u003cs\u0026\u003e","user_id":7})");
  EXPECT_EQ(store.Load().value(), (StoredConnection{"https://x.test", "<s&>", 7}));
}

TEST_F(StoresTest, ProfileLoadCases) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    // With an empty wantErrPrefix, nullopt here means that Load succeeds but finds no usable
    // connection. A profile lacking its address, server id or user counts as that, just like a
    // missing file.
    std::optional<StoredConnection> want;
    std::string wantErrPrefix;
  };
  // The "complete" row also pins that keys match in any letter case and that an unknown key such
  // as "x" is ignored. Bad syntax and a value of the wrong type are errors, unlike absent fields.
  const Case cases[] = {
      {"missing file", std::nullopt, std::nullopt, ""},
      {"complete", R"({"SERVER_URL":"https://a.test","Server_Id":"s","user_id":3,"x":1})",
       StoredConnection{"https://a.test", "s", 3}, ""},
      {"empty server id", R"({"server_url":"https://a.test","server_id":"","user_id":7})",
       std::nullopt, ""},
      {"no user", R"({"server_url":"https://a.test","server_id":"s"})", std::nullopt, ""},
      {"no address", R"({"server_id":"s","user_id":1})", std::nullopt, ""},
      {"not JSON", "not json", std::nullopt, "profile parse: "},
      {"wrong type", R"({"server_url":1})", std::nullopt, "profile parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionStore store(dir_ + "/connection.json");
    // Removes the file of the previous row, so that "missing file" holds whatever the order of the
    // rows. It must succeed on the first pass too, when there is nothing to remove.
    ASSERT_TRUE(store.Clear());
    if (c.content) write(store.Path(), *c.content);
    auto got = store.Load();
    if (!c.wantErrPrefix.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.wantErrPrefix)) << got.error().message();
      // Some detail has to follow the prefix; the bare prefix would not say what was wrong.
      EXPECT_GT(got.error().message().size(), c.wantErrPrefix.size());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(StoresTest, FailedProfileSaveKeepsThePreviousFileAndNoTemporaryFile) {
  ConnectionStore store(dir_ + "/connection.json");
  ASSERT_TRUE(store.Save({"https://a.test", "srv-a", 42}));
  std::string before = read(store.Path());

  // The rename cannot replace a non-empty folder.
  ConnectionStore blocked(dir_ + "/blocked");
  // The store's own path becomes a folder with a file in it, so a save gets as far as its last
  // step and fails there.
  ASSERT_EQ(::mkdir(blocked.Path().c_str(), 0700), 0);
  write(blocked.Path() + "/x", "x");
  auto saved = blocked.Save({"https://b.test", "srv-b", 1});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("profile rename: ")) << saved.error().message();
  // A temporary file left behind in dir_ would show up as a third name.
  EXPECT_EQ(names(dir_), (std::set<std::string>{"blocked", "connection.json"}));
  EXPECT_EQ(read(store.Path()), before);

  // From here on this local hides the fixture's read(), so file contents have to be compared
  // before this line.
  auto read = blocked.Load();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("profile read: "));
  auto cleared = blocked.Clear();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().message().starts_with("profile remove: "));

  // The folder cannot be made under a file.
  ConnectionStore underFile(dir_ + "/connection.json/sub/connection.json");
  // connection.json is a regular file by now, so sub cannot be created below it and the save stops
  // before writing anything.
  auto dirErr = underFile.Save({"https://b.test", "srv-b", 1});
  ASSERT_FALSE(dirErr);
  EXPECT_TRUE(dirErr.error().message().starts_with("profile dir: "));

  ASSERT_TRUE(store.Clear());
  ASSERT_TRUE(store.Clear());  // a missing file is no error
  EXPECT_EQ(store.Load().value(), std::nullopt);
}

TEST_F(StoresTest, NodeIdentityRoundTripAndRequiredInstallationID) {
  NodeIdentityStore store = NewNodeIdentityStore(dir_ + "/node-identity.json");
  EXPECT_EQ(store.Load().value(), std::nullopt);

  // An empty installation ID is rejected before the disk is touched: the folder must still be
  // empty afterwards.
  auto refused = store.Save({"", "srv", 1, "n"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "identity: installation_id обязателен");
  EXPECT_EQ(names(dir_), std::set<std::string>{});

  StoredNodeIdentity id{"inst-1", "srv-a", 42, "node-9"};
  ASSERT_TRUE(store.Save(id));
  EXPECT_EQ(
      read(store.Path()),
      R"({"installation_id":"inst-1","server_id":"srv-a","owner_user_id":42,"node_uuid":"node-9"})");
  EXPECT_EQ(names(dir_), std::set<std::string>{"node-identity.json"});
  EXPECT_EQ(store.Load().value(), id);

  // The installation ID alone is enough to load. The absent fields come back as empty strings and
  // 0, whereas the next file has the other fields but not the ID and is an error.
  write(store.Path(), R"({"installation_id":"only"})");
  EXPECT_EQ(store.Load().value(), (StoredNodeIdentity{"only", "", 0, ""}));

  write(store.Path(), R"({"server_id":"srv-a","owner_user_id":42})");
  auto missing = store.Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "identity parse: installation_id отсутствует");

  write(store.Path(), "{");
  auto broken = store.Load();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("identity parse: "));
}

// A UUID is 32 hex digits and 4 hyphens, 36 characters in all, with the hyphens at indexes 8, 13,
// 18 and 23.
TEST(NewInstallationIDTest, IsAVersion4UUIDInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewInstallationID().value();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[p]), std::string::npos) << id;
      }
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10,
    // which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated ID would leave 63.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace client
