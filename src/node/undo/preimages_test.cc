// The pre-image store with the real tool worker: this program's executable in --node-tool-run
// mode, started with the command the spec builder makes (its kernel confinement included).
#include "node/undo/preimages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "node/journal/testing/journal_files.h"
#include "node/toolspec/toolspec.h"
#include "platform/files.h"
#include "platform/process.h"
#include "toolkit/sha256.h"

namespace node {
namespace {

namespace stdfs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string sha256(std::string_view bytes) {
  toolkit::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

class PreimageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("DZ_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    specs_.SetExecutable(std::string(bin) + "/dozerezad-odududa");
    specs_.SetPreimageStore(store_);
  }

  std::string Workspace() const { return specs_.workspaceFor(42); }
  std::string File(const std::string& rel) const { return Workspace() + "/" + rel; }

  // Runs one call in a real worker; returns its output. Like the program, files what the
  // worker kept once it has ended, unless `file` is false (the worker's own folder as it left it).
  std::string Run(const std::string& id, const std::string& tool, const base::Json& args,
                  bool file = true) {
    Record rec;
    rec.CallID = id;
    rec.AgentID = 42;
    rec.ToolName = tool;
    auto [spec, ok] = specs_.BuildSpec(&rec, args);
    EXPECT_TRUE(ok);
    auto proc = platform::StartProcess(base::Context::Background(), spec);
    EXPECT_TRUE(proc) << proc.error().message();
    if (!proc) return "";
    auto st = (*proc)->Wait();
    EXPECT_TRUE(st) << st.error().message() << (*proc)->ErrOutput();
    if (file) {
      auto filed = store_->File(id);
      EXPECT_TRUE(filed) << filed.error().message();
    }
    return (*proc)->Output();
  }

  std::string Worker(const std::string& id) const { return store_->Dir() + "/" + id + "/worker"; }
  std::string Blobs() const { return store_->Dir() + "/@blobs"; }
  std::vector<std::string> BlobNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(Blobs(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::string State(PreimageStore& s, const std::string& tool, const std::string& id) {
    UndoState u = s.State(tool, id, 1, 2);
    return u.reason.empty() ? u.state : u.state + ":" + u.reason;
  }

  testing::TempDir dir_;
  std::shared_ptr<PreimageStore> store_ =
      std::make_shared<PreimageStore>(dir_.File("node-preimages"));
  ToolkitSpecBuilder specs_{dir_.File("node-workspace")};
};

TEST_F(PreimageTest, EachToolsChangeIsPutBackByteForByte) {
  const std::string binary("\x00\x01\xff\xfe\r\n\x00zz", 9);
  struct Case {
    std::string name, tool, rel, before;  // before "": no file
    mode_t mode;
    base::Json args;
  };
  const Case cases[] = {
      {"overwrite",
       "write_file",
       "a.txt",
       "old text\n",
       0644,
       {{"path", "a.txt"}, {"content", "new text\n"}}},
      {"edit",
       "edit_file",
       "b.sh",
       "#!/bin/sh\necho one\n",
       0750,
       {{"path", "b.sh"}, {"old_string", "one"}, {"new_string", "two"}}},
      {"create",
       "write_file",
       "new/deep/c.txt",
       "",
       0,
       {{"path", "new/deep/c.txt"}, {"content", "x"}}},
      {"binary", "write_file", "d.bin", binary, 0600, {{"path", "d.bin"}, {"content", "text now"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(c.rel);
    if (!c.before.empty()) {
      writeAll(path, c.before);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    std::string out = Run("call-" + c.name, c.tool, c.args);
    ASSERT_NE(out.find("Successfully"), std::string::npos) << out;
    ASSERT_NE(readAll(path), c.before);
    EXPECT_EQ(State(*store_, c.tool, "call-" + c.name), "available");
    UndoState preview = store_->State(c.tool, "call-" + c.name, 1, 2);
    EXPECT_EQ(preview.existed, !c.before.empty());
    EXPECT_EQ(preview.size, static_cast<int64_t>(c.before.size()));
    EXPECT_EQ(preview.head, c.name == "binary"      ? ""
                            : c.name == "edit"      ? "#!/bin/sh\necho one"
                            : c.name == "overwrite" ? "old text"
                                                    : "");

    // A program started again finds the same entry.
    PreimageStore again(store_->Dir());
    RevertOutcome r = again.Revert("call-" + c.name, false);
    ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
    EXPECT_EQ(r.path, path);
    if (c.before.empty()) {
      EXPECT_FALSE(stdfs::exists(path));
      EXPECT_FALSE(stdfs::exists(File("new"))) << "the folders the call made go too";
    } else {
      EXPECT_EQ(readAll(path), c.before);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(State(again, c.tool, "call-" + c.name), "reverted");
    EXPECT_EQ(again.Revert("call-" + c.name, false).refusal, RevertRefusal::AlreadyReverted);
  }
}

TEST_F(PreimageTest, GeneratedFileIsRemovedAndItsFoldersWhenEmpty) {
  std::string out =
      Run("gen-1", "generate_file", {{"filename", "report.txt"}, {"content", "hello"}});
  ASSERT_NE(out.find("File generated successfully"), std::string::npos) << out;
  ASSERT_TRUE(stdfs::exists(File("output")));
  RevertOutcome r = store_->Revert("gen-1", false);
  ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
  EXPECT_FALSE(stdfs::exists(r.path));
  EXPECT_FALSE(stdfs::exists(File("output")));
}

TEST_F(PreimageTest, AFileChangedSinceIsPutBackOnlyWhenForced) {
  writeAll(File("f.txt"), "original");
  Run("w-1", "write_file", {{"path", "f.txt"}, {"content", "agent"}});
  writeAll(File("f.txt"), "the user's own edit");
  EXPECT_EQ(store_->Revert("w-1", false).refusal, RevertRefusal::Changed);
  EXPECT_EQ(readAll(File("f.txt")), "the user's own edit");
  EXPECT_EQ(State(*store_, "write_file", "w-1"), "available");
  RevertOutcome r = store_->Revert("w-1", true);
  ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
  EXPECT_EQ(readAll(File("f.txt")), "original");
}

TEST_F(PreimageTest, UnavailableStatesAndOtherTools) {
  // Too large: the record says so and nothing is kept.
  std::string big(size_t{50} * 1024 * 1024 + 1, 'b');
  writeAll(File("big.txt"), big);
  Run("big-1", "write_file", {{"path", "big.txt"}, {"content", "small"}});
  EXPECT_EQ(State(*store_, "write_file", "big-1"), "unavailable:too_large");
  RevertOutcome r = store_->Revert("big-1", true);
  EXPECT_EQ(r.refusal, RevertRefusal::Unavailable);
  EXPECT_EQ(r.reason, "too_large");
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/big-1/worker/before"));
  // A call that ended before writing (an edit whose text is not there).
  writeAll(File("e.txt"), "abc");
  Run("e-1", "edit_file", {{"path", "e.txt"}, {"old_string", "zzz"}, {"new_string", "y"}});
  EXPECT_EQ(State(*store_, "edit_file", "e-1"), "unavailable:not_written");
  EXPECT_EQ(store_->Revert("e-1", false).refusal, RevertRefusal::Unavailable);
  // No entry at all: none kept, or past the age bound.
  EXPECT_EQ(State(*store_, "write_file", "never"), "unavailable:no_preimage");
  EXPECT_EQ(store_->State("write_file", "never", 1, 1 + 31LL * 86400000).reason, "expired");
  // Other tools have no undo.
  EXPECT_EQ(State(*store_, "read_file", "e-1"), "");
  // A call id that is not a plain name gets no entry.
  EXPECT_FALSE(store_->PrepareCall("../x", Workspace()));
  EXPECT_FALSE(store_->PrepareCall("a/b", Workspace()));
}

// A kill at each step of a write leaves one of the states below: before entry.json is renamed
// into place there is no entry (whatever "before" holds), and the file is untouched; after it,
// the entry is complete, and whether or not the tool's replace happened a revert leaves the
// original bytes.
TEST_F(PreimageTest, EveryStepOfAKilledWriteLeavesAConsistentEntry) {
  writeAll(File("k.txt"), "original bytes");
  Run("k-1", "write_file", {{"path", "k.txt"}, {"content", "agent bytes"}}, false);
  const std::string worker = store_->Dir() + "/k-1/worker";
  const std::string entry = readAll(worker + "/entry.json");
  const std::string before = readAll(worker + "/before");
  ASSERT_EQ(before, "original bytes");

  struct Step {
    std::string name;
    bool entryDone, fileReplaced, tempLeft;
  };
  const Step steps[] = {
      {"before the pre-image", false, false, false},
      {"inside the pre-image's bytes", false, false, true},
      {"before the tool's replace", true, false, false},
      {"inside the tool's replace", true, false, true},
      {"after the replace", true, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    stdfs::remove_all(worker);
    stdfs::create_directories(worker);
    stdfs::remove(store_->Dir() + "/k-1/reverted");
    if (s.tempLeft) writeAll(worker + "/.quillmere-tmp-123", "half");
    if (s.entryDone || s.tempLeft) writeAll(worker + "/before", s.tempLeft ? "orig" : before);
    if (s.entryDone) writeAll(worker + "/entry.json", entry);
    writeAll(File("k.txt"), s.fileReplaced ? "agent bytes" : "original bytes");
    if (s.tempLeft) writeAll(File(".quillmere-tmp-456"), "agent");

    if (!s.entryDone) {
      EXPECT_EQ(State(*store_, "write_file", "k-1"), "unavailable:not_written");
      EXPECT_EQ(store_->Revert("k-1", false).refusal, RevertRefusal::Unavailable);
    } else {
      EXPECT_EQ(State(*store_, "write_file", "k-1"), "available");
      RevertOutcome r = store_->Revert("k-1", false);
      EXPECT_EQ(r.refusal, RevertRefusal::None) << r.reason;
    }
    EXPECT_EQ(readAll(File("k.txt")), "original bytes");
    stdfs::remove(File(".quillmere-tmp-456"));
  }
}

// The worker writes its own entry; what it says cannot move a revert out of the workspace.
TEST_F(PreimageTest, AnEntryNamingAPathOutsideTheWorkspaceChangesNothingThere) {
  writeAll(File("h.txt"), "before");
  Run("h-1", "write_file", {{"path", "h.txt"}, {"content", "after"}});
  const std::string outside = dir_.File("outside.txt");
  writeAll(outside, "after");
  const std::string entryPath = store_->Dir() + "/h-1/worker/entry.json";
  base::Json entry = base::ParseJson(readAll(entryPath)).value();
  struct Case {
    std::string name;
    base::Json root, path;
  };
  const Case cases[] = {
      {"climbing out", entry["root"], "../outside.txt"},
      {"absolute", entry["root"], outside},
      {"another root", dir_.File(""), "outside.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json hostile = entry;
    hostile["root"] = c.root;
    hostile["path"] = c.path;
    hostile["madeDirs"] = base::Json::array({"..", "../.."});
    writeAll(entryPath, base::WriteJson(hostile));
    RevertOutcome r = store_->Revert("h-1", true);
    EXPECT_NE(r.refusal, RevertRefusal::None);
    EXPECT_EQ(readAll(outside), "after");
    EXPECT_TRUE(stdfs::exists(dir_.File("node-workspace")));
  }
}

TEST_F(PreimageTest, BoundsDropTheOldestEntriesFirst) {
  for (int i = 0; i < 3; ++i) {
    std::string id = "b-" + std::to_string(i);
    writeAll(File("f" + std::to_string(i)), std::string(10000, static_cast<char>('a' + i)));
    Run(id, "write_file", {{"path", "f" + std::to_string(i)}, {"content", "y"}});
  }
  // Distinct ages, oldest first (set after the runs: each new entry prunes too).
  for (int i = 0; i < 3; ++i) {
    std::string ws = store_->Dir() + "/b-" + std::to_string(i) + "/workspace";
    struct timespec t[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ws.c_str(), t, 0), 0);
  }
  // The total: above 25,000 bytes (each entry keeps a little over 10,000) the oldest goes.
  store_->SetBounds(25000, std::chrono::hours(24 * 365 * 100));
  store_->Prune(1000 * 1000 + 10000);
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/b-0"));
  EXPECT_TRUE(stdfs::exists(store_->Dir() + "/b-1"));
  EXPECT_TRUE(stdfs::exists(store_->Dir() + "/b-2"));
  // The age: past it, every entry goes.
  store_->SetBounds(kPreimageStoreMaxBytes, std::chrono::milliseconds(1000));
  store_->Prune(1002 * 1000 + 500);
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/b-1"));
  EXPECT_TRUE(stdfs::exists(store_->Dir() + "/b-2"));
  ASSERT_TRUE(store_->Clear());
  EXPECT_TRUE(stdfs::is_empty(store_->Dir()));
}

TEST_F(PreimageTest, IdenticalContentIsStoredOnceAndEachCallIsPutBack) {
  const std::string shared = "the same earlier text\n";
  struct Call {
    std::string id, tool, rel;
    base::Json args;
  };
  const Call calls[] = {
      {"s-1", "write_file", "a.txt", {{"path", "a.txt"}, {"content", "one"}}},
      {"s-2", "write_file", "sub/b.txt", {{"path", "sub/b.txt"}, {"content", "two"}}},
      {"s-3",
       "edit_file",
       "c.txt",
       {{"path", "c.txt"}, {"old_string", "same"}, {"new_string", "x"}}},
  };
  for (const auto& c : calls) {
    writeAll(File(c.rel), shared);
    Run(c.id, c.tool, c.args);
  }
  writeAll(File("d.txt"), "other text");
  Run("s-4", "write_file", {{"path", "d.txt"}, {"content", "four"}});

  // One blob per distinct content, named by its digest; no entry keeps bytes of its own.
  std::vector<std::string> distinct = {sha256(shared), sha256("other text")};
  std::ranges::sort(distinct);
  EXPECT_EQ(BlobNames(), distinct);
  EXPECT_EQ(readAll(Blobs() + "/" + sha256(shared)), shared);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(stdfs::exists(Worker(c.id) + "/before"));
    UndoState u = store_->State(c.tool, c.id, 1, 2);
    EXPECT_EQ(u.state, "available");
    EXPECT_EQ(u.size, static_cast<int64_t>(shared.size()));
    EXPECT_EQ(u.head, "the same earlier text");
  }
  // Each revert puts its own file back; the blob stays for the others.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.id);
    RevertOutcome r = store_->Revert(c.id, false);
    ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
    EXPECT_EQ(r.rel, c.rel);
    EXPECT_EQ(readAll(File(c.rel)), shared);
  }
  EXPECT_EQ(readAll(Blobs() + "/" + sha256(shared)), shared);
  ASSERT_EQ(store_->Revert("s-4", false).refusal, RevertRefusal::None);
  EXPECT_EQ(readAll(File("d.txt")), "other text");
}

TEST_F(PreimageTest, BoundsCountASharedBlobOnceAndDropItWithTheLastEntryNamingIt) {
  const std::string shared(10000, 's');
  for (int i = 0; i < 3; ++i) {
    std::string rel = "f" + std::to_string(i);
    writeAll(File(rel), shared);
    Run("b-" + std::to_string(i), "write_file", {{"path", rel}, {"content", "y"}});
  }
  // Distinct ages, oldest first (set after the runs: each new entry prunes too).
  for (int i = 0; i < 3; ++i) {
    std::string ws = store_->Dir() + "/b-" + std::to_string(i) + "/workspace";
    struct timespec t[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ws.c_str(), t, 0), 0);
  }
  const std::string blob = Blobs() + "/" + sha256(shared);
  // Three entries of 10,000 bytes each, stored once: within 15,000 bytes nothing goes.
  store_->SetBounds(15000, std::chrono::hours(24 * 365 * 100));
  store_->Prune(1000 * 1000 + 10000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(stdfs::exists(store_->Dir() + "/b-" + std::to_string(i)));
  // Past the age: the two oldest go, the blob stays for the newest.
  store_->SetBounds(kPreimageStoreMaxBytes, std::chrono::milliseconds(1000));
  store_->Prune(1002 * 1000 + 500);
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/b-0"));
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/b-1"));
  EXPECT_EQ(readAll(blob), shared);
  writeAll(File("f2"), "y");
  ASSERT_EQ(store_->Revert("b-2", false).refusal, RevertRefusal::None);
  EXPECT_EQ(readAll(File("f2")), shared);
  // A blob no entry names (a filing stopped before its note) goes at the next prune.
  writeAll(Blobs() + "/" + sha256("orphan"), "orphan");
  store_->Prune(1002 * 1000 + 500);
  EXPECT_EQ(BlobNames(), std::vector<std::string>{sha256(shared)});
  // With the last entry naming it, the blob goes.
  store_->Prune(1003 * 1000 + 500);
  EXPECT_FALSE(stdfs::exists(store_->Dir() + "/b-2"));
  EXPECT_TRUE(BlobNames().empty());

  // Clearing removes entries and blobs alike.
  store_->SetBounds(kPreimageStoreMaxBytes, kPreimageMaxAge);
  writeAll(File("g1"), shared);
  writeAll(File("g2"), shared);
  Run("g-1", "write_file", {{"path", "g1"}, {"content", "1"}});
  Run("g-2", "write_file", {{"path", "g2"}, {"content", "2"}});
  ASSERT_EQ(BlobNames().size(), 1u);
  ASSERT_TRUE(store_->Clear());
  EXPECT_TRUE(stdfs::is_empty(store_->Dir()));
  EXPECT_EQ(State(*store_, "write_file", "g-1"), "unavailable:no_preimage");
}

// The program files only bytes it hashed itself: a worker's entry cannot make a revert bring
// back another call's content, however it names its digest or what it leaves in its folder.
TEST_F(PreimageTest, AHostileEntryCannotReachAnotherCallsBlob) {
  const std::string secret = "another call's earlier content\n";
  writeAll(File("x.txt"), secret);
  Run("x-1", "write_file", {{"path", "x.txt"}, {"content", "x"}});
  const std::string secretBlob = Blobs() + "/" + sha256(secret);
  ASSERT_EQ(readAll(secretBlob), secret);

  // `state`: what the record shows (the listing reads no more than the first bytes);
  // `refused`: the revert finds nothing it may bring back.
  struct Case {
    std::string name;
    std::function<void(const std::string& worker)> tamper;
    std::string state;
    bool refused;
  };
  const Case cases[] = {
      {"its digest and no bytes", [](const std::string& w) { stdfs::remove(w + "/before"); },
       "unavailable:no_preimage", true},
      {"its digest over other bytes",
       [](const std::string& w) { writeAll(w + "/before", "something else"); }, "available", true},
      {"a link to its blob",
       [&](const std::string& w) {
         stdfs::remove(w + "/before");
         stdfs::create_symlink(secretBlob, w + "/before");
       },
       "unavailable:no_preimage", true},
      // The workspace's own file: not filed (a change there would change the blob), and a
      // revert brings back nothing from beyond the workspace.
      {"a second link to a file of the workspace",
       [&](const std::string& w) {
         writeAll(File("planted"), secret);
         stdfs::remove(w + "/before");
         stdfs::create_hard_link(File("planted"), w + "/before");
       },
       "available", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "h-" + std::to_string(++n);
    const std::string rel = "h" + std::to_string(n) + ".txt";
    writeAll(File(rel), "h before");
    Run(id, "write_file", {{"path", rel}, {"content", "h after"}}, false);
    const std::string worker = Worker(id);
    base::Json entry = base::ParseJson(readAll(worker + "/entry.json")).value();
    entry["before"] = sha256(secret);
    writeAll(worker + "/entry.json", base::WriteJson(entry));
    c.tamper(worker);

    (void)store_->File(id);
    EXPECT_FALSE(stdfs::exists(store_->Dir() + "/" + id + "/blob")) << "never noted";
    EXPECT_EQ(BlobNames(), std::vector<std::string>{sha256(secret)});
    EXPECT_EQ(State(*store_, "write_file", id), c.state);
    RevertOutcome r = store_->Revert(id, true);
    if (c.refused) {
      EXPECT_EQ(r.refusal, RevertRefusal::Unavailable);
      EXPECT_EQ(r.reason, "no_preimage");
      EXPECT_EQ(readAll(File(rel)), "h after");
    }
    EXPECT_EQ(readAll(secretBlob), secret);
    EXPECT_EQ(stdfs::hard_link_count(secretBlob), 1u);
  }
  // The call whose blob it is still puts its file back.
  ASSERT_EQ(store_->Revert("x-1", false).refusal, RevertRefusal::None);
  EXPECT_EQ(readAll(File("x.txt")), secret);
}

// The program's filing stopped at each of its steps (the process ending there): the entry's
// bytes are reachable from one place or the other, a revert brings them back, and a prune
// afterwards keeps what an entry still needs.
TEST_F(PreimageTest, AFilingStoppedAtAnyStepLeavesTheBytesReachable) {
  struct Step {
    std::string name;
    bool linked, noted, ownLeft;
  };
  const Step steps[] = {
      {"before the link", false, false, true},
      {"linked, not noted", true, false, true},
      {"noted, the worker's copy not yet removed", true, true, true},
      {"done", true, true, false},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string id = "f-" + std::to_string(++n);
    const std::string rel = "f" + std::to_string(n) + ".txt";
    const std::string original = "original " + std::to_string(n);
    writeAll(File(rel), original);
    Run(id, "write_file", {{"path", rel}, {"content", "agent"}}, false);
    const std::string own = Worker(id) + "/before";
    const std::string blob = Blobs() + "/" + sha256(original);
    stdfs::create_directories(Blobs());
    if (s.linked) stdfs::create_hard_link(own, blob);
    if (s.noted) writeAll(store_->Dir() + "/" + id + "/blob", sha256(original));
    if (!s.ownLeft) stdfs::remove(own);

    EXPECT_EQ(State(*store_, "write_file", id), "available");
    store_->Prune(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
    // Filing again completes what was left.
    ASSERT_TRUE(store_->File(id));
    EXPECT_FALSE(stdfs::exists(own));
    EXPECT_EQ(readAll(blob), original);
    RevertOutcome r = store_->Revert(id, false);
    ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
    EXPECT_EQ(readAll(File(rel)), original);
  }
}

// A real kill at each step of a write: the worker (node_step_worker, the product's worker with
// its write steps made visible) sends itself SIGKILL at one step, then the program files what
// it finds, as after any worker's end. Afterwards either the file is untouched and no entry
// says there is something to put back, or the entry is complete and its revert brings back
// the original bytes (or removes the file the call created, and the folders it made).
TEST_F(PreimageTest, AWorkerKilledAtEachStepOfAWriteLeavesTheFileOrACompleteEntry) {
  ToolkitSpecBuilder steps{dir_.File("node-workspace")};
  steps.SetExecutable(DZ_STEP_WORKER);
  steps.SetPreimageStore(store_);
  // Runs the call, killed at `killAt` ("" runs it whole); returns the steps it reached.
  auto run = [&](const std::string& id, const std::string& tool, const base::Json& args,
                 const std::string& killAt) {
    Record rec;
    rec.CallID = id;
    rec.AgentID = 42;
    rec.ToolName = tool;
    auto [spec, ok] = steps.BuildSpec(&rec, args);
    EXPECT_TRUE(ok);
    if (!killAt.empty()) spec.Env.push_back("DZ_TEST_KILL_AT=" + killAt);
    auto proc = platform::StartProcess(base::Context::Background(), spec);
    EXPECT_TRUE(proc) << proc.error().message();
    std::vector<std::string> reached;
    if (!proc) return reached;
    auto st = (*proc)->Wait();
    if (killAt.empty()) {
      EXPECT_TRUE(st) << (*proc)->ErrOutput();
    } else {
      EXPECT_EQ(st ? std::string("exit status 0") : st.error().message(), "signal: killed");
    }
    (void)store_->File(id);
    std::istringstream lines((*proc)->ErrOutput());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("step ")) reached.push_back(line.substr(5));
    }
    return reached;
  };
  auto replaceSteps = [](const std::string& what) {
    std::vector<std::string> out;
    for (const char* s : {"open", "write", "chmod", "sync", "close", "rename"}) {
      out.push_back(what + ": " + s);
    }
    return out;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> keep = replaceSteps("preimage before");
  const std::vector<std::string> tail = join({replaceSteps("preimage entry"),
                                              {"preimage folder sync", "preimage done"},
                                              replaceSteps("replace"),
                                              {"replace done"}});

  struct Case {
    std::string name, tool, rel, original;  // original "": no file before the call
    base::Json args;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"write_file over a file",
       "write_file",
       "k.txt",
       "original bytes\n",
       {{"path", "k.txt"}, {"content", "agent bytes\n"}},
       join({keep, tail})},
      {"write_file creating a file and its folders",
       "write_file",
       "made/deep/k.txt",
       "",
       {{"path", "made/deep/k.txt"}, {"content", "agent bytes\n"}},
       tail},
      {"edit_file",
       "edit_file",
       "e.sh",
       "#!/bin/sh\necho one\n",
       {{"path", "e.sh"}, {"old_string", "one"}, {"new_string", "two"}},
       join({keep, tail})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reset = [&] {
      stdfs::remove_all(File("made"));
      stdfs::remove(File(c.rel));
      if (!c.original.empty()) writeAll(File(c.rel), c.original);
    };
    reset();
    // Run whole, the worker passes exactly these steps, in this order.
    ASSERT_EQ(run("whole-" + std::to_string(++n), c.tool, c.args, ""), c.steps);

    const auto entryRenamed = std::ranges::find(c.steps, "preimage entry: rename");
    for (auto at = c.steps.begin(); at != c.steps.end(); ++at) {
      SCOPED_TRACE("killed at " + *at);
      reset();
      const std::string id = "kill-" + std::to_string(++n);
      const std::vector<std::string> reached = run(id, c.tool, c.args, *at);
      ASSERT_FALSE(reached.empty());
      EXPECT_EQ(reached.back(), *at) << "the kill came at its step";
      const bool replaced = *at == "replace done";
      EXPECT_EQ(stdfs::exists(File(c.rel)), replaced || !c.original.empty());
      if (!replaced && !c.original.empty()) {
        EXPECT_EQ(readAll(File(c.rel)), c.original);
      }

      const std::string state = State(*store_, c.tool, id);
      if (at <= entryRenamed) {
        // No entry yet: nothing claims the file can be put back, and it is untouched.
        EXPECT_EQ(state, "unavailable:not_written");
        EXPECT_EQ(store_->Revert(id, true).refusal, RevertRefusal::Unavailable);
        continue;
      }
      EXPECT_EQ(state, "available");
      RevertOutcome r = store_->Revert(id, false);
      ASSERT_EQ(r.refusal, RevertRefusal::None) << r.reason;
      if (c.original.empty()) {
        EXPECT_FALSE(stdfs::exists(File(c.rel)));
        // The folders the call made go too, unless a kill inside the replace left its
        // temporary file there: a folder that is not empty stays, holding only that.
        const bool tempLeft = at->starts_with("replace: ") && *at != "replace: open";
        EXPECT_EQ(stdfs::exists(File("made")), tempLeft);
        std::error_code ec;
        for (const auto& e : stdfs::recursive_directory_iterator(File("made"), ec)) {
          if (!e.is_directory()) {
            EXPECT_TRUE(e.path().filename().string().starts_with(platform::kTempFilePrefix))
                << e.path();
          }
        }
      } else {
        EXPECT_EQ(readAll(File(c.rel)), c.original);
      }
      EXPECT_EQ(store_->Revert(id, false).refusal, RevertRefusal::AlreadyReverted);
    }
  }
}

}  // namespace
}  // namespace node
